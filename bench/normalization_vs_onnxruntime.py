#!/usr/bin/env python3
"""dovra's Softmax, LayerNormalization, RMSNormalization and ReduceMean
against onnxruntime on transformer-sized f32 rows and the same thread counts;
prints the time ratio (onnxruntime / dovra: above 1 means dovra is faster).

Both sides run a one-node model through their InferenceSession with every
input fed (scale and bias as initializers). dovra's CPU task pool takes its
thread count from TALVO_CPU_TASK_THREADS, read once per process, so each
thread count runs in a child process of its own.

    python bench/normalization_vs_onnxruntime.py --threads 1 8

The times include the session's run path (feeding inputs, collecting
outputs); bench/normalization_kernel.cpp times the kernels alone.
"""
import argparse
import os
import subprocess
import sys
import time


# numpy's BLAS threads would spin beside both runtimes on the cores they are
# timed on (children inherit the setting).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

SHAPES = [(1, 512, 4096), (32, 128, 128), (8, 1024, 1024), (1, 1, 4096), (4, 2048, 768)]
OPS = ["Softmax", "LogSoftmax", "LayerNormalization", "RMSNormalization", "ReduceMean"]


def model_bytes(op, shape):
    rng = np.random.default_rng(0)
    h = shape[-1]
    inputs, inits, attrs, opset = ["x"], [], {}, 17
    if op == "LayerNormalization":
        inits = [numpy_helper.from_array(rng.standard_normal(h).astype(np.float32), "scale"),
                 numpy_helper.from_array(rng.standard_normal(h).astype(np.float32), "bias")]
        inputs += ["scale", "bias"]
    elif op == "RMSNormalization":
        inits = [numpy_helper.from_array(rng.standard_normal(h).astype(np.float32), "scale")]
        inputs += ["scale"]
        opset = 23
    elif op == "ReduceMean":
        attrs = {"axes": [-1], "keepdims": 1}
        opset = 17
    elif op in ("Softmax", "LogSoftmax"):
        attrs = {"axis": -1}
    graph = helper.make_graph(
        [helper.make_node(op, inputs, ["y"], **attrs)], "bench",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(shape))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 10 if opset >= 23 else 8
    return model.SerializeToString()


def median_seconds(run):
    # onnxruntime's workers spin for about 50 ms after its last run: the
    # other side's runs start after they have parked.
    time.sleep(0.1)
    run()
    t0 = time.perf_counter()
    run()
    once = time.perf_counter() - t0
    times = []
    for _ in range(int(min(max(0.3 / max(once, 1e-6), 5), 200))):
        t0 = time.perf_counter()
        run()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2]


def child(threads, ops):
    import dovra  # after TALVO_CPU_TASK_THREADS is set
    for op in ops:
        for shape in SHAPES:
            x = np.random.default_rng(1).standard_normal(shape).astype(np.float32)
            data = model_bytes(op, shape)
            try:
                ours = dovra.InferenceSession(data)
                d = median_seconds(lambda: ours.run(None, {"x": x}))
            except Exception as e:  # an operator not served yet still prints its row
                d, err = None, str(e).splitlines()[0][:60]
            opts = ort.SessionOptions()
            opts.intra_op_num_threads = threads
            opts.inter_op_num_threads = 1
            theirs = ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"])
            o = median_seconds(lambda: theirs.run(None, {"x": x}))
            dims = "x".join(map(str, shape))
            if d is None:
                print(f"{threads:>7} {op:>18} {dims:>14} {'-':>9} {o*1e3:>9.3f} {'-':>9}  {err}")
            else:
                print(f"{threads:>7} {op:>18} {dims:>14} {d*1e3:>9.3f} {o*1e3:>9.3f} {o/d:>9.2f}")
            sys.stdout.flush()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    p.add_argument("--ops", nargs="+", default=OPS, choices=OPS, help="only these operators")
    p.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child is not None:
        return child(args.child, args.ops)
    print(f"onnxruntime {ort.__version__}")
    print(f"{'threads':>7} {'op':>18} {'shape':>14} {'dovra ms':>9} {'ort ms':>9} {'ort/dovra':>9}")
    sys.stdout.flush()
    for threads in args.threads:
        env = dict(os.environ, TALVO_CPU_TASK_THREADS=str(threads))
        subprocess.run([sys.executable, __file__, "--child", str(threads), "--ops", *args.ops],
                       env=env, check=True)


if __name__ == "__main__":
    main()
