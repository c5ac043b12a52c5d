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
MultiHeadAttention (com.microsoft, unidirectional). Then VarlenAttention
(pkg.dovra) over 8 packed sequences of 64 to 512 tokens (16 query heads, 8
KV heads, head size 64), plain and causal, against onnxruntime's Attention
(opset 24) on the padded batch (nonpad_kv_seqlen; causal: a boolean
mask of each sequence's lower triangle). Both sides run a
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


# numpy's BLAS threads would spin beside both runtimes on the cores they are
# timed on (children inherit the setting).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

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
VARLEN_LENGTHS = [448, 64, 320, 512, 128, 256, 384, 192]
VARLEN_HEADS, VARLEN_KV_HEADS, VARLEN_HEAD = 16, 8, 64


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


def one_node(node, names, opsets, types=None):
    types = types or {}
    inputs = [helper.make_tensor_value_info(n, types.get(n, TensorProto.FLOAT), None) for n in names]
    graph = helper.make_graph([node], "g", inputs, [helper.make_tensor_value_info("out", TensorProto.FLOAT, None)])
    model = helper.make_model(graph, opset_imports=opsets)
    model.ir_version = 10
    return model.SerializeToString()


def varlen_cases(causal):
    """VarlenAttention on the packed sequences and Attention 24 on the padded
    batch: (dovra model, feed, onnxruntime model, feed, padded -> packed)."""
    rng = np.random.default_rng(3)
    lengths = np.array(VARLEN_LENGTHS)
    cu = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
    t, b, s = int(cu[-1]), len(lengths), int(lengths.max())
    q = rng.standard_normal((t, VARLEN_HEADS, VARLEN_HEAD)).astype(np.float32)
    k = rng.standard_normal((t, VARLEN_KV_HEADS, VARLEN_HEAD)).astype(np.float32)
    v = rng.standard_normal((t, VARLEN_KV_HEADS, VARLEN_HEAD)).astype(np.float32)
    node = helper.make_node("VarlenAttention", ["q", "k", "v", "cu_q", "cu_kv"], ["out"], domain="pkg.dovra",
                            is_causal=int(causal))
    ints = {"cu_q": TensorProto.INT32, "cu_kv": TensorProto.INT32}
    ours = one_node(node, ["q", "k", "v", "cu_q", "cu_kv"],
                    [helper.make_opsetid("", 24), helper.make_opsetid("pkg.dovra", 1)], ints)

    def padded(x):
        out = np.zeros((b, x.shape[1], s, x.shape[2]), np.float32)
        for i in range(b):
            out[i, :, :lengths[i]] = x[cu[i]:cu[i + 1]].transpose(1, 0, 2)
        return out

    # Causal: a boolean mask of each sequence's lower triangle (onnxruntime
    # aligns is_causal with nonpad_kv_seqlen differently); else the lengths.
    if causal:
        node = helper.make_node("Attention", ["q", "k", "v", "n"], ["out"])
        keys = np.arange(s)
        lengths_in = (keys[None, None, :] <= keys[None, :, None]) & (keys[None, None, :] < lengths[:, None, None])
        lengths_in = lengths_in[:, None]
        theirs = one_node(node, ["q", "k", "v", "n"], [helper.make_opsetid("", 24)], {"n": TensorProto.BOOL})
    else:
        node = helper.make_node("Attention", ["q", "k", "v", "", "", "", "n"], ["out"])
        lengths_in = lengths.astype(np.int64)
        theirs = one_node(node, ["q", "k", "v", "n"], [helper.make_opsetid("", 24)], {"n": TensorProto.INT64})

    def packed(y):
        return np.concatenate([y[i, :, :lengths[i]].transpose(1, 0, 2) for i in range(b)])

    return (ours, {"q": q, "k": k, "v": v, "cu_q": cu, "cu_kv": cu},
            theirs, {"q": padded(q), "k": padded(k), "v": padded(v), "n": lengths_in}, packed)


def cases():
    """(name, dovra model, feed, onnxruntime model, feed, onnxruntime output in
    dovra's layout) of every case."""
    same = lambda name, data, x: (name, data, x, data, x, lambda y: y)  # noqa: E731
    gqa = model_bytes()
    out = [same(name, gqa, feeds(new, past)) for name, new, past in GQA_CASES]
    out += [same("attn23", encoder_model("Attention"), encoder_feed()),
            same("mha", encoder_model("MultiHeadAttention"), encoder_feed()),
            same("linear", linear_model(), linear_feed())]
    out += [("varlen", *varlen_cases(False)), ("varlen_c", *varlen_cases(True))]
    return out


def child(threads, rounds, only):
    import dovra  # after the thread switches are set
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = threads
    opts.inter_op_num_threads = 1
    for name, data, x, their_data, their_x, to_ours in cases():
        if only and name not in only:
            continue
        ours = dovra.InferenceSession(data)
        theirs = ort.InferenceSession(their_data, opts, providers=["CPUExecutionProvider"])
        run_d = lambda: ours.run(None, x)  # noqa: E731
        run_o = lambda: theirs.run(None, their_x)  # noqa: E731
        got, want = run_d()[0], to_ours(run_o()[0])
        err = float(np.abs(got - want).max())
        d, o = interleaved_medians(run_d, run_o, rounds=rounds)
        print(f"{threads:>7} {name:>8} {d*1e3:>9.3f} {o*1e3:>9.3f} {o/d:>9.2f}   max|diff| {err:.1e}")
        sys.stdout.flush()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    p.add_argument("--rounds", type=int, default=30)
    p.add_argument("--pin", action="store_true")
    p.add_argument("--cases", nargs="+", help="only these cases (all by default)")
    p.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child is not None:
        return child(args.child, args.rounds, args.cases)
    print(f"onnxruntime {ort.__version__}; GQA: one 1x{HEADS}x{HEAD} query (KV heads {KV_HEADS}); "
          f"attn23/mha: 1x{ENC_HEADS}x{ENC_SEQ}x{ENC_HEAD}, causal; varlen: {len(VARLEN_LENGTHS)} sequences "
          f"of {min(VARLEN_LENGTHS)}-{max(VARLEN_LENGTHS)} tokens, {VARLEN_HEADS}/{VARLEN_KV_HEADS} heads of {VARLEN_HEAD}")
    print(f"{'threads':>7} {'case':>8} {'dovra ms':>9} {'ort ms':>9} {'ort/dovra':>9}")
    sys.stdout.flush()
    for threads in args.threads:
        env = dict(os.environ, TALVO_CPU_DECODE_THREADS=str(threads),
                   TALVO_CPU_TASK_THREADS=str(threads))
        cmd = [sys.executable, __file__, "--child", str(threads), "--rounds", str(args.rounds)]
        if args.cases:
            cmd += ["--cases", *args.cases]
        if args.pin:
            cmd = ["taskset", "-c", f"0-{threads - 1}"] + cmd
        subprocess.run(cmd, env=env, check=True)


if __name__ == "__main__":
    main()
