#!/usr/bin/env python3
"""The executor's cost per step against onnxruntime's: a chain of 100 Add
nodes on a [1, 64] float32 tensor, where the arithmetic is negligible and
what is measured is the work around each kernel call. Prints the time per
node of each runtime and the ratio onnxruntime / dovra (above 1: dovra is
faster), once with a static input shape and once with a symbolic batch
dimension.

Both run on one thread: dovra's task pool and decode pool are sized by
TALVO_CPU_TASK_THREADS and TALVO_CPU_DECODE_THREADS, set here before the
first session exists; onnxruntime gets intra_op_num_threads = 1. Rounds of
the two runtimes alternate so that drifting clocks affect both alike.

    python bench/step_overhead_vs_onnxruntime.py
    python bench/step_overhead_vs_onnxruntime.py --nodes 200 --rounds 30
"""
import argparse
import os
import time

os.environ["TALVO_CPU_DECODE_THREADS"] = "1"
os.environ["TALVO_CPU_TASK_THREADS"] = "1"
# dovra's decode budget confines the process to one CPU; numpy's BLAS threads
# would spin on it beside both runtimes.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import onnxruntime as ort  # noqa: E402
from onnx import TensorProto, helper  # noqa: E402

import dovra  # noqa: E402


def add_chain(nodes, batch):
    """x -> Add(x, b) -> Add(., b) -> ... : `nodes` Adds with one shared bias."""
    names = ["x"] + [f"t{i}" for i in range(nodes - 1)] + ["y"]
    chain = [helper.make_node("Add", [names[i], "b"], [names[i + 1]]) for i in range(nodes)]
    bias = helper.make_tensor("b", TensorProto.FLOAT, [1, 64], np.full(64, 0.001, np.float32).tolist())
    graph = helper.make_graph(
        chain, "add_chain",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [batch, 64])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [batch, 64])],
        initializer=[bias])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def per_call_seconds(run, calls):
    t0 = time.perf_counter()
    for _ in range(calls):
        run()
    return (time.perf_counter() - t0) / calls


def measure(model, nodes, rounds, calls):
    data = model.SerializeToString()
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 1
    opts.inter_op_num_threads = 1
    ref = ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"])
    ours = dovra.InferenceSession(data)
    feed = {"x": np.random.default_rng(1).uniform(-1, 1, (1, 64)).astype(np.float32)}
    want = ref.run(None, feed)[0]
    got = ours.run(None, feed)[0]
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)
    runs = {"onnxruntime": lambda: ref.run(None, feed), "dovra": lambda: ours.run(None, feed)}
    for run in runs.values():
        per_call_seconds(run, calls)  # warm up
    best = {name: float("inf") for name in runs}
    for _ in range(rounds):
        for name, run in runs.items():
            best[name] = min(best[name], per_call_seconds(run, calls))
    return {name: seconds / nodes for name, seconds in best.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodes", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--calls", type=int, default=200, help="runs per round and runtime")
    args = parser.parse_args()
    print(f"{args.nodes} Add nodes on [1, 64] float32, one thread; time per node, best of {args.rounds} rounds")
    print(f"{'input shape':<14}{'onnxruntime':>14}{'dovra':>12}{'ratio':>8}")
    for label, batch in (("[1, 64]", 1), ("[batch, 64]", "batch")):
        t = measure(add_chain(args.nodes, batch), args.nodes, args.rounds, args.calls)
        ratio = t["onnxruntime"] / t["dovra"]
        print(f"{label:<14}{t['onnxruntime'] * 1e9:>11.0f} ns{t['dovra'] * 1e9:>9.0f} ns{ratio:>8.2f}")


if __name__ == "__main__":
    main()
