#!/usr/bin/env python3
"""dovra's MatMul against onnxruntime's on the same f32 shapes and thread
counts, both through their InferenceSession; prints the time ratio
(onnxruntime / dovra: above 1 means dovra is faster).

Each case is a one-node MatMul model with B as an initializer (a weight, as
models have it). dovra's pools take their thread counts from
TALVO_CPU_TASK_THREADS and TALVO_CPU_DECODE_THREADS, read once per process,
so each thread count runs in a child process of its own; within a child the
two runtimes alternate round by round (with a short pause before each run,
so neither is timed against the other's spinning workers) and each side's
median is reported.

    python bench/matmul_vs_onnxruntime.py --threads 1 8 [--cpus 2-7]
"""
import os
import sys
from pathlib import Path

# numpy's BLAS threads would spin beside both runtimes on the cores they are
# timed on (children inherit the setting).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conv_vs_onnxruntime import bench_main, interleaved_medians  # noqa: E402

SHAPES = [
    # square
    (256, 256, 256), (512, 512, 512), (1024, 1024, 1024), (2048, 2048, 2048),
    # tall-skinny
    (4096, 256, 64), (8192, 64, 64), (2048, 4096, 16),
    # 1 x K x N decode rows
    (1, 4096, 4096), (1, 4096, 11008), (1, 2048, 512), (4, 4096, 4096),
]


def model_bytes(m, k, n):
    b = np.random.default_rng(1).uniform(-1, 1, (k, n)).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["A", "B"], ["C"])], "mm",
        [helper.make_tensor_value_info("A", TensorProto.FLOAT, [m, k])],
        [helper.make_tensor_value_info("C", TensorProto.FLOAT, [m, n])],
        [numpy_helper.from_array(b, "B")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model.SerializeToString()


def child(threads):
    import dovra  # after the thread switches are set
    for m, k, n in SHAPES:
        data = model_bytes(m, k, n)
        feed = {"A": np.random.default_rng(2).uniform(-1, 1, (m, k)).astype(np.float32)}
        ours = dovra.InferenceSession(data)
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = threads
        opts.inter_op_num_threads = 1
        theirs = ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"])
        d, o = interleaved_medians(lambda: ours.run(None, feed), lambda: theirs.run(None, feed),
                                   rounds=30, settle=0.1)
        name = f"{m}x{k}x{n}"
        print(f"{threads:>7} {name:>26} {d*1e3:>9.3f} {o*1e3:>9.3f} {o/d:>9.2f}")
        sys.stdout.flush()


def main():
    bench_main(__file__, child)


if __name__ == "__main__":
    main()
