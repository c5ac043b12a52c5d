#!/usr/bin/env python3
"""dovra's tensor manipulation kernels (Transpose, Gather, Concat, Slice) on
transformer-sized tensors against onnxruntime, with the same thread count;
prints the time ratio (onnxruntime / dovra: above 1 means dovra is faster).

Each case is a one-node model run through dovra.InferenceSession and
onnxruntime.InferenceSession (intra_op_num_threads equal to ours). dovra's
task pool is sized once per process, so each thread count runs dovra in a
child process with TALVO_CPU_TASK_THREADS set. Transpose and Slice may
answer with views of their input inside dovra; a graph output still has to
be handed back as an array, so the timings cover the whole run either way.

    python bench/manipulation_vs_onnxruntime.py --threads 1 8

numpy places large arrays 16 bytes past a page boundary, so dovra copies
such inputs into 64-byte aligned buffers before the run; --aligned-inputs
feeds both runtimes 64-byte aligned arrays instead, which dovra borrows, so
the kernels' own speed shows apart from that copy.
"""
import argparse
import json
import os
import subprocess
import sys
import time


# numpy's BLAS threads would spin beside both runtimes on the cores they are
# timed on (children inherit the setting).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
from onnx import TensorProto, helper, numpy_helper

F32 = TensorProto.FLOAT


def transpose_case(dims, perm):
    out = [dims[p] for p in perm]
    node = helper.make_node("Transpose", ["X"], ["Y"], perm=perm)
    graph = helper.make_graph([node], "t", [helper.make_tensor_value_info("X", F32, dims)],
                              [helper.make_tensor_value_info("Y", F32, out)])
    return graph, {"X": dims}, []


def gather_case(rows, cols, n):
    rng = np.random.default_rng(3)
    table = rng.standard_normal((rows, cols), dtype=np.float32)
    node = helper.make_node("Gather", ["W", "I"], ["Y"], axis=0)
    graph = helper.make_graph(
        [node], "g", [helper.make_tensor_value_info("I", TensorProto.INT64, [n])],
        [helper.make_tensor_value_info("Y", F32, [n, cols])], [numpy_helper.from_array(table, "W")])
    return graph, {"I": ("index", [n], rows)}, []


def concat_case(a, b, axis):
    out = list(a)
    out[axis] += b[axis]
    node = helper.make_node("Concat", ["A", "B"], ["Y"], axis=axis)
    graph = helper.make_graph(
        [node], "c",
        [helper.make_tensor_value_info("A", F32, a), helper.make_tensor_value_info("B", F32, b)],
        [helper.make_tensor_value_info("Y", F32, out)])
    return graph, {"A": a, "B": b}, []


def slice_case(dims, starts, ends, axes, steps):
    inits = [numpy_helper.from_array(np.array(v, dtype=np.int64), name)
             for name, v in (("s", starts), ("e", ends), ("a", axes), ("p", steps))]
    node = helper.make_node("Slice", ["X", "s", "e", "a", "p"], ["Y"])
    graph = helper.make_graph([node], "s", [helper.make_tensor_value_info("X", F32, dims)],
                              [helper.make_tensor_value_info("Y", F32, None)], inits)
    return graph, {"X": dims}, []


CASES = {
    "Transpose [1,32,512,128] perm 0,2,1,3": lambda: transpose_case([1, 32, 512, 128], [0, 2, 1, 3]),
    "Transpose [4096,4096] perm 1,0": lambda: transpose_case([4096, 4096], [1, 0]),
    "Transpose [32,512,128] perm 0,2,1": lambda: transpose_case([32, 512, 128], [0, 2, 1]),
    "Gather 32000x4096 table, 512 rows": lambda: gather_case(32000, 4096, 512),
    "Concat [1,32,1024,128]+[1,32,1,128] axis 2": lambda: concat_case([1, 32, 1024, 128], [1, 32, 1, 128], 2),
    "Concat [512,4096]x2 axis 1": lambda: concat_case([512, 4096], [512, 4096], 1),
    "Slice [1,32,1024,128] axis 2 [0:512]": lambda: slice_case([1, 32, 1024, 128], [0], [512], [2], [1]),
    "Slice [512,8192] last axis [::2]": lambda: slice_case([512, 8192], [0], [8192], [1], [2]),
}


def model_bytes(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    return model.SerializeToString()


def aligned(a):
    """A copy of `a` whose data starts on a 64-byte boundary."""
    raw = np.empty(a.nbytes + 64, np.uint8)
    start = (-raw.ctypes.data) % 64
    out = raw[start:start + a.nbytes].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


def feeds(spec):
    rng = np.random.default_rng(1)
    out = {}
    for name, s in spec.items():
        if isinstance(s, tuple):  # ("index", dims, bound)
            out[name] = rng.integers(0, s[2], size=s[1], dtype=np.int64)
        else:
            out[name] = rng.standard_normal(s, dtype=np.float32)
    if os.environ.get("BENCH_ALIGNED_INPUTS") == "1":
        out = {name: aligned(a) for name, a in out.items()}
    return out


def median_seconds(run):
    run()
    t0 = time.perf_counter()
    run()
    once = time.perf_counter() - t0
    reps = int(min(max(0.5 / max(once, 1e-6), 5), 300))
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        run()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2]


def dovra_worker():
    import dovra
    result = {}
    for name, make in CASES.items():
        graph, spec, _ = make()
        sess = dovra.InferenceSession(model_bytes(graph))
        feed = feeds(spec)
        result[name] = median_seconds(lambda: sess.run(None, feed))
    print(json.dumps(result))


def dovra_seconds(threads):
    env = dict(os.environ, TALVO_CPU_TASK_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--dovra-worker"], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def ort_seconds(name, threads):
    import onnxruntime as ort
    graph, spec, _ = CASES[name]()
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = threads
    opts.inter_op_num_threads = 1
    sess = ort.InferenceSession(model_bytes(graph), opts, providers=["CPUExecutionProvider"])
    feed = feeds(spec)
    return median_seconds(lambda: sess.run(None, feed))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    p.add_argument("--aligned-inputs", action="store_true",
                   help="feed 64-byte aligned arrays (dovra borrows them instead of copying)")
    p.add_argument("--dovra-worker", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.aligned_inputs:
        os.environ["BENCH_ALIGNED_INPUTS"] = "1"  # seen by the worker processes too
    if args.dovra_worker:
        return dovra_worker()
    import onnxruntime as ort
    print(f"onnxruntime {ort.__version__}")
    print(f"{'threads':>7}  {'case':<46} {'dovra ms':>9} {'ort ms':>9} {'ort/dovra':>9}")
    for threads in args.threads:
        ours = dovra_seconds(threads)
        for name in CASES:
            theirs = ort_seconds(name, threads)
            print(f"{threads:>7}  {name:<46} {ours[name] * 1e3:>9.3f} {theirs * 1e3:>9.3f} "
                  f"{theirs / ours[name]:>9.2f}")


if __name__ == "__main__":
    main()
