#!/usr/bin/env python3
"""The session's optimizer list on exporter-style models: dovra at
optimization level "all" against level "none" and against onnxruntime at its
default level, at each thread count. Prints the time ratios (none/all and
onnxruntime/all: above 1 means level all is faster).

The models are an encoder block whose head split and merge go through
Shape/Gather/Concat/Reshape chains with [out, in] weights behind Transpose, and
an MLP in the same style (tests/fixtures/optimizer/make_optimizer_models.py).
The dovra side is the C++ bench binary `optimizer_levels` (the level is a
session option, which the Python constructor does not take); its task pool is
sized with TALVO_CPU_TASK_THREADS, onnxruntime's with intra_op_num_threads.

    python bench/optimizer_vs_onnxruntime.py --binary build/bench/bench/optimizer_levels \
        --threads 1 8
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path


# numpy's BLAS threads would spin beside both runtimes on the cores they are
# timed on (children inherit the setting).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import onnxruntime as ort

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "fixtures" / "optimizer"))
import make_optimizer_models  # noqa: E402

MODELS = ["encoder_block", "mlp"]


def ort_seconds(path, feeds, threads):
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = threads
    opts.inter_op_num_threads = 1
    sess = ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
    sess.run(None, feeds)
    t0 = time.perf_counter()
    sess.run(None, feeds)
    once = time.perf_counter() - t0
    runs = int(min(max(0.5 / max(once, 1e-6), 5), 500))
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        sess.run(None, feeds)
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2]


def dovra_seconds(binary, directory, threads, models=MODELS, flags=()):
    """{(model, level): median seconds} from the levels binary; its notes on stderr are printed."""
    env = dict(os.environ, TALVO_CPU_TASK_THREADS=str(threads))
    run = subprocess.run([binary, *flags, directory] + models, check=True, capture_output=True, text=True, env=env)
    for line in run.stderr.splitlines():
        print(f"  note: {line}")
    result = {}
    for line in run.stdout.splitlines():
        model, level, seconds = line.split()
        result[(model, level)] = float(seconds)
    return result


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default="build/bench/bench/optimizer_levels")
    p.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    args = p.parse_args()
    print(f"onnxruntime {ort.__version__}")
    print(f"{'threads':>7} {'model':<14} {'none ms':>9} {'all ms':>9} {'ort ms':>9} {'none/all':>9} {'ort/all':>8}")
    with tempfile.TemporaryDirectory() as directory:
        make_optimizer_models.exporter(directory)
        for threads in args.threads:
            ours = dovra_seconds(args.binary, directory, threads)
            for model in MODELS:
                make = make_optimizer_models.EXPORTER_MODELS[model]
                _, feeds = make()
                o = ort_seconds(os.path.join(directory, model, "model.onnx"), feeds, threads)
                none, all_ = ours[(model, "none")], ours[(model, "all")]
                print(f"{threads:>7} {model:<14} {none*1e3:>9.3f} {all_*1e3:>9.3f} {o*1e3:>9.3f} "
                      f"{none/all_:>9.2f} {o/all_:>8.2f}")


if __name__ == "__main__":
    main()
