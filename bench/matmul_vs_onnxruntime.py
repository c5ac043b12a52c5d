#!/usr/bin/env python3
"""dovra's MatMul kernel against onnxruntime on the same f32 shapes and
thread counts; prints the time ratio (onnxruntime / dovra: above 1 means
dovra is faster).

The dovra side is the C++ bench binary `matmul_kernel` (the kernel is not
reachable from Python yet); the onnxruntime side is a one-node MatMul model
with B as an initializer, intra_op_num_threads equal to ours.

    python bench/matmul_vs_onnxruntime.py --binary build-gemm/bench/matmul_kernel \
        --threads 1 8
"""
import argparse
import subprocess
import time

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

SHAPES = [
    # square
    (256, 256, 256), (512, 512, 512), (1024, 1024, 1024), (2048, 2048, 2048),
    # tall-skinny
    (4096, 256, 64), (8192, 64, 64), (2048, 4096, 16),
    # 1 x K x N decode rows
    (1, 4096, 4096), (1, 4096, 11008), (1, 2048, 512), (4, 4096, 4096),
]


def ort_seconds(m, k, n, threads):
    rng = np.random.default_rng(1)
    b = rng.uniform(-1, 1, (k, n)).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["A", "B"], ["C"])], "mm",
        [helper.make_tensor_value_info("A", TensorProto.FLOAT, [m, k])],
        [helper.make_tensor_value_info("C", TensorProto.FLOAT, [m, n])],
        [numpy_helper.from_array(b, "B")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = threads
    opts.inter_op_num_threads = 1
    sess = ort.InferenceSession(model.SerializeToString(), opts, providers=["CPUExecutionProvider"])
    a = rng.uniform(-1, 1, (m, k)).astype(np.float32)
    feed = {"A": a}
    sess.run(None, feed)
    t0 = time.perf_counter()
    sess.run(None, feed)
    once = time.perf_counter() - t0
    runs = int(min(max(0.3 / max(once, 1e-6), 5), 200))
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        sess.run(None, feed)
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2]


def dovra_seconds(binary, shapes, threads):
    args = [binary, str(threads)] + [f"{m},{k},{n}" for m, k, n in shapes]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        m, k, n, s, _gflops, variant = line.split()
        result[(int(m), int(k), int(n))] = (float(s), variant)
    return result


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default="build-gemm/bench/matmul_kernel")
    p.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    args = p.parse_args()
    print(f"onnxruntime {ort.__version__}")
    print(f"{'threads':>7} {'m':>5} {'k':>5} {'n':>6} {'dovra ms':>9} {'ort ms':>9} "
          f"{'dovra GF/s':>10} {'ort/dovra':>9}  variant")
    for threads in args.threads:
        ours = dovra_seconds(args.binary, SHAPES, threads)
        for m, k, n in SHAPES:
            s, variant = ours[(m, k, n)]
            o = ort_seconds(m, k, n, threads)
            print(f"{threads:>7} {m:>5} {k:>5} {n:>6} {s*1e3:>9.3f} {o*1e3:>9.3f} "
                  f"{2*m*k*n/s*1e-9:>10.1f} {o/s:>9.2f}  {variant}")


if __name__ == "__main__":
    main()
