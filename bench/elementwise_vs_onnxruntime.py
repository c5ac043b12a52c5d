#!/usr/bin/env python3
"""dovra's elementwise kernels against onnxruntime on one-node models; prints
the time ratio (onnxruntime / dovra: above 1 means dovra is faster).

Both runtimes load the same model. The process is pinned to the first
--threads CPUs before either session exists, so dovra's task pool sees that
many CPUs, and onnxruntime gets intra_op_num_threads equal to it.

The cases are one table, `CASES`: (operator, dtype, make_model, sizes).
`make_model(n)` returns (ModelProto, feed dict); other operator families add
their rows to the table.

    python bench/elementwise_vs_onnxruntime.py --threads 1 8
    python bench/elementwise_vs_onnxruntime.py --ops Add --sizes 1000000
"""
import argparse
import os
import time


# numpy's BLAS threads would spin beside both runtimes on the cores they are
# timed on (children inherit the setting).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper

import dovra

NP_TYPES = {
    TensorProto.FLOAT: np.float32,
    TensorProto.DOUBLE: np.float64,
    TensorProto.FLOAT16: np.float16,
    TensorProto.INT32: np.int32,
    TensorProto.INT64: np.int64,
}

SIZES = [1_000, 10_000, 100_000, 1_000_000, 10_000_000]


def one_node_model(op, inputs, out_shape, elem_type, attrs=None, opset=17):
    """A model of one `op` node; inputs is a list of (name, shape)."""
    node = helper.make_node(op, [name for name, _ in inputs], ["y"], **(attrs or {}))
    graph = helper.make_graph(
        [node], op.lower(),
        [helper.make_tensor_value_info(name, elem_type, shape) for name, shape in inputs],
        [helper.make_tensor_value_info("y", elem_type, out_shape)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def random_feed(inputs, elem_type, seed=1):
    rng = np.random.default_rng(seed)
    dtype = NP_TYPES[elem_type]
    feed = {}
    for name, shape in inputs:
        x = rng.uniform(0.5, 2.0, shape)
        feed[name] = x.astype(dtype)
    return feed


def binary_same_shape(op, elem_type):
    """Two operands of n elements, as [n / 1000, 1000] when that divides."""
    def make(n):
        shape = [n // 1000, 1000] if n % 1000 == 0 and n >= 1000 else [n]
        inputs = [("a", shape), ("b", shape)]
        return one_node_model(op, inputs, shape, elem_type), random_feed(inputs, elem_type)
    return make


def binary_row_broadcast(op, elem_type):
    """[n / 1000, 1000] against a [1000] row: the bias-like broadcast."""
    def make(n):
        shape = [max(n // 1000, 1), 1000]
        inputs = [("a", shape), ("b", [1000])]
        return one_node_model(op, inputs, shape, elem_type), random_feed(inputs, elem_type)
    return make


# (operator label, dtype label, make_model, sizes)
CASES = [
    ("Add", "float32", binary_same_shape("Add", TensorProto.FLOAT), SIZES),
    ("Mul", "float32", binary_same_shape("Mul", TensorProto.FLOAT), SIZES),
    ("Add+row", "float32", binary_row_broadcast("Add", TensorProto.FLOAT), SIZES),
    ("Mul+row", "float32", binary_row_broadcast("Mul", TensorProto.FLOAT), SIZES),
    # Activations: one [n] input.
    *[(op, "float32", lambda n, op=op, opset=opset: (
        one_node_model(op, [("a", [n])], [n], TensorProto.FLOAT, opset=opset),
        random_feed([("a", [n])], TensorProto.FLOAT)), SIZES)
      for op, opset in [("Relu", 17), ("Gelu", 20)]],
    # Cast between Float32 and Float16, each way: one [n] input, the output in the other type.
    *[(f"Cast->{to_label}", from_label, lambda n, src=src, dst=dst: (
        helper.make_model(helper.make_graph(
            [helper.make_node("Cast", ["a"], ["y"], to=dst)], "cast",
            [helper.make_tensor_value_info("a", src, [n])],
            [helper.make_tensor_value_info("y", dst, [n])]),
            opset_imports=[helper.make_opsetid("", 17)]),
        random_feed([("a", [n])], src)), SIZES)
      for from_label, src, to_label, dst in [
          ("float32", TensorProto.FLOAT, "float16", TensorProto.FLOAT16),
          ("float16", TensorProto.FLOAT16, "float32", TensorProto.FLOAT)]],
]


def median_seconds(run):
    run()
    t0 = time.perf_counter()
    run()
    once = time.perf_counter() - t0
    runs = int(min(max(0.3 / max(once, 1e-6), 5), 500))
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        run()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2]


def time_pair(model, feed, threads):
    data = model.SerializeToString()
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = threads
    opts.inter_op_num_threads = 1
    theirs = ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"])
    ours = dovra.InferenceSession(data)
    want = theirs.run(None, feed)[0]
    got = ours.run(None, feed)[0]
    if not np.allclose(np.asarray(got, np.float64), np.asarray(want, np.float64),
                       rtol=1e-3, atol=1e-3, equal_nan=True):
        raise SystemExit(f"results differ: {model.graph.node[0].op_type}")
    return (median_seconds(lambda: ours.run(None, feed)),
            median_seconds(lambda: theirs.run(None, feed)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", type=int, default=os.cpu_count())
    p.add_argument("--ops", nargs="*", help="only these operator labels")
    p.add_argument("--sizes", type=int, nargs="*", help="override the element counts")
    args = p.parse_args()
    cpus = sorted(os.sched_getaffinity(0))[: args.threads]
    os.sched_setaffinity(0, cpus)
    print(f"onnxruntime {ort.__version__}, onnx {onnx.__version__}, {len(cpus)} CPUs")
    print(f"{'op':>10} {'dtype':>8} {'elements':>10} {'dovra ms':>9} {'ort ms':>9} {'ort/dovra':>9}")
    for op, dtype, make_model, sizes in CASES:
        if args.ops and op not in args.ops:
            continue
        for n in args.sizes or sizes:
            model, feed = make_model(n)
            ours, theirs = time_pair(model, feed, len(cpus))
            print(f"{op:>10} {dtype:>8} {n:>10} {ours*1e3:>9.3f} {theirs*1e3:>9.3f} "
                  f"{theirs/ours:>9.2f}")


if __name__ == "__main__":
    main()
