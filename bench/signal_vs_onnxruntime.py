#!/usr/bin/env python3
"""dovra's GridSample, DFT and STFT kernels against onnxruntime at the same
thread counts; prints the time ratio (onnxruntime / dovra: above 1 means
dovra is faster).

Cases: GridSample bilinear on [4, 64, 64, 64] with a [4, 64, 64, 2] grid;
DFT of length 512 and of length 400 (the direct sum) along 256 real
signals; STFT of 30 s of 16 kHz audio with a 512-sample Hann window and a
hop of 160. Each thread count runs in a child process of its own (dovra
reads its thread switches once per process); within a child the two
runtimes alternate round by round and each side's median is reported.

    python bench/signal_vs_onnxruntime.py --threads 1 8 [--cpus 2-7]
"""
import os
import sys


# numpy's BLAS threads would spin beside both runtimes on the cores they are
# timed on (children inherit the setting).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conv_vs_onnxruntime import bench_main, time_against_onnxruntime  # noqa: E402


def model_bytes(op, feeds, constants, attrs, opset):
    inputs = list(feeds) + list(constants)
    graph = helper.make_graph(
        [helper.make_node(op, inputs, ["y"], **attrs)], "g",
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, list(v.shape)) for n, v in feeds.items()],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
        [numpy_helper.from_array(v, n) for n, v in constants.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 9
    return model.SerializeToString()


def cases():
    rng = np.random.default_rng(1)
    x = rng.standard_normal((4, 64, 64, 64)).astype(np.float32)
    grid = rng.uniform(-1.1, 1.1, (4, 64, 64, 2)).astype(np.float32)
    yield "GridSample bilinear", model_bytes("GridSample", {"x": x, "grid": grid}, {}, {"mode": "linear"}, 20), \
        {"x": x, "grid": grid}
    for n in (512, 400):
        s = rng.standard_normal((256, n, 1)).astype(np.float32)
        yield f"DFT {n} x 256", model_bytes("DFT", {"s": s}, {}, {"axis": 1}, 17), {"s": s}
    audio = rng.standard_normal((1, 30 * 16000, 1)).astype(np.float32)
    constants = {"step": np.array(160, np.int64), "window": np.hanning(513)[:-1].astype(np.float32)}
    yield "STFT 30 s, 512/160", model_bytes("STFT", {"audio": audio}, constants, {}, 17), {"audio": audio}


def child(threads):
    for name, data, feeds in cases():
        time_against_onnxruntime(threads, name, data, feeds, budget=2.0)


if __name__ == "__main__":
    bench_main(__file__, child)
