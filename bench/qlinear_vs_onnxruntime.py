#!/usr/bin/env python3
"""dovra's QLinearMatMul, QuantizeLinear and DequantizeLinear against
onnxruntime's at the same thread counts; prints the time ratio
(onnxruntime / dovra: above 1 means dovra is faster).

QLinearMatMul: a Uint8 activation of M = 128 or 1 rows by an Int8 constant
weight with K = N = 1024 and 4096, per-tensor parameters. Q/DQ: 1e6 and 1e7
Float32 elements to Uint8 and back, per-tensor. Inputs sit on 64-byte boundaries. Both sides run a one-node
model through their InferenceSession. dovra's thread counts come from
TALVO_CPU_DECODE_THREADS and TALVO_CPU_TASK_THREADS, read once per process,
so each thread count runs in a child process of its own; rounds alternate
between the two runtimes, and the median of each is reported.

    taskset -c 2-7 python bench/qlinear_vs_onnxruntime.py --threads 1 8
"""
import argparse
import os
import subprocess
import sys


# numpy's BLAS threads would spin beside both runtimes on the cores they are
# timed on (children inherit the setting).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import onnxruntime as ort
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conv_vs_onnxruntime import interleaved_medians  # noqa: E402

MATMULS = [(128, 1024, 1024), (1, 1024, 1024), (128, 4096, 4096), (1, 4096, 4096)]
QDQ_SIZES = [10**6, 10**7]


def aligned(a):
    """A copy of `a` on a 64-byte boundary: dovra reads such inputs in place
    (others pay one copy before the kernel runs)."""
    raw = np.empty(a.nbytes + 64, np.uint8)
    start = -raw.ctypes.data % 64
    out = raw[start:start + a.nbytes].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


def _model(node, inputs, outputs, inits, opset):
    graph = h.make_graph([node], "g", inputs, outputs, inits)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", opset)])
    model.ir_version = 9
    return model.SerializeToString()


def qlinear_case(m, k, n):
    rng = np.random.default_rng(0)
    b = rng.integers(-128, 128, (k, n)).astype(np.int8)
    inits = [nh.from_array(v, name) for name, v in [
        ("a_s", np.array(0.02, np.float32)), ("a_z", np.array(128, np.uint8)), ("b", b),
        ("b_s", np.array(0.01, np.float32)), ("b_z", np.array(0, np.int8)),
        ("y_s", np.array(0.05 * np.sqrt(k), np.float32)), ("y_z", np.array(128, np.uint8))]]
    node = h.make_node("QLinearMatMul", ["a", "a_s", "a_z", "b", "b_s", "b_z", "y_s", "y_z"], ["y"])
    model = _model(node, [h.make_tensor_value_info("a", T.UINT8, [m, k])],
                   [h.make_tensor_value_info("y", T.UINT8, [m, n])], inits, 10)
    return model, {"a": aligned(rng.integers(0, 256, (m, k)).astype(np.uint8))}


def qdq_cases(count):
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(count) * 3).astype(np.float32)
    inits = [nh.from_array(np.array(0.05, np.float32), "s"), nh.from_array(np.array(128, np.uint8), "z")]
    q = _model(h.make_node("QuantizeLinear", ["x", "s", "z"], ["y"]),
               [h.make_tensor_value_info("x", T.FLOAT, [count])],
               [h.make_tensor_value_info("y", T.UINT8, [count])], inits, 13)
    dq = _model(h.make_node("DequantizeLinear", ["x", "s", "z"], ["y"]),
                [h.make_tensor_value_info("x", T.UINT8, [count])],
                [h.make_tensor_value_info("y", T.FLOAT, [count])], inits, 13)
    qx = np.clip(np.rint(x / np.float32(0.05)) + 128, 0, 255).astype(np.uint8)
    return [(f"Q {count:.0e}", q, {"x": aligned(x)}), (f"DQ {count:.0e}", dq, {"x": aligned(qx)})]


def child(threads, rounds):
    import dovra  # after the thread switches are set
    cases = [(f"QLMM {m}x{k}x{n}", *qlinear_case(m, k, n)) for m, k, n in MATMULS]
    for count in QDQ_SIZES:
        cases += qdq_cases(count)
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = threads
    opts.inter_op_num_threads = 1
    for name, model, feed in cases:
        ours = dovra.InferenceSession(model)
        theirs = ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])
        run_d = lambda: ours.run(None, feed)  # noqa: E731
        run_o = lambda: theirs.run(None, feed)  # noqa: E731
        got, want = run_d()[0], run_o()[0]
        diff = float(np.abs(got.astype(np.float64) - want.astype(np.float64)).max(initial=0))
        d, o = interleaved_medians(run_d, run_o, rounds=rounds)
        print(f"{threads:>7} {name:>22} {d*1e3:>9.3f} {o*1e3:>9.3f} {o/d:>9.2f}   max|diff| {diff:.1e}")
        sys.stdout.flush()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    p.add_argument("--rounds", type=int, default=15)
    p.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child is not None:
        return child(args.child, args.rounds)
    print(f"onnxruntime {ort.__version__}")
    print(f"{'threads':>7} {'case':>22} {'dovra ms':>9} {'ort ms':>9} {'ort/dovra':>9}")
    sys.stdout.flush()
    for threads in args.threads:
        env = dict(os.environ, TALVO_CPU_DECODE_THREADS=str(threads),
                   TALVO_CPU_TASK_THREADS=str(threads))
        cmd = [sys.executable, __file__, "--child", str(threads), "--rounds", str(args.rounds)]
        subprocess.run(cmd, env=env, check=True)


if __name__ == "__main__":
    main()
