#!/usr/bin/env python3
"""dovra's com.microsoft MatMulNBits against onnxruntime on prefill shapes
(4-bit weights, K = 4096) and the same thread counts; prints the time ratio
(onnxruntime / dovra: above 1 means dovra is faster).

Both sides run a one-node model through their InferenceSession, the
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
import subprocess
import sys
import time

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

K = 4096
CASES = [(m, n, bs) for m in (128, 512) for n in (4096, 11008) for bs in (32, 128)]


def model_bytes(m, n, bs, zero_points, accuracy_level):
    rng = np.random.default_rng(0)
    kb = (K + bs - 1) // bs
    b = rng.integers(0, 256, (n, kb, bs // 2), dtype=np.uint8)
    scales = (rng.random(n * kb) * 0.02).astype(np.float32)
    inits = [numpy_helper.from_array(b, "B"), numpy_helper.from_array(scales, "S")]
    inputs = ["A", "B", "S"]
    if zero_points:
        zp = rng.integers(0, 256, n * ((kb + 1) // 2), dtype=np.uint8)
        inits.append(numpy_helper.from_array(zp, "Z"))
        inputs.append("Z")
    node = helper.make_node("MatMulNBits", inputs, ["Y"], domain="com.microsoft", K=K, N=n,
                            bits=4, block_size=bs, accuracy_level=accuracy_level)
    graph = helper.make_graph(
        [node], "bench", [helper.make_tensor_value_info("A", TensorProto.FLOAT, [m, K])],
        [helper.make_tensor_value_info("Y", TensorProto.FLOAT, [m, n])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                    helper.make_opsetid("com.microsoft", 1)])
    model.ir_version = 8
    return model.SerializeToString()


def interleaved_medians(ours, theirs, rounds, per_round=3):
    """Rounds alternate the two sides, a few runs each. A pause before each
    side lets the other side's idle threads stop spinning first (onnxruntime's
    workers spin for a while after a run), so neither side pays for them."""
    ours()
    theirs()
    d, o = [], []
    for _ in range(rounds):
        for run, times in ((ours, d), (theirs, o)):
            time.sleep(0.05)
            for _ in range(per_round):
                t0 = time.perf_counter()
                run()
                times.append(time.perf_counter() - t0)
    return float(np.median(d)), float(np.median(o))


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
        d, o = interleaved_medians(lambda: ours.run(None, {"A": a}),
                                   lambda: theirs.run(None, {"A": a}), rounds)
        gflops = 2 * m * n * K / d / 1e9
        print(f"{threads:>7} {m:>5} {n:>6} {bs:>5} {d*1e3:>9.2f} {o*1e3:>9.2f} {gflops:>8.1f} "
              f"{o/d:>9.2f}")
        sys.stdout.flush()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--zero-points", action="store_true", help="give the weights zero points")
    p.add_argument("--accuracy-level", type=int, default=0)
    p.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child is not None:
        return child(args.child, args.rounds, args.zero_points, args.accuracy_level)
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
            cmd = ["taskset", "-c", f"0-{threads - 1}"] + cmd
        subprocess.run(cmd, env=env, check=True)


if __name__ == "__main__":
    main()
