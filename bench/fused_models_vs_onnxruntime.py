#!/usr/bin/env python3
"""Whole models through the CPU provider's graph passes (operator fusion, the
SiLU, bias and projection fusions, the Conv+BatchNormalization fold) against
onnxruntime at its default level, at each thread count. Prints dovra's time at
optimization level "all", onnxruntime's, and the ratio onnxruntime/dovra
(above 1 means dovra is faster).

The models: an encoder block (MatMul+Add projections, decomposed layer
normalisation, softmax attention, erf GELU) and an MLP of MatMul+Add+Relu
layers (tests/fixtures/optimizer/make_fusion_models.py); a 4-bit decoder MLP
at M = 1 (MatMulNBits gate, up and down projections, SiLU as x * Sigmoid(x),
the down bias as an Add), run with TALVO_PROJECTION_FUSION unset ("decoder")
and "1" ("decoder+proj"), and a CNN of Conv-BatchNormalization-Relu blocks
(tests/fixtures/optimizer/make_cpu_pass_models.py). The dovra side is the C++
bench binary `optimizer_levels`; its task pool and decode pools are sized with
TALVO_CPU_TASK_THREADS and TALVO_CPU_DECODE_THREADS, onnxruntime's with
intra_op_num_threads. --rounds
repeats the whole comparison and prints the median of each ratio.

    python bench/fused_models_vs_onnxruntime.py --binary build/bench/bench/optimizer_levels --threads 1 8
"""
import argparse
import os
import statistics
import sys
import tempfile
from pathlib import Path

import onnxruntime as ort

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "fixtures" / "optimizer"))
import make_cpu_pass_models  # noqa: E402
import make_fusion_models  # noqa: E402
from optimizer_vs_onnxruntime import dovra_seconds, ort_seconds  # noqa: E402

FUSION_MODELS = ["encoder_block", "mlp"]
# (label, model, switches for dovra)
CPU_PASS_RUNS = [("decoder", "decoder_mlp_4bit", {}),
                 ("decoder+proj", "decoder_mlp_4bit", {"TALVO_PROJECTION_FUSION": "1"}),
                 ("cnn", "cnn_conv_bn_relu", {})]


def with_switches(switches, run):
    saved = {k: os.environ.get(k) for k in ("TALVO_PROJECTION_FUSION", "DOVRA_SIBLING_MERGE")}
    for k in saved:
        os.environ.pop(k, None)
    os.environ.update(switches)
    try:
        return run()
    finally:
        for k, v in saved.items():
            os.environ.pop(k, None)
            if v is not None:
                os.environ[k] = v


def one_round(binary, fusion_dir, pass_dir, threads):
    """{label: (dovra seconds, onnxruntime seconds)}"""
    os.environ["TALVO_CPU_DECODE_THREADS"] = str(threads)
    out = {}
    ours = with_switches({}, lambda: dovra_seconds(binary, fusion_dir, threads, FUSION_MODELS))
    for model in FUSION_MODELS:
        _, feeds = make_fusion_models.CASES[model]()
        out[model] = (ours[(model, "all")], ort_seconds(os.path.join(fusion_dir, model, "model.onnx"), feeds, threads))
    for label, model, switches in CPU_PASS_RUNS:
        ours = with_switches(switches, lambda: dovra_seconds(binary, pass_dir, threads, [model]))
        _, feeds = make_cpu_pass_models.BENCH_CASES[model]()
        out[label] = (ours[(model, "all")], ort_seconds(os.path.join(pass_dir, model, "model.onnx"), feeds, threads))
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default="build/bench/bench/optimizer_levels")
    p.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    p.add_argument("--rounds", type=int, default=1)
    args = p.parse_args()
    print(f"onnxruntime {ort.__version__}, load average {os.getloadavg()[0]:.1f}")
    print(f"{'threads':>7} {'model':<14} {'dovra ms':>9} {'ort ms':>9} {'ort/dovra':>9}")
    with tempfile.TemporaryDirectory() as fusion_dir, tempfile.TemporaryDirectory() as pass_dir:
        make_fusion_models.main(fusion_dir)
        make_cpu_pass_models.main(pass_dir, make_cpu_pass_models.BENCH_CASES)
        for threads in args.threads:
            rounds = [one_round(args.binary, fusion_dir, pass_dir, threads) for _ in range(args.rounds)]
            for label in rounds[0]:
                ours = statistics.median(r[label][0] for r in rounds)
                theirs = statistics.median(r[label][1] for r in rounds)
                ratio = statistics.median(r[label][1] / r[label][0] for r in rounds)
                print(f"{threads:>7} {label:<14} {ours * 1e3:>9.3f} {theirs * 1e3:>9.3f} {ratio:>9.2f}")


if __name__ == "__main__":
    main()
