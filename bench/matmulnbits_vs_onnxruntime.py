#!/usr/bin/env python3
"""dovra's com.microsoft MatMulNBits against onnxruntime on decode shapes
(one activation row, K = 4096, 4- and 8-bit weights) and prefill shapes
(4-bit, K = 4096) at the same thread counts; prints the time ratio
(onnxruntime / dovra: above 1 means dovra is faster). Decode rows also
print the weight bytes streamed per second next to the machine's read
bandwidth, measured in the same process with numpy sums over a buffer
much larger than the caches, one slice per thread.

dovra runs decode cases as a decode step: the model carries a second input
that grows by one each run, so the session replays its decode memo and
turns the decode pools on, as it does while generating.

A decoder streams far more weight bytes per token than the last-level cache
holds, back to back. A decode case therefore holds several copies of its
weight (independent nodes on the same activation row, at least 96 MiB in
all), so every node reads its weight from memory, and a round times a block
of runs back to back after one untimed run; the reported time is per node.
Before each block both sides sleep 0.2 s, so neither is timed against the
other's spinning workers (onnxruntime's keep all their cores busy for about 50 ms
after a run).

Prefill cases run a one-node model through both InferenceSessions, the
quantised weights as initializers and A fed. Each thread count runs in a
child process of its own, pinned to that many CPUs with taskset: dovra
reads TALVO_CPU_DECODE_THREADS and TALVO_CPU_TASK_THREADS once per process,
onnxruntime gets intra_op_num_threads (inter_op 1). Within a case the two
sides run in interleaved rounds and the medians are compared, so a load
change on a shared machine hits both alike; the load average is printed.

    python bench/matmulnbits_vs_onnxruntime.py --threads 1 8
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor


# numpy's BLAS threads would spin beside both runtimes on the cores they are
# timed on (children inherit the setting).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conv_vs_onnxruntime import interleaved_medians  # noqa: E402

K = 4096
CASES = [(m, n, bs) for m in (128, 512) for n in (4096, 11008) for bs in (32, 128)]
# bits, n, block size, accuracy level
# Weight bytes a decode case streams per run (several L3 caches' worth).
DECODE_WEIGHT_BYTES = 96 << 20
DECODE_CASES = [(4, 4096, 32, 0), (4, 11008, 32, 0), (4, 14336, 32, 0), (4, 4096, 128, 0),
                (4, 4096, 32, 4), (8, 4096, 32, 0), (8, 4096, 32, 4)]


def model_bytes(m, n, bs, zero_points, accuracy_level, bits=4, growing=False, copies=1):
    """MatMulNBits nodes on one input A, `copies` of them with weights of their
    own; outputs Y0 .. Y{copies-1}."""
    rng = np.random.default_rng(0)
    kb = (K + bs - 1) // bs
    inits, nodes, outputs = [], [], []
    for c in range(copies):
        b = rng.integers(0, 256, (n, kb, bs * bits // 8), dtype=np.uint8)
        scales = (rng.random(n * kb) * 0.02).astype(np.float32)
        inits += [numpy_helper.from_array(b, f"B{c}"), numpy_helper.from_array(scales, f"S{c}")]
        inputs = ["A", f"B{c}", f"S{c}"]
        if zero_points:
            zp = rng.integers(0, 256, n * ((kb * bits + 7) // 8), dtype=np.uint8)
            inits.append(numpy_helper.from_array(zp, f"Z{c}"))
            inputs.append(f"Z{c}")
        nodes.append(helper.make_node("MatMulNBits", inputs, [f"Y{c}"], domain="com.microsoft",
                                      K=K, N=n, bits=bits, block_size=bs,
                                      accuracy_level=accuracy_level))
        outputs.append(helper.make_tensor_value_info(f"Y{c}", TensorProto.FLOAT, [m, n]))
    graph_inputs = [helper.make_tensor_value_info("A", TensorProto.FLOAT, [m, K])]
    if growing:
        graph_inputs.append(helper.make_tensor_value_info("past", TensorProto.FLOAT, [1, "P"]))
        nodes.append(helper.make_node("Shape", ["past"], ["past_shape"]))
        outputs.append(helper.make_tensor_value_info("past_shape", TensorProto.INT64, [2]))
    graph = helper.make_graph(nodes, "bench", graph_inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                    helper.make_opsetid("com.microsoft", 1)])
    model.ir_version = 8
    return model.SerializeToString()


def read_bandwidth(threads):
    """Bytes per second numpy sums read from a 512 MiB buffer, one slice per
    thread (numpy releases the interpreter lock inside the sum)."""
    buf = np.ones(1 << 27, dtype=np.float32)
    parts = np.array_split(buf, threads)
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(np.sum, parts))
        best = float("inf")
        for _ in range(5):
            t0 = time.perf_counter()
            list(pool.map(np.sum, parts))
            best = min(best, time.perf_counter() - t0)
    return buf.nbytes / best


def weight_bytes(bits, n, bs):
    return n * K * bits // 8 + n * (K // bs) * 4


def block_medians(run_a, run_b, rounds, block):
    """Median seconds per run of run_a and run_b, each timed over `block` runs
    back to back after a pause (the other side's workers park) and one
    untimed run; the sides alternate block by block."""
    a, b = [], []
    for _ in range(rounds):
        for run, out in ((run_a, a), (run_b, b)):
            time.sleep(0.2)
            run()
            t0 = time.perf_counter()
            for _ in range(block):
                run()
            out.append((time.perf_counter() - t0) / block)
    return statistics.median(a), statistics.median(b)


def decode_child(threads, rounds):
    import dovra  # after the thread switches are set
    bandwidth = read_bandwidth(threads)
    for bits, n, bs, acc in DECODE_CASES:
        copies = max(2, -(-DECODE_WEIGHT_BYTES // weight_bytes(bits, n, bs)))
        ours = dovra.InferenceSession(model_bytes(1, n, bs, False, acc, bits, True, copies))
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = threads
        opts.inter_op_num_threads = 1
        theirs = ort.InferenceSession(model_bytes(1, n, bs, False, acc, bits, False, copies), opts,
                                      providers=["CPUExecutionProvider"])
        a = np.random.default_rng(1).standard_normal((1, K)).astype(np.float32)
        step = [0]

        def run_ours():
            step[0] += 1
            ours.run(None, {"A": a, "past": np.zeros((1, step[0]), np.float32)})

        run_ours(), theirs.run(None, {"A": a})
        d, o = block_medians(run_ours, lambda: theirs.run(None, {"A": a}), rounds * 4, 4)
        d, o = d / copies, o / copies
        print(f"{threads:>7} {bits:>4} {n:>6} {bs:>5} {acc:>3} {d*1e6:>9.1f} {o*1e6:>9.1f} "
              f"{weight_bytes(bits, n, bs) / d / 1e9:>8.1f} {bandwidth / 1e9:>8.1f} {o/d:>9.2f}")
        sys.stdout.flush()


def child(threads, rounds, zero_points, accuracy_level):
    import dovra  # after the thread switches are set
    for m, n, bs in CASES:
        data = model_bytes(m, n, bs, zero_points, accuracy_level)
        a = np.random.default_rng(1).standard_normal((m, K)).astype(np.float32)
        ours = dovra.InferenceSession(data)
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = threads
        opts.inter_op_num_threads = 1
        theirs = ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"])
        # Each run after 0.1 s: onnxruntime's workers spin for about 50 ms.
        d, o = interleaved_medians(lambda: ours.run(None, {"A": a}),
                                   lambda: theirs.run(None, {"A": a}), rounds=rounds * 3,
                                   settle=0.1)
        gflops = 2 * m * n * K / d / 1e9
        print(f"{threads:>7} {m:>5} {n:>6} {bs:>5} {d*1e3:>9.2f} {o*1e3:>9.2f} {gflops:>8.1f} "
              f"{o/d:>9.2f}")
        sys.stdout.flush()


def pinned_cpus(first, threads):
    """CPUs first .. first + threads - 1, wrapped onto the CPUs from `first`
    when there are fewer (threads then share them)."""
    last = min(first + threads, os.cpu_count()) - 1
    return f"{first}-{last}"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--zero-points", action="store_true", help="give the weights zero points")
    p.add_argument("--accuracy-level", type=int, default=0)
    p.add_argument("--first-cpu", type=int, default=0,
                   help="children run on CPUs from this one (a shared machine keeps some free)")
    p.add_argument("--only", choices=["decode", "prefill"], help="one half of the cases")
    p.add_argument("--child", type=int, help=argparse.SUPPRESS)
    p.add_argument("--decode-child", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child is not None:
        return child(args.child, args.rounds, args.zero_points, args.accuracy_level)
    if args.decode_child is not None:
        return decode_child(args.decode_child, args.rounds)
    print(f"onnxruntime {ort.__version__}; decode: M = 1, K = {K}; load {os.getloadavg()[0]:.1f}")
    print(f"{'threads':>7} {'bits':>4} {'n':>6} {'block':>5} {'acc':>3} {'dovra us':>9} "
          f"{'ort us':>9} {'wGB/s':>8} {'readGB/s':>8} {'ort/dovra':>9}")
    sys.stdout.flush()
    for threads in args.threads if args.only != "prefill" else []:
        env = dict(os.environ, TALVO_CPU_DECODE_THREADS=str(threads),
                   TALVO_CPU_TASK_THREADS=str(threads))
        cmd = [sys.executable, __file__, "--decode-child", str(threads), "--rounds", str(args.rounds)]
        if shutil.which("taskset"):
            cmd = ["taskset", "-c", pinned_cpus(args.first_cpu, threads)] + cmd
        subprocess.run(cmd, env=env, check=True)
    if args.only == "decode":
        return
    print(f"onnxruntime {ort.__version__}; K = {K}, 4-bit, accuracy_level {args.accuracy_level}, "
          f"zero points {'yes' if args.zero_points else 'no'}; load {os.getloadavg()[0]:.1f}")
    print(f"{'threads':>7} {'m':>5} {'n':>6} {'block':>5} {'dovra ms':>9} {'ort ms':>9} "
          f"{'GF/s':>8} {'ort/dovra':>9}")
    sys.stdout.flush()
    for threads in args.threads:
        env = dict(os.environ, TALVO_CPU_DECODE_THREADS=str(threads),
                   TALVO_CPU_TASK_THREADS=str(threads))
        cmd = [sys.executable, __file__, "--child", str(threads), "--rounds", str(args.rounds),
               "--accuracy-level", str(args.accuracy_level)]
        if args.zero_points:
            cmd.append("--zero-points")
        if shutil.which("taskset"):
            cmd = ["taskset", "-c", pinned_cpus(args.first_cpu, threads)] + cmd
        subprocess.run(cmd, env=env, check=True)


if __name__ == "__main__":
    main()
