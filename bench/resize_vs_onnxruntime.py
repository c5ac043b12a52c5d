#!/usr/bin/env python3
"""dovra's Resize against onnxruntime at the same thread counts; prints the
time ratio (onnxruntime / dovra: above 1 means dovra is faster).

Cases: nearest, linear and cubic upsampling x2 of [1, 64, 128, 128] and
downsampling of [1, 3, 512, 512], each a one-node model with its scales as
an initializer. Each thread count runs in a child process of its own (dovra
reads its thread switches once per process); within a child the two
runtimes alternate round by round and each side's median is reported.

    python bench/resize_vs_onnxruntime.py --threads 1 8 [--cpus 2-7]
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

# name, X shape, scales, attributes
CASES = [
    ("nearest up x2 64x128x128", (1, 64, 128, 128), [1, 1, 2, 2], {"mode": "nearest"}),
    ("linear up x2 64x128x128", (1, 64, 128, 128), [1, 1, 2, 2], {"mode": "linear"}),
    ("cubic up x2 64x128x128", (1, 64, 128, 128), [1, 1, 2, 2], {"mode": "cubic"}),
    ("nearest down 3x512x512", (1, 3, 512, 512), [1, 1, 0.4375, 0.4375], {"mode": "nearest"}),
    ("linear down 3x512x512", (1, 3, 512, 512), [1, 1, 0.4375, 0.4375], {"mode": "linear"}),
    ("cubic down 3x512x512", (1, 3, 512, 512), [1, 1, 0.4375, 0.4375], {"mode": "cubic"}),
]


def model_bytes(x_shape, scales, attrs):
    inits = [numpy_helper.from_array(np.array([], np.float32), "roi"),
             numpy_helper.from_array(np.array(scales, np.float32), "scales")]
    graph = helper.make_graph(
        [helper.make_node("Resize", ["x", "roi", "scales"], ["y"], **attrs)], "bench",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(x_shape))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 19)])
    model.ir_version = 8
    return model.SerializeToString()


def child(threads):
    for name, x_shape, scales, attrs in CASES:
        x = np.random.default_rng(1).standard_normal(x_shape).astype(np.float32)
        time_against_onnxruntime(threads, name, model_bytes(x_shape, scales, attrs), {"x": x})


if __name__ == "__main__":
    bench_main(__file__, child)
