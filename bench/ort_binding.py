#!/usr/bin/env python3
"""The ONNX Runtime binding's per-run overhead against onnxruntime's Python
API on the same library: a one-node Add model run RUNS times at the given
thread counts; prints the time ratio (onnxruntime / dovra: above 1 means the
binding is faster).

    make bench-ort   (or: python bench/ort_binding.py --binary build/bench/bench/ort_binding)
"""
import argparse
import glob
import os
import subprocess
import tempfile
import time


# numpy's BLAS threads would spin beside both runtimes on the cores they are
# timed on (children inherit the setting).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper


def write_model(path):
    a = helper.make_tensor_value_info("a", TensorProto.FLOAT, [1, 16])
    b = helper.make_tensor_value_info("b", TensorProto.FLOAT, [1, 16])
    c = helper.make_tensor_value_info("c", TensorProto.FLOAT, [1, 16])
    graph = helper.make_graph([helper.make_node("Add", ["a", "b"], ["c"])], "add", [a, b], [c])
    onnx.save_model(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), path)


def ort_seconds(path, runs, threads):
    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
    a = np.full((1, 16), 1.5, dtype=np.float32)
    b = np.full((1, 16), 0.25, dtype=np.float32)
    for _ in range(200):
        session.run(None, {"a": a, "b": b})
    start = time.perf_counter()
    for _ in range(runs):
        session.run(None, {"a": a, "b": b})[0][0, 0]
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/bench/bench/ort_binding")
    parser.add_argument("--runs", type=int, default=10000)
    parser.add_argument("--threads", type=int, nargs="+", default=[1])
    args = parser.parse_args()
    capi = os.path.join(os.path.dirname(ort.__file__), "capi")
    env = dict(os.environ, TALVO_ORT_LIB=sorted(glob.glob(os.path.join(capi, "libonnxruntime.so*")))[-1])
    with tempfile.TemporaryDirectory() as tmp:
        model = os.path.join(tmp, "add.onnx")
        write_model(model)
        print(f"{'threads':>7} {'onnxruntime s':>14} {'dovra s':>10} {'ratio':>7}")
        for threads in args.threads:
            ours = subprocess.run([args.binary, model, str(args.runs), str(threads)], env=env, check=True,
                                  capture_output=True, text=True).stdout
            dovra = float(ours.split()[1])
            theirs = ort_seconds(model, args.runs, threads)
            print(f"{threads:>7} {theirs:>14.4f} {dovra:>10.4f} {theirs / dovra:>7.2f}")


if __name__ == "__main__":
    main()
