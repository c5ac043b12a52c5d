#!/usr/bin/env python3
"""The cost of one Loop iteration against onnxruntime's: a Loop of M
iterations whose body carries a [1, width] float32 value through two cheap
elementwise nodes, so what is measured is the work around each body run
(binding the carried value, running the body, taking its results back).
Prints the time per iteration of each runtime and the ratio
onnxruntime / dovra (above 1: dovra is faster), for a small and a wide
carried value. Rounds of the two runtimes alternate.

    python bench/loop_iteration_vs_onnxruntime.py
    python bench/loop_iteration_vs_onnxruntime.py --trips 500 --rounds 15
"""
import argparse
import os
import time

os.environ["TALVO_CPU_DECODE_THREADS"] = "1"
os.environ["TALVO_CPU_TASK_THREADS"] = "1"
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import onnxruntime as ort  # noqa: E402
from onnx import TensorProto as T  # noqa: E402
from onnx import helper as h  # noqa: E402

import dovra  # noqa: E402


def loop_model(width):
    """acc = Loop(m, acc0) with body v_out = (-v_in) - v_in * 0.5."""
    half = h.make_tensor("half", T.FLOAT, [1], [0.5])
    body = h.make_graph(
        [h.make_node("Neg", ["v_in"], ["u"]),
         h.make_node("Mul", ["v_in", "half"], ["s"]),
         h.make_node("Sub", ["u", "s"], ["v_out"]),
         h.make_node("Identity", ["c_in"], ["c_out"])],
        "body",
        [h.make_tensor_value_info("i", T.INT64, []), h.make_tensor_value_info("c_in", T.BOOL, []),
         h.make_tensor_value_info("v_in", T.FLOAT, [1, width])],
        [h.make_tensor_value_info("c_out", T.BOOL, []), h.make_tensor_value_info("v_out", T.FLOAT, [1, width])],
        initializer=[half])
    graph = h.make_graph(
        [h.make_node("Loop", ["m", "", "acc0"], ["acc"], body=body)], "loop",
        [h.make_tensor_value_info("m", T.INT64, []), h.make_tensor_value_info("acc0", T.FLOAT, [1, width])],
        [h.make_tensor_value_info("acc", T.FLOAT, [1, width])])
    return h.make_model(graph, opset_imports=[h.make_opsetid("", 17)]).SerializeToString()


def seconds(run):
    t0 = time.perf_counter()
    run()
    return time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trips", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    for width in (64, 65536):
        data = loop_model(width)
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = 1
        opts.inter_op_num_threads = 1
        ref = ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"])
        ours = dovra.InferenceSession(data)
        feed = {"m": np.array(args.trips, np.int64), "acc0": np.full((1, width), 1e-3, np.float32)}
        np.testing.assert_allclose(ours.run(None, feed)[0], ref.run(None, feed)[0], rtol=1e-5)
        dovra_times, ort_times = [], []
        for _ in range(args.rounds):
            dovra_times.append(seconds(lambda: ours.run(None, feed)))
            ort_times.append(seconds(lambda: ref.run(None, feed)))
        d = float(np.median(dovra_times)) / args.trips
        o = float(np.median(ort_times)) / args.trips
        print(f"loop width {width:6d}: dovra {d * 1e6:8.1f} us/iteration  onnxruntime {o * 1e6:8.1f} us/iteration  "
              f"ratio {o / d:5.2f}")


if __name__ == "__main__":
    main()
