#!/usr/bin/env python3
"""dovra's convolution and pooling kernels against onnxruntime on ResNet- and
MobileNet-like f32 shapes at the same thread counts; prints the time ratio
(onnxruntime / dovra: above 1 means dovra is faster).

Both sides run a one-node model (weights and bias as initializers) through
their InferenceSession. onnxruntime runs with its default graph
optimisations, as users run it. dovra's pools take their thread counts from
TALVO_CPU_TASK_THREADS and TALVO_CPU_DECODE_THREADS, read once per process,
so each thread count runs in a child process of its own; within a child the
two runtimes alternate round by round and each side's median is reported.

    python bench/conv_vs_onnxruntime.py --threads 1 8 [--cpus 0-7]

--cpus pins each child with taskset (the first N CPUs of the list are used
for N threads).
"""
import argparse
import os
import statistics
import subprocess
import sys
import time


# numpy's BLAS threads would spin beside both runtimes on the cores they are
# timed on (children inherit the setting).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

# name, operator, X shape, W shape (None: no weight), attributes, bias
CASES = [
    ("conv3x3 64x56x56", "Conv", (1, 64, 56, 56), (64, 64, 3, 3), {"pads": [1, 1, 1, 1]}, True),
    ("conv3x3 128x28x28", "Conv", (1, 128, 28, 28), (128, 128, 3, 3), {"pads": [1, 1, 1, 1]}, True),
    ("conv3x3 256x14x14", "Conv", (1, 256, 14, 14), (256, 256, 3, 3), {"pads": [1, 1, 1, 1]}, True),
    ("conv3x3/2 128x56x56", "Conv", (1, 128, 56, 56), (128, 128, 3, 3),
     {"pads": [1, 1, 1, 1], "strides": [2, 2]}, True),
    ("conv1x1 256->64 56x56", "Conv", (1, 256, 56, 56), (64, 256, 1, 1), {}, True),
    ("conv1x1 64->256 56x56", "Conv", (1, 64, 56, 56), (256, 64, 1, 1), {}, True),
    ("conv1x1 1024->256 14x14", "Conv", (1, 1024, 14, 14), (256, 1024, 1, 1), {}, True),
    ("stem 7x7/2 3x224x224", "Conv", (1, 3, 224, 224), (64, 3, 7, 7),
     {"pads": [3, 3, 3, 3], "strides": [2, 2]}, True),
    ("depthwise3x3 144x56x56", "Conv", (1, 144, 56, 56), (144, 1, 3, 3),
     {"pads": [1, 1, 1, 1], "group": 144}, True),
    ("depthwise3x3/2 144x56x56", "Conv", (1, 144, 56, 56), (144, 1, 3, 3),
     {"pads": [1, 1, 1, 1], "group": 144, "strides": [2, 2]}, True),
    ("convT 2x2/2 64x56x56", "ConvTranspose", (1, 64, 56, 56), (64, 32, 2, 2),
     {"strides": [2, 2]}, True),
    ("convT 4x4/2 128x28x28", "ConvTranspose", (1, 128, 28, 28), (128, 64, 4, 4),
     {"strides": [2, 2], "pads": [1, 1, 1, 1]}, True),
    ("maxpool 3x3/2 64x112x112", "MaxPool", (1, 64, 112, 112), None,
     {"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 1, 1, 1]}, False),
    ("globalavgpool 2048x7x7", "GlobalAveragePool", (1, 2048, 7, 7), None, {}, False),
    ("globalavgpool 256x56x56", "GlobalAveragePool", (1, 256, 56, 56), None, {}, False),
]


def model_bytes(op, x_shape, w_shape, attrs, bias):
    rng = np.random.default_rng(0)
    inputs, inits = ["x"], []
    if w_shape is not None:
        inits.append(numpy_helper.from_array(rng.standard_normal(w_shape).astype(np.float32) * 0.1, "w"))
        inputs.append("w")
        if bias:
            channels = w_shape[1] * attrs.get("group", 1) if op == "ConvTranspose" else w_shape[0]
            inits.append(numpy_helper.from_array(rng.standard_normal(channels).astype(np.float32), "b"))
            inputs.append("b")
    graph = helper.make_graph(
        [helper.make_node(op, inputs, ["y"], **attrs)], "bench",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(x_shape))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model.SerializeToString()


def interleaved_medians(run_a, run_b, budget=0.6, rounds=None, settle=0.0):
    """Median seconds of run_a and run_b, timed alternately after a warm-up;
    `rounds` pairs when given, else as many as fit `budget` seconds (7-300).
    `settle` seconds of sleep before each timed run let the other side's
    spinning threads park, so neither side is timed against them."""
    run_a(), run_b()
    t0 = time.perf_counter()
    run_a(), run_b()
    once = time.perf_counter() - t0
    if rounds is None:
        rounds = int(min(max(budget / max(once, 1e-6), 7), 300))
    a, b = [], []
    for _ in range(rounds):
        time.sleep(settle)
        t0 = time.perf_counter()
        run_a()
        a.append(time.perf_counter() - t0)
        time.sleep(settle)
        t0 = time.perf_counter()
        run_b()
        b.append(time.perf_counter() - t0)
    return statistics.median(a), statistics.median(b)


def time_against_onnxruntime(threads, name, data, feeds, budget=0.6):
    """Times one model on both runtimes (onnxruntime at `threads` intra-op
    threads) and prints the table row."""
    import dovra
    ours = dovra.InferenceSession(data)
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = threads
    opts.inter_op_num_threads = 1
    theirs = ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"])
    # A pause before every timed run: onnxruntime's workers keep spinning
    # for tens of milliseconds after a run and would be timed beside dovra's.
    rounds = 15 if budget <= 1.0 else 25
    d, o = interleaved_medians(lambda: ours.run(None, feeds), lambda: theirs.run(None, feeds),
                               rounds=rounds, settle=0.1)
    print(f"{threads:>7} {name:>26} {d*1e3:>9.3f} {o*1e3:>9.3f} {o/d:>9.2f}")
    sys.stdout.flush()


def bench_main(script, child):
    """The command line every bench shares: --threads, --cpus, and the child
    switch that runs `child(threads)` in a process of its own."""
    p = argparse.ArgumentParser()
    p.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    p.add_argument("--cpus", help="CPUs to pin the children to, e.g. 0-7")
    p.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child is not None:
        return child(args.child)
    run_children(script, args.threads, args.cpus)


def child(threads):
    import dovra  # after the thread switches are set
    for name, op, x_shape, w_shape, attrs, bias in CASES:
        x = np.random.default_rng(1).standard_normal(x_shape).astype(np.float32)
        time_against_onnxruntime(threads, name, model_bytes(op, x_shape, w_shape, attrs, bias), {"x": x})


def cpu_list(spec):
    cpus = []
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        cpus += list(range(int(lo), int(hi or lo) + 1))
    return cpus


def main():
    bench_main(__file__, child)


def run_children(script, thread_counts, cpus_spec):
    """Prints the table header, then runs `script --child N` per thread count
    with dovra's thread switches set (pinned to the first N of `cpus_spec`)."""
    print(f"onnxruntime {ort.__version__}; load average {os.getloadavg()[0]:.1f}")
    print(f"{'threads':>7} {'case':>26} {'dovra ms':>9} {'ort ms':>9} {'ort/dovra':>9}")
    sys.stdout.flush()
    for threads in thread_counts:
        env = dict(os.environ, TALVO_CPU_TASK_THREADS=str(threads), TALVO_CPU_DECODE_THREADS=str(threads))
        cmd = [sys.executable, script, "--child", str(threads)]
        if cpus_spec:
            cpus = cpu_list(cpus_spec)[:threads]
            cmd = ["taskset", "-c", ",".join(map(str, cpus))] + cmd
        subprocess.run(cmd, env=env, check=True)


if __name__ == "__main__":
    main()
