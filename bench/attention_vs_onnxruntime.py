#!/usr/bin/env python3
"""dovra's attention operators against onnxruntime's at the same thread
counts; prints the time ratio (onnxruntime / dovra: above 1 means dovra is
faster).

GroupQueryAttention (com.microsoft) in three cases of a decoder with 32 query
heads, 8 KV heads and head size 128: prefill (512 new tokens, an empty past)
and decode (one token after a past of 2,048 and of 8,192), with the present
cache as outputs. Repeated runs of one shape are decode steps to dovra's
session (its run memo replays them), so the decode cases run with the
decode-mode flag set and their attention tasks on the SPMD decode pool.
Then a LinearAttention decode step (com.microsoft, gated delta rule, 16
heads of 128, one token with a carried state). Then an encoder-sized self-attention, 1 x 12 heads x 512 tokens x
64, causal: Attention (opset 23, 3-D operands, is_causal) and
MultiHeadAttention (com.microsoft, unidirectional). Both sides run a
one-node model through their InferenceSession, f32 throughout. dovra's thread counts come
from TALVO_CPU_DECODE_THREADS and TALVO_CPU_TASK_THREADS, read once per
process, so each thread count runs in a child process of its own; rounds
alternate between the two runtimes, and the median of each is reported.

    python bench/attention_vs_onnxruntime.py --threads 1 8

Add --pin to run each child under `taskset` on the first N CPUs.
"""
import argparse
import os
import subprocess
import sys

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conv_vs_onnxruntime import interleaved_medians  # noqa: E402

MS = "com.microsoft"
HEADS, KV_HEADS, HEAD = 32, 8, 128
GQA_CASES = [("prefill", 512, 0), ("decode", 1, 2048), ("decode8k", 1, 8192)]  # (name, new tokens, past)
LIN_HEADS, LIN_HEAD = 16, 128
ENC_HEADS, ENC_SEQ, ENC_HEAD = 12, 512, 64


def model_bytes():
    names = ["query", "key", "value", "past_key", "past_value", "seqlens_k", "total_sequence_length"]
    node = helper.make_node("GroupQueryAttention", names, ["out", "present_key", "present_value"],
                            domain=MS, num_heads=HEADS, kv_num_heads=KV_HEADS)
    types = {"seqlens_k": TensorProto.INT32, "total_sequence_length": TensorProto.INT32}
    inputs = [helper.make_tensor_value_info(n, types.get(n, TensorProto.FLOAT), None) for n in names]
    outputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, None)
               for n in ["out", "present_key", "present_value"]]
    graph = helper.make_graph([node], "gqa", inputs, outputs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                    helper.make_opsetid(MS, 1)])
    model.ir_version = 8
    return model.SerializeToString()


def feeds(new, past):
    rng = np.random.default_rng(0)
    total = past + new
    return {
        "query": rng.standard_normal((1, new, HEADS * HEAD)).astype(np.float32),
        "key": rng.standard_normal((1, new, KV_HEADS * HEAD)).astype(np.float32),
        "value": rng.standard_normal((1, new, KV_HEADS * HEAD)).astype(np.float32),
        "past_key": rng.standard_normal((1, KV_HEADS, past, HEAD)).astype(np.float32),
        "past_value": rng.standard_normal((1, KV_HEADS, past, HEAD)).astype(np.float32),
        "seqlens_k": np.array([total - 1], np.int32),
        "total_sequence_length": np.array(total, np.int32),
    }


def encoder_model(op):
    """Attention 23 or MultiHeadAttention over q, k, v of [1, 512, 12 * 64], causal."""
    if op == "Attention":
        node = helper.make_node("Attention", ["q", "k", "v"], ["out"], q_num_heads=ENC_HEADS,
                                kv_num_heads=ENC_HEADS, is_causal=1)
        opsets = [helper.make_opsetid("", 23)]
    else:
        node = helper.make_node("MultiHeadAttention", ["q", "k", "v"], ["out"], domain=MS,
                                num_heads=ENC_HEADS, unidirectional=1)
        opsets = [helper.make_opsetid("", 17), helper.make_opsetid(MS, 1)]
    inputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in ["q", "k", "v"]]
    graph = helper.make_graph([node], "enc", inputs, [helper.make_tensor_value_info("out", TensorProto.FLOAT, None)])
    model = helper.make_model(graph, opset_imports=opsets)
    model.ir_version = 10
    return model.SerializeToString()


def encoder_feed():
    rng = np.random.default_rng(1)
    shape = (1, ENC_SEQ, ENC_HEADS * ENC_HEAD)
    return {n: rng.standard_normal(shape).astype(np.float32) for n in ["q", "k", "v"]}


def linear_model():
    names = ["q", "k", "v", "past", "decay", "beta"]
    node = helper.make_node("LinearAttention", names, ["out", "state"], domain=MS, q_num_heads=LIN_HEADS,
                            kv_num_heads=LIN_HEADS, update_rule="gated_delta")
    inputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in names]
    outputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in ["out", "state"]]
    model = helper.make_model(helper.make_graph([node], "lin", inputs, outputs),
                              opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid(MS, 1)])
    model.ir_version = 10
    return model.SerializeToString()


def linear_feed():
    rng = np.random.default_rng(2)
    hidden = LIN_HEADS * LIN_HEAD
    return {"q": rng.standard_normal((1, 1, hidden)).astype(np.float32),
            "k": (rng.standard_normal((1, 1, hidden)) / np.sqrt(LIN_HEAD)).astype(np.float32),
            "v": rng.standard_normal((1, 1, hidden)).astype(np.float32),
            "past": (rng.standard_normal((1, LIN_HEADS, LIN_HEAD, LIN_HEAD)) * 0.1).astype(np.float32),
            "decay": -rng.uniform(0, 0.5, (1, 1, LIN_HEADS)).astype(np.float32),
            "beta": rng.uniform(0.1, 0.9, (1, 1, LIN_HEADS)).astype(np.float32)}


def cases():
    """(name, model bytes, feed) of every case."""
    gqa = model_bytes()
    out = [(name, gqa, feeds(new, past)) for name, new, past in GQA_CASES]
    out += [("attn23", encoder_model("Attention"), encoder_feed()),
            ("mha", encoder_model("MultiHeadAttention"), encoder_feed()),
            ("linear", linear_model(), linear_feed())]
    return out


def child(threads, rounds):
    import dovra  # after the thread switches are set
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = threads
    opts.inter_op_num_threads = 1
    for name, data, x in cases():
        ours = dovra.InferenceSession(data)
        theirs = ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"])
        run_d = lambda: ours.run(None, x)  # noqa: E731
        run_o = lambda: theirs.run(None, x)  # noqa: E731
        got, want = run_d()[0], run_o()[0]
        err = float(np.abs(got - want).max())
        d, o = interleaved_medians(run_d, run_o, rounds=rounds)
        print(f"{threads:>7} {name:>8} {d*1e3:>9.3f} {o*1e3:>9.3f} {o/d:>9.2f}   max|diff| {err:.1e}")
        sys.stdout.flush()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    p.add_argument("--rounds", type=int, default=30)
    p.add_argument("--pin", action="store_true")
    p.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child is not None:
        return child(args.child, args.rounds)
    print(f"onnxruntime {ort.__version__}; GQA: one 1x{HEADS}x{HEAD} query (KV heads {KV_HEADS}); "
          f"attn23/mha: 1x{ENC_HEADS}x{ENC_SEQ}x{ENC_HEAD}, causal")
    print(f"{'threads':>7} {'case':>8} {'dovra ms':>9} {'ort ms':>9} {'ort/dovra':>9}")
    sys.stdout.flush()
    for threads in args.threads:
        env = dict(os.environ, TALVO_CPU_DECODE_THREADS=str(threads),
                   TALVO_CPU_TASK_THREADS=str(threads))
        cmd = [sys.executable, __file__, "--child", str(threads), "--rounds", str(args.rounds)]
        if args.pin:
            cmd = ["taskset", "-c", f"0-{threads - 1}"] + cmd
        subprocess.run(cmd, env=env, check=True)


if __name__ == "__main__":
    main()
