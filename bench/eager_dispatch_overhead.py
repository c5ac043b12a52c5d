#!/usr/bin/env python3
"""Per-call overhead of dovra.eager.dispatch for a small Add, against numpy
and against a one-node onnxruntime session; prints microseconds per call and
the ratios (above 1: dovra takes longer).

A small Add measures the fixed cost of one eager call: input conversion,
the cache key, the kernel lookup (a hit after the first call), shape
inference, output allocation and conversion back to numpy.

    python bench/eager_dispatch_overhead.py
    python bench/eager_dispatch_overhead.py --sizes 4 1024 --calls 20000
"""
import argparse
import time

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper

from dovra import eager


def add_session(shape):
    node = helper.make_node("Add", ["a", "b"], ["y"])
    graph = helper.make_graph(
        [node], "add",
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, shape) for n in ("a", "b")],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 1
    return ort.InferenceSession(model.SerializeToString(), opts, providers=["CPUExecutionProvider"])


def per_call_us(fn, calls, repeats=5):
    """Best of `repeats` runs of `calls` calls, in microseconds per call."""
    fn()
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, time.perf_counter() - start)
    return best / calls * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[4, 64, 1024])
    parser.add_argument("--calls", type=int, default=10000)
    args = parser.parse_args()

    print(f"{'elements':>9} {'dovra us':>9} {'numpy us':>9} {'ort us':>9} {'vs numpy':>9} {'vs ort':>7}")
    for n in args.sizes:
        a = np.random.default_rng(0).uniform(size=n).astype(np.float32)
        b = np.random.default_rng(1).uniform(size=n).astype(np.float32)
        np.testing.assert_allclose(eager.dispatch("Add", [a, b])[0], a + b)
        session = add_session([n])
        feed = {"a": a, "b": b}
        dovra_us = per_call_us(lambda: eager.dispatch("Add", [a, b]), args.calls)
        numpy_us = per_call_us(lambda: np.add(a, b), args.calls)
        ort_us = per_call_us(lambda: session.run(None, feed), args.calls)
        print(f"{n:>9} {dovra_us:>9.2f} {numpy_us:>9.2f} {ort_us:>9.2f} "
              f"{dovra_us / numpy_us:>9.1f} {dovra_us / ort_us:>7.2f}")
    stats = eager.cache_stats()
    print(f"cache: {stats['entries']} entries, {stats['hits']} hits, {stats['misses']} misses")


if __name__ == "__main__":
    main()
