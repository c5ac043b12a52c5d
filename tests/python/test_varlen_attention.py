"""VarlenAttention and PackedVarlenAttention (pkg.dovra) and PackedMultiHeadAttention
(com.microsoft): sequences packed back to back without padding.

Varlen results against a float64 numpy reference and against onnxruntime's Attention
(opset 24) run on each sequence alone, and against dovra's own Attention on the padded
batch (valid rows); PackedVarlen against Varlen on the same data in both layouts;
PackedMultiHeadAttention against onnxruntime's MultiHeadAttention on the unpacked,
padded batch. Then every refusal as one table, each through dovra.InferenceSession,
and the results of one model at 1 and 8 task threads, which must be bit-identical.
"""
import os
import subprocess
import sys

import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

import dovra

F32, F16, F64 = TensorProto.FLOAT, TensorProto.FLOAT16, TensorProto.DOUBLE
I32, I64 = TensorProto.INT32, TensorProto.INT64
ELEM = {np.dtype(np.float32): F32, np.dtype(np.float16): F16, np.dtype(np.float64): F64,
        np.dtype(np.int32): I32, np.dtype(np.int64): I64, np.dtype(np.bool_): TensorProto.BOOL}
DOVRA, MS = "pkg.dovra", "com.microsoft"


def model(op, domain, inputs, out_shape, out_elem=F32, opset=24, unshaped=False, **attrs):
    """One node; `inputs` lists (name, array) or (name, None) for an empty slot. With
    `unshaped` the inputs are declared without dims, so only the run sees them."""
    names = [n if a is not None else "" for n, a in inputs]
    node = helper.make_node(op, names, ["y"], domain=domain, name="attn", **attrs)
    graph = helper.make_graph(
        [node], "g",
        [helper.make_tensor_value_info(n, ELEM[a.dtype], None if unshaped else a.shape)
         for n, a in inputs if a is not None],
        [helper.make_tensor_value_info("y", out_elem, out_shape)])
    imports = [helper.make_opsetid("", opset), helper.make_opsetid(domain or "", 1)]
    m = helper.make_model(graph, opset_imports=imports if domain else imports[:1])
    m.ir_version = 10
    return m.SerializeToString()


def feed_of(inputs):
    return {n: a for n, a in inputs if a is not None}


def run_dovra(m, feed):
    return dovra.InferenceSession(m).run(None, feed)[0]


def offsets(lengths):
    return np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)


def reference(q, k, v, cu_q, cu_kv, nonpad=None, causal=False, scale=None, softcap=0.0):
    """Per sequence and head in float64; rows that see no key are 0."""
    tq, hq, d = q.shape
    group = hq // k.shape[1]
    s = 1.0 / np.sqrt(d) if scale is None else scale
    out = np.zeros((tq, hq, v.shape[2]))
    for b in range(len(cu_q) - 1):
        qs, ql, ks = cu_q[b], cu_q[b + 1] - cu_q[b], cu_kv[b]
        kl = cu_kv[b + 1] - ks if nonpad is None else nonpad[b]
        if ql == 0 or kl == 0:
            continue
        visible = np.ones((ql, kl), bool)
        if causal:
            visible = np.arange(kl)[None, :] <= np.arange(ql)[:, None] + (kl - ql)
        for h in range(hq):
            x = q[qs:qs + ql, h].astype(np.float64) @ k[ks:ks + kl, h // group].astype(np.float64).T * s
            if softcap:
                x = np.tanh(x / softcap) * softcap
            x = np.where(visible, x, -np.inf)
            m = x.max(axis=1, keepdims=True)
            w = np.where(visible, np.exp(x - np.where(np.isfinite(m), m, 0)), 0.0)
            total = w.sum(axis=1, keepdims=True)
            w = np.divide(w, total, out=np.zeros_like(w), where=total > 0)
            out[qs:qs + ql, h] = w @ v[ks:ks + kl, h // group].astype(np.float64)
    return out


def ort_attention_per_sequence(q, k, v, cu_q, cu_kv, nonpad, causal, scale, softcap):
    """onnxruntime's Attention (opset 24) on each sequence alone; NaN for rows without keys."""
    out = np.full((q.shape[0], q.shape[1], v.shape[2]), np.nan, np.float32)
    attrs = {"softcap": float(softcap)} if softcap else {}
    if scale is not None:
        attrs["scale"] = float(scale)
    for b in range(len(cu_q) - 1):
        qs, ql, ks = cu_q[b], cu_q[b + 1] - cu_q[b], cu_kv[b]
        kl = cu_kv[b + 1] - ks if nonpad is None else nonpad[b]
        if ql == 0 or kl == 0:
            continue
        ins = [("q", q[qs:qs + ql].transpose(1, 0, 2)[None].copy()),
               ("k", k[ks:ks + kl].transpose(1, 0, 2)[None].copy()),
               ("v", v[ks:ks + kl].transpose(1, 0, 2)[None].copy())]
        visible = np.arange(kl)[None, :] <= np.arange(ql)[:, None] + (kl - ql)
        if causal:
            ins.append(("mask", visible))
        m = model("Attention", "", ins, None, **attrs)
        y = ort.InferenceSession(m, providers=["CPUExecutionProvider"]).run(None, feed_of(ins))[0]
        y = y[0].transpose(1, 0, 2)
        if causal:
            y[~visible.any(axis=1)] = np.nan
        out[qs:qs + ql] = y
    return out


def padded_attention(q, k, v, cu_q, cu_kv, nonpad, causal, scale, softcap):
    """dovra's Attention (opset 24) on the padded batch, back in packed order."""
    b_count = len(cu_q) - 1
    lq = max(1, int(np.diff(cu_q).max()))
    lk = max(1, int(np.diff(cu_kv).max()))
    qp = np.zeros((b_count, q.shape[1], lq, q.shape[2]), np.float32)
    kp = np.zeros((b_count, k.shape[1], lk, k.shape[2]), np.float32)
    vp = np.zeros((b_count, v.shape[1], lk, v.shape[2]), np.float32)
    mask = np.zeros((b_count, 1, lq, lk), bool)
    for b in range(b_count):
        qs, ql, ks = cu_q[b], cu_q[b + 1] - cu_q[b], cu_kv[b]
        kl = cu_kv[b + 1] - ks if nonpad is None else nonpad[b]
        qp[b, :, :ql] = q[qs:qs + ql].transpose(1, 0, 2)
        kp[b, :, :kl] = k[ks:ks + kl].transpose(1, 0, 2)
        vp[b, :, :kl] = v[ks:ks + kl].transpose(1, 0, 2)
        vis = np.arange(kl)[None, :] <= np.arange(ql)[:, None] + (kl - ql) if causal else np.ones((ql, kl), bool)
        mask[b, 0, :ql, :kl] = vis
    attrs = {"softcap": float(softcap)} if softcap else {}
    if scale is not None:
        attrs["scale"] = float(scale)
    ins = [("q", qp), ("k", kp), ("v", vp), ("mask", mask)]
    y = run_dovra(model("Attention", "", ins, None, **attrs), feed_of(ins))
    out = np.zeros((q.shape[0], q.shape[1], v.shape[2]), np.float32)
    for b in range(b_count):
        qs, ql = cu_q[b], cu_q[b + 1] - cu_q[b]
        out[qs:qs + ql] = y[b, :, :ql].transpose(1, 0, 2)
    return out, mask


VARLEN_CASES = [
    # q lengths, kv lengths (None: same), Hq, Hkv, D, Dv, causal, nonpad, softcap, scale, dtype, offsets dtype
    ([5], None, 2, 2, 8, 8, False, False, 0.0, None, np.float32, np.int32),
    ([0], None, 2, 1, 8, 8, False, False, 0.0, None, np.float32, np.int64),
    ([3, 0, 2], [2, 4, 1], 4, 2, 16, 8, False, False, 0.0, None, np.float32, np.int64),
    ([1, 7, 300, 12], None, 4, 1, 16, 16, True, False, 0.0, None, np.float32, np.int32),
    ([4, 6], [6, 4], 2, 2, 8, 8, True, False, 0.0, None, np.float32, np.int64),
    ([2, 9, 33, 1, 64, 5, 17, 40], [5, 9, 40, 3, 64, 0, 30, 41], 6, 2, 16, 12, True, True, 0.0, None,
     np.float32, np.int32),
    ([16, 24, 8], [16, 24, 8], 8, 2, 32, 32, False, True, 30.0, 0.2, np.float32, np.int64),
    ([50, 3], [80, 60], 4, 4, 16, 16, True, False, 5.0, None, np.float16, np.int32),
    ([20, 11, 7], None, 4, 2, 16, 16, False, False, 0.0, 0.0, np.float32, np.int64),
]


def varlen_case(case, seed):
    lq, lk, hq, hkv, d, dv, causal, use_nonpad, softcap, scale, dtype, idx = case
    lk = lq if lk is None else lk
    rng = np.random.default_rng(seed)
    cu_q, cu_kv = offsets(lq), offsets(lk)
    q = rng.standard_normal((cu_q[-1], hq, d)).astype(dtype)
    k = rng.standard_normal((cu_kv[-1], hkv, d)).astype(dtype)
    v = rng.standard_normal((cu_kv[-1], hkv, dv)).astype(dtype)
    nonpad = np.array([rng.integers(0, n + 1) for n in lk], idx) if use_nonpad else None
    return q, k, v, cu_q.astype(idx), cu_kv.astype(idx), nonpad, causal, scale, softcap


def run_varlen(q, k, v, cu_q, cu_kv, nonpad, causal, scale, softcap):
    attrs = {"is_causal": int(causal)}
    if scale is not None:
        attrs["scale"] = float(scale)
    if softcap:
        attrs["softcap"] = float(softcap)
    ins = [("q", q), ("k", k), ("v", v), ("cu_q", cu_q), ("cu_kv", cu_kv)]
    if nonpad is not None:
        ins.append(("nonpad", nonpad))
    out_shape = (q.shape[0], q.shape[1], v.shape[2])
    return run_dovra(model("VarlenAttention", DOVRA, ins, out_shape, ELEM[q.dtype], **attrs), feed_of(ins))


@pytest.mark.parametrize("case", VARLEN_CASES, ids=[f"case{i}" for i in range(len(VARLEN_CASES))])
def test_varlen_against_numpy_onnxruntime_and_padded_attention(case):
    args = varlen_case(case, seed=len(case[0]) * 7 + case[2])
    q, k, v, cu_q, cu_kv, nonpad, causal, scale, softcap = args
    ours = run_varlen(*args).astype(np.float32)
    tol = 2e-2 if q.dtype == np.float16 else 2e-5
    np.testing.assert_allclose(ours, reference(*args), rtol=tol, atol=tol)
    if q.dtype != np.float32 or scale == 0.0:
        return  # Attention refuses a 0 scale
    theirs = ort_attention_per_sequence(*args)
    rows = ~np.isnan(theirs[:, 0, 0])
    np.testing.assert_allclose(ours[rows], theirs[rows], rtol=tol, atol=tol)
    if q.shape[0] == 0:
        return
    padded, _ = padded_attention(*args)
    seen = np.abs(reference(*args)).sum(axis=(1, 2)) > 0
    np.testing.assert_allclose(ours[seen], padded[seen], rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("rank", [2, 3])
def test_packed_varlen_matches_varlen_in_both_layouts(rank):
    q, k, v, cu_q, cu_kv, _, _, _, _ = varlen_case(
        ([3, 10, 1, 6], [4, 10, 2, 6], 4, 2, 16, 8, True, False, 0.0, None, np.float32, np.int32), seed=5)
    expected = run_varlen(q, k, v, cu_q, cu_kv, None, True, 0.3, 2.5)
    shape = (lambda a: a.reshape(a.shape[0], -1)) if rank == 2 else (lambda a: a)
    ins = [("q", shape(q)), ("k", shape(k)), ("v", shape(v)), ("cu_q", cu_q), ("cu_kv", cu_kv)]
    out_shape = shape(expected).shape
    ours = run_dovra(model("PackedVarlenAttention", DOVRA, ins, out_shape, num_heads=4, kv_num_heads=2,
                           is_causal=1, scale=0.3, softcap=2.5), feed_of(ins))
    assert ours.shape == out_shape
    np.testing.assert_array_equal(ours, shape(expected))


@pytest.mark.parametrize("lengths,heads,dh,dv,scale", [
    ([4, 6], 4, 16, 8, None),
    ([1, 30, 0, 12, 7], 2, 8, 8, 0.5),
    ([64], 4, 16, 16, -1.0),
])
def test_packed_multi_head_attention_against_onnxruntime_padded(lengths, heads, dh, dv, scale):
    rng = np.random.default_rng(sum(lengths))
    cu = offsets(lengths).astype(np.int32)
    t, b, s = int(cu[-1]), len(lengths), max(lengths)
    q = rng.standard_normal((t, heads * dh)).astype(np.float32)
    k = rng.standard_normal((t, heads * dh)).astype(np.float32)
    v = rng.standard_normal((t, heads * dv)).astype(np.float32)
    token_offset = np.zeros((b, s), np.int32)
    attrs = {"num_heads": heads} | ({} if scale is None else {"scale": scale})
    ins = [("q", q), ("k", k), ("v", v), ("bias", None), ("token_offset", token_offset), ("cu", cu)]
    ours = run_dovra(model("PackedMultiHeadAttention", MS, ins, (t, heads * dv), **attrs), feed_of(ins))
    # onnxruntime has no CPU kernel for the packed operator: its MultiHeadAttention
    # over the padded batch, keys past each length masked.
    pad = lambda a: np.stack([np.pad(a[cu[i]:cu[i + 1]], ((0, s - lengths[i]), (0, 0))) for i in range(b)])
    mask = (np.arange(s)[None, :] < np.array(lengths)[:, None]).astype(np.int32)
    mha_attrs = {"num_heads": heads} | ({"scale": scale} if scale is not None and scale > 0 else {})
    mins = [("q", pad(q)), ("k", pad(k)), ("v", pad(v)), ("bias", None), ("mask", mask)]
    m = model("MultiHeadAttention", MS, mins, None, **mha_attrs)
    theirs = ort.InferenceSession(m, providers=["CPUExecutionProvider"]).run(None, feed_of(mins))[0]
    for i in range(b):
        np.testing.assert_allclose(ours[cu[i]:cu[i + 1]], theirs[i, :lengths[i]], rtol=2e-5, atol=2e-5)


def qkv(rng, t, h, d, dtype=np.float32):
    return rng.standard_normal((t, h, d)).astype(dtype)


def refusal_cases():
    rng = np.random.default_rng(0)
    q, k, v = qkv(rng, 5, 4, 8), qkv(rng, 5, 2, 8), qkv(rng, 5, 2, 8)
    cu, out = np.array([0, 2, 5], np.int32), (5, 4, 8)
    base = [("q", q), ("k", k), ("v", v), ("cu_q", cu), ("cu_kv", cu)]
    swap = lambda i, a: base[:i] + [(base[i][0], a)] + base[i + 1:]
    va = "VarlenAttention: "
    cases = [
        ("VarlenAttention", DOVRA, base, out, {"scale": -1.0}, va + "node 'attn': scale must be finite and non-negative, got -1"),
        ("VarlenAttention", DOVRA, base, out, {"scale": float("nan")}, va + "node 'attn': scale must be finite and non-negative, got nan"),
        ("VarlenAttention", DOVRA, base, out, {"softcap": -1.0}, va + "softcap must be non-negative"),
        ("VarlenAttention", DOVRA, base[:4], out, {}, va + "expected 5 or 6 inputs and 1 output, got 4 inputs and 1 outputs"),
        ("VarlenAttention", DOVRA, swap(1, k.astype(np.float16)), out, {}, va + "Q, K, and V must use the same floating dtype"),
        ("VarlenAttention", DOVRA, swap(0, q.astype(np.float64)), out, {}, va + "input 0 must be Float32, Float16, or BFloat16, got Float64"),
        ("VarlenAttention", DOVRA, swap(2, v.reshape(5, 16)), out, {"unshaped": True}, va + "input 2 must be rank 3 [tokens,heads,dim], got rank 2"),
        ("VarlenAttention", DOVRA, swap(3, cu.astype(np.float32)), out, {}, va + "input 3 must be Int32 or Int64, got Float32"),
        ("VarlenAttention", DOVRA, swap(4, cu.reshape(1, 3)), out, {}, va + "input 4 must be rank 1"),
        ("VarlenAttention", DOVRA, swap(3, np.array([0, 4, 9], np.int32)), out, {},
         va + "cu_seqlens_q last offset must equal packed token count 5, got Some(9)"),
        ("VarlenAttention", DOVRA, swap(4, np.array([0, 6, 5], np.int64)), out, {},
         va + "cu_seqlens_kv must be non-decreasing: cu_seqlens_kv[2] = 5 is below cu_seqlens_kv[1] = 6"),
        ("VarlenAttention", DOVRA, swap(3, np.array([2, 2, 5], np.int32)), out, {}, va + "cu_seqlens_q[0] must be 0, got 2"),
        ("VarlenAttention", DOVRA, swap(3, np.array([0, -1, 5], np.int32)), out, {}, va + "cu_seqlens_q[1] must be non-negative"),
        ("VarlenAttention", DOVRA, swap(3, np.array([5], np.int32)), out, {}, va + "cu_seqlens_q must contain at least [0, total]"),
        ("VarlenAttention", DOVRA, swap(3, np.array([0, 5], np.int32)), out, {},
         va + "cu_seqlens_q and cu_seqlens_kv lengths differ: 2 vs 3"),
        ("VarlenAttention", DOVRA, base + [("nonpad", np.array([3, 1], np.int64))], out, {},
         va + "nonpad_kv_seqlen[0]=3 exceeds packed KV span 2"),
        ("VarlenAttention", DOVRA, base + [("nonpad", np.array([1, -1], np.int64))], out, {},
         va + "nonpad_kv_seqlen[1] must be non-negative, got -1"),
        ("VarlenAttention", DOVRA, base + [("nonpad", np.array([1], np.int64))], out, {},
         va + "nonpad_kv_seqlen length 1 must equal batch 2"),
        ("VarlenAttention", DOVRA, swap(1, qkv(rng, 5, 3, 8)) [:2] + [("v", qkv(rng, 5, 3, 8))] + base[3:], out, {},
         va + "query heads 4 must be a positive multiple of KV heads 3"),
    ]
    flat = [("q", q.reshape(5, 32)), ("k", k.reshape(5, 16)), ("v", v.reshape(5, 16)), ("cu_q", cu), ("cu_kv", cu)]
    pv, pva = "PackedVarlenAttention: ", "pkg.dovra::PackedVarlenAttention: "
    cases += [
        ("PackedVarlenAttention", DOVRA, flat, (5, 32), {}, pv + "missing required int attribute 'num_heads'"),
        ("PackedVarlenAttention", DOVRA, flat[:3] + [("cu_q", cu.astype(np.int64)), flat[4]], (5, 32), {"num_heads": 4},
         pv + "cu_seqlens input 3 must be Int32, got Int64"),
        ("PackedVarlenAttention", DOVRA, [("q", q.reshape(5, 4, 2, 4))] + flat[1:], (5, 32), {"num_heads": 4},
         pv + "input 0 must be rank 2 or 3"),
        ("PackedVarlenAttention", DOVRA, flat, (5, 32), {"num_heads": 0}, pva + "num_heads must be positive, got 0"),
        ("PackedVarlenAttention", DOVRA, flat, (5, 32), {"num_heads": 4, "kv_num_heads": 3},
         pva + "num_heads 4 must be a positive multiple of kv_num_heads 3"),
        ("PackedVarlenAttention", DOVRA, flat, (5, 32), {"num_heads": 4, "kv_num_heads": 1},
         pva + "query head_size 8 != key head_size 16"),
        ("PackedVarlenAttention", DOVRA, flat[:1] + [("k", k.reshape(5, 16)[:, :15].copy())] + flat[2:], (5, 32),
         {"num_heads": 4, "kv_num_heads": 2}, pva + "key rank-2 hidden size 15 is not divisible by head count 2"),
        ("PackedVarlenAttention", DOVRA, flat[:3] + [("cu_q", np.array([0, 1, 4], np.int32)), flat[4]], (5, 32),
         {"num_heads": 4, "kv_num_heads": 2}, va + "cu_seqlens_q last offset must equal packed token count 5, got Some(4)"),
    ]
    tq = np.random.default_rng(1).standard_normal((10, 64)).astype(np.float32)
    tv = tq[:, :32].copy()
    pm, pma = "PackedMultiHeadAttention: ", "com.microsoft::PackedMultiHeadAttention: "
    offs, cu3 = np.zeros((2, 8), np.int32), np.array([0, 4, 10], np.int32)
    pmha = [("q", tq), ("k", tq), ("v", tv), ("bias", None), ("offs", offs), ("cu", cu3)]
    cases += [
        ("PackedMultiHeadAttention", MS, pmha[:3] + [("bias", np.zeros(160, np.float32))] + pmha[4:], (10, 32),
         {"num_heads": 4}, pm + "input 3 Q/K/V bias is unsupported"),
        ("PackedMultiHeadAttention", MS, pmha + [("ab", np.zeros((1, 4, 10, 10), np.float32))], (10, 32),
         {"num_heads": 4}, pm + "input 6 attention_bias is unsupported"),
        ("PackedMultiHeadAttention", MS, pmha, (10, 32), {"num_heads": 3},
         pm + "query hidden dimension 64 must be positive and divisible by num_heads 3"),
        ("PackedMultiHeadAttention", MS, pmha, (10, 32), {"num_heads": 4, "scale": float("inf")}, pma + "scale must be finite"),
        ("PackedMultiHeadAttention", MS, pmha, (10, 32), {}, pm + "missing required int attribute 'num_heads'"),
        ("PackedMultiHeadAttention", MS, [("q", tq.reshape(10, 4, 16))] + pmha[1:], (10, 32), {"num_heads": 4},
         pm + "input 0 must be rank 2 [tokens,hidden]"),
        ("PackedMultiHeadAttention", MS, pmha[:5] + [("cu", np.array([0, 4, 6, 10], np.int32))], (10, 32),
         {"num_heads": 4}, pm + "cumulative_sequence_length length 4 must equal token_offset batch 2 + 1"),
        ("PackedMultiHeadAttention", MS, pmha[:4] + [("offs", np.zeros((2, 4), np.int32))] + pmha[5:], (10, 32),
         {"num_heads": 4}, pma + "token_offset covers 8 padded positions, fewer than 10 packed tokens"),
        ("PackedMultiHeadAttention", MS, pmha[:5] + [("cu", np.array([0, 4, 12], np.int32))], (10, 32),
         {"num_heads": 4}, va + "cumulative_sequence_length last offset must equal packed token count 10, got Some(12)"),
    ]
    return cases


REFUSALS = refusal_cases()


@pytest.mark.parametrize("case", REFUSALS, ids=[f"{c[0]}-{i}" for i, c in enumerate(REFUSALS)])
def test_every_refusal_reaches_the_caller(case):
    op, domain, inputs, out_shape, attrs, text = case
    m = model(op, domain, inputs, out_shape, **attrs)
    with pytest.raises(Exception) as caught:
        dovra.InferenceSession(m).run(None, feed_of(inputs))
    assert text in str(caught.value)
    assert "attn" in str(caught.value)  # the node is named


def test_results_are_bit_identical_across_thread_counts():
    script = (
        "import sys, numpy as np; sys.path[:0] = [sys.argv[1]]; import test_varlen_attention as t;"
        "args = t.varlen_case(t.VARLEN_CASES[5], seed=3);"
        "sys.stdout.buffer.write(t.run_varlen(*args).tobytes())")
    results = []
    for threads in ("1", "8"):
        env = dict(os.environ, TALVO_CPU_TASK_THREADS=threads)
        done = subprocess.run([sys.executable, "-c", script, os.path.dirname(__file__)], env=env,
                              capture_output=True, check=True)
        results.append(done.stdout)
    assert len(results[0]) > 0 and results[0] == results[1]
