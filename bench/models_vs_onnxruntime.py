#!/usr/bin/env python3
"""Operator fusion on exporter-style models: dovra without fusions (level
"all" on the plain CPU provider) and with them (level "all" on a CPU provider
whose pass list runs OpFusion), each against onnxruntime at its default level,
at each thread count. Prints times and the ratios onnxruntime/dovra (above 1
means dovra is faster) and unfused/fused (the gain of the fusions).

The models (tests/fixtures/optimizer/make_fusion_models.py) are an encoder
block (MatMul+Add projections, decomposed layer normalisation, softmax
attention, erf GELU) and an MLP of MatMul+Add+Relu layers. The dovra side is
the C++ bench binary `optimizer_levels --fusion`; its task pool is sized with
TALVO_CPU_TASK_THREADS, onnxruntime's with intra_op_num_threads. A fused model
the provider cannot run yet is printed with "n/a" and the reason.

    python bench/models_vs_onnxruntime.py --binary build/bench/bench/optimizer_levels --threads 1 8
"""
import argparse
import math
import os
import sys
import tempfile
from pathlib import Path

import onnxruntime as ort

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "fixtures" / "optimizer"))
import make_fusion_models  # noqa: E402
from optimizer_vs_onnxruntime import dovra_seconds, ort_seconds  # noqa: E402

MODELS = ["encoder_block", "mlp"]


def ratio(a, b):
    return "n/a" if math.isnan(a) or math.isnan(b) else f"{a / b:.2f}"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default="build/bench/bench/optimizer_levels")
    p.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    args = p.parse_args()
    print(f"onnxruntime {ort.__version__}")
    print(f"{'threads':>7} {'model':<14} {'unfused ms':>10} {'fused ms':>9} {'ort ms':>9} "
          f"{'ort/unfused':>11} {'ort/fused':>9} {'unfused/fused':>13}")
    with tempfile.TemporaryDirectory() as directory:
        make_fusion_models.main(directory)
        for threads in args.threads:
            ours = dovra_seconds(args.binary, directory, threads, MODELS, ["--fusion"])
            for model in MODELS:
                _, feeds = make_fusion_models.CASES[model]()
                o = ort_seconds(os.path.join(directory, model, "model.onnx"), feeds, threads)
                unfused, fused = ours[(model, "all")], ours[(model, "fused")]
                fused_ms = "n/a" if math.isnan(fused) else f"{fused * 1e3:.3f}"
                print(f"{threads:>7} {model:<14} {unfused * 1e3:>10.3f} {fused_ms:>9} {o * 1e3:>9.3f} "
                      f"{ratio(o, unfused):>11} {ratio(o, fused):>9} {ratio(unfused, fused):>13}")


if __name__ == "__main__":
    main()
