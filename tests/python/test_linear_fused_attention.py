"""LinearAttention (both domains) against onnxruntime and a numpy recurrence, and
FusedAttention (com.microsoft) against numpy softmax(Q·Kᵀ·scale + mask)·V.

One-node models on random inputs, as tables: every update rule with per-head and
per-key decay, per-head and shared beta, grouped and inverse-grouped heads, a
carried state, and a sequence split over two calls; FusedAttention with and
without `k_transposed` and a mask, broadcast batch dims and half precision.
"""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

import dovra

MS = "com.microsoft"
ELEM = {np.dtype(np.float32): TensorProto.FLOAT, np.dtype(np.float16): TensorProto.FLOAT16}


def one_node(op, domain, inputs, outputs, **attrs):
    names = [name if value is not None else "" for name, value in inputs]
    node = helper.make_node(op, names, outputs, domain=domain, **attrs)
    out_elem = ELEM[inputs[0][1].dtype]
    graph = helper.make_graph(
        [node], "g",
        [helper.make_tensor_value_info(n, ELEM[v.dtype], v.shape) for n, v in inputs if v is not None],
        [helper.make_tensor_value_info(o, out_elem, None) for o in outputs])
    opsets = [helper.make_opsetid("", 26 if domain == "" else 17), helper.make_opsetid(MS, 1)]
    model = helper.make_model(graph, opset_imports=opsets)
    model.ir_version = 10
    return model.SerializeToString()


def feed_of(inputs):
    return {n: v for n, v in inputs if v is not None}


def ours(model, feed):
    return dovra.InferenceSession(model).run(None, feed)


def theirs(model, feed):
    return ort.InferenceSession(model, providers=["CPUExecutionProvider"]).run(None, feed)


# ---- LinearAttention -----------------------------------------------------------------

RULES = ["linear", "gated", "delta", "gated_delta"]

LINEAR_CASES = [
    # rule, B, T, q heads, kv heads, k heads, d_k, d_v, per-key decay, per-head beta, past, scale
    ("linear", 2, 5, 2, 2, 2, 8, 8, False, True, False, None),
    ("gated", 2, 4, 4, 2, 2, 8, 4, False, True, True, None),
    ("gated", 1, 6, 2, 2, 1, 4, 8, True, True, False, None),
    ("delta", 2, 3, 2, 2, 2, 8, 8, False, True, True, 0.5),
    ("delta", 1, 4, 4, 4, 2, 4, 4, False, False, False, None),
    ("gated_delta", 2, 5, 4, 2, 2, 8, 8, True, True, True, None),
    ("gated_delta", 1, 3, 2, 4, 4, 8, 4, False, False, True, -0.75),
    ("gated_delta", 1, 7, 8, 2, 1, 16, 8, False, True, False, None),
]


def linear_inputs(rng, rule, b, t, hq, hkv, hk, dk, dv, per_key, per_head, past):
    q = (rng.standard_normal((b, t, hq * dk)) * 0.5).astype(np.float32)
    k = rng.standard_normal((b, t, hk * dk)).astype(np.float32)
    k /= np.sqrt(dk)
    v = rng.standard_normal((b, t, hkv * dv)).astype(np.float32)
    state = rng.standard_normal((b, hkv, dk, dv)).astype(np.float32) * 0.3 if past else None
    decay = beta = None
    if rule in ("gated", "gated_delta"):
        decay = -rng.uniform(0.0, 0.5, (b, t, hkv * dk if per_key else hkv)).astype(np.float32)
    if rule in ("delta", "gated_delta"):
        beta = rng.uniform(0.1, 0.9, (b, t, hkv if per_head else 1)).astype(np.float32)
    return [("q", q), ("k", k), ("v", v), ("past", state), ("decay", decay), ("beta", beta)]


def numpy_linear(inputs, rule, hq, hkv, scale):
    q, k, v, state, decay, beta = (x for _, x in inputs)
    b, t, _ = q.shape
    dk = q.shape[2] // hq
    hk = k.shape[2] // dk
    dv = v.shape[2] // hkv
    s = np.zeros((b, hkv, dk, dv), np.float64) if state is None else state.astype(np.float64)
    out = np.zeros((b, t, max(hq, hkv) * dv))
    scale = 1 / np.sqrt(dk) if scale is None else scale
    for bi in range(b):
        for c in range(hkv):
            kh = c // (hkv // hk)
            for ti in range(t):
                kk = k[bi, ti, kh * dk:(kh + 1) * dk].astype(np.float64)
                vv = v[bi, ti, c * dv:(c + 1) * dv].astype(np.float64)
                if decay is not None:
                    d = decay[bi, ti]
                    f = np.exp(d[c * dk:(c + 1) * dk])[:, None] if d.size == hkv * dk else np.exp(d[c])
                    s[bi, c] *= f
                if beta is not None:
                    be = beta[bi, ti, c if beta.shape[2] == hkv else 0]
                    s[bi, c] += np.outer(kk, (vv - kk @ s[bi, c]) * be)
                else:
                    s[bi, c] += np.outer(kk, vv)
                heads = [(h, h) for h in range(c * (hq // hkv), (c + 1) * (hq // hkv))] if hq >= hkv \
                    else [(c, c * hq // hkv)]
                for h, qh in heads:
                    qq = q[bi, ti, qh * dk:(qh + 1) * dk].astype(np.float64)
                    out[bi, ti, h * dv:(h + 1) * dv] = (qq @ s[bi, c]) * scale
    return out, s


def linear_model(domain, inputs, rule, hq, hkv, scale):
    attrs = dict(q_num_heads=hq, kv_num_heads=hkv, update_rule=rule)
    if scale is not None:
        attrs["scale"] = scale
    # Inputs the rule does not read stay in the list as empty names; the list
    # stops after the last one given.
    last = max(i for i, (_, x) in enumerate(inputs) if x is not None)
    return one_node("LinearAttention", domain, inputs[:last + 1], ["out", "state"], **attrs)


@pytest.mark.parametrize("case", LINEAR_CASES, ids=lambda c: f"{c[0]}-{c[3]}q{c[4]}kv{c[5]}k")
def test_linear_attention_against_onnxruntime(case):
    rule, b, t, hq, hkv, hk, dk, dv, per_key, per_head, past, scale = case
    rng = np.random.default_rng(hash(case) & 0xFFFF)
    inputs = linear_inputs(rng, rule, b, t, hq, hkv, hk, dk, dv, per_key, per_head, past)
    model = linear_model(MS, inputs, rule, hq, hkv, scale)
    got = ours(model, feed_of(inputs))
    want = theirs(model, feed_of(inputs))
    for a, w in zip(got, want):
        np.testing.assert_allclose(a, w, rtol=1e-4, atol=1e-5)
    ref_out, ref_state = numpy_linear(inputs, rule, hq, hkv, scale)
    np.testing.assert_allclose(got[0], ref_out, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(got[1], ref_state, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("rule", RULES)
def test_linear_attention_default_domain_and_split_sequence(rule):
    rng = np.random.default_rng(7)
    inputs = linear_inputs(rng, rule, 2, 6, 4, 2, 2, 8, 8, True, True, True)
    whole = ours(linear_model("", inputs, rule, 4, 2, None), feed_of(inputs))
    np.testing.assert_allclose(whole[0], numpy_linear(inputs, rule, 4, 2, None)[0], rtol=1e-4, atol=1e-5)

    def part(lo, hi, state):
        return [(n, None if x is None else (state if n == "past" else x[:, lo:hi])) for n, x in inputs]

    first = ours(linear_model("", part(0, 4, inputs[3][1]), rule, 4, 2, None), feed_of(part(0, 4, inputs[3][1])))
    second_in = part(4, 6, first[1])
    second = ours(linear_model("", second_in, rule, 4, 2, None), feed_of(second_in))
    np.testing.assert_array_equal(np.concatenate([first[0], second[0]], axis=1), whole[0])
    np.testing.assert_array_equal(second[1], whole[1])


def test_linear_attention_float16_and_refusals():
    rng = np.random.default_rng(3)
    inputs = linear_inputs(rng, "gated_delta", 1, 4, 2, 2, 2, 8, 8, False, True, False)
    half = [(n, None if x is None else x.astype(np.float16)) for n, x in inputs]
    model = linear_model(MS, half, "gated_delta", 2, 2, None)
    got = ours(model, feed_of(half))
    want = theirs(model, feed_of(half))
    assert got[0].dtype == np.float16
    for a, w in zip(got, want):
        np.testing.assert_allclose(a.astype(np.float32), w.astype(np.float32), rtol=2e-2, atol=2e-3)

    q, k, v = (x for _, x in inputs[:3])
    # The absent rule is gated_delta, which needs decay and beta.
    node_model = one_node("LinearAttention", MS, [("q", q), ("k", k), ("v", v)], ["out"], q_num_heads=2,
                          kv_num_heads=2)
    with pytest.raises(Exception, match="decay input is required for update_rule=gated/gated_delta"):
        ours(node_model, {"q": q, "k": k, "v": v})
    with pytest.raises(Exception, match="update_rule must be one of linear, gated, delta, gated_delta"):
        dovra.InferenceSession(one_node("LinearAttention", MS, [("q", q), ("k", k), ("v", v)], ["out"],
                                        q_num_heads=2, kv_num_heads=2, update_rule="sum"))
    bad_past = np.zeros((1, 2, 8, 4), np.float32)
    model = one_node("LinearAttention", MS, [("q", q), ("k", k), ("v", v), ("past", bad_past)], ["out"],
                     q_num_heads=2, kv_num_heads=2, update_rule="linear")
    with pytest.raises(Exception, match=r"past_state must be \[B=1, H_kv=2, d_k=8, d_v=8\], got \[1, 2, 8, 4\]"):
        ours(model, {"q": q, "k": k, "v": v, "past": bad_past})


# ---- FusedAttention ------------------------------------------------------------------

def numpy_fused(q, k, v, mask, scale, k_transposed):
    q64, k64, v64 = (x.astype(np.float64) for x in (q, k, v))
    kt = k64 if k_transposed else np.swapaxes(k64, -1, -2)
    s = (q64 @ kt) * scale
    if mask is not None:
        s = s + mask
    s = np.exp(s - s.max(axis=-1, keepdims=True))
    return (s / s.sum(axis=-1, keepdims=True)) @ v64


FUSED_CASES = [
    # Q shape, K shape (untransposed), V shape, mask shape or None, k_transposed, dtype
    ((2, 4, 8, 16), (2, 4, 8, 16), (2, 4, 8, 16), None, 0, np.float32),
    ((2, 4, 8, 16), (2, 4, 6, 16), (2, 4, 6, 12), (8, 6), 0, np.float32),
    ((2, 4, 8, 16), (1, 4, 8, 16), (1, 4, 8, 16), (2, 1, 8, 8), 1, np.float32),
    ((3, 5, 16), (3, 7, 16), (3, 7, 8), (1,), 1, np.float32),
    ((5, 16), (7, 16), (7, 8), (5, 7), 0, np.float32),
    ((1, 2, 4, 16), (1, 2, 6, 16), (1, 2, 6, 16), (1, 2, 4, 6), 1, np.float16),
    ((1, 2, 4, 16), (1, 2, 6, 16), (1, 2, 6, 16), None, 0, np.float16),
]


@pytest.mark.parametrize("case", FUSED_CASES, ids=lambda c: f"{c[0]}-kt{c[4]}-{np.dtype(c[5]).name}")
def test_fused_attention_against_numpy(case):
    qs, ks, vs, ms, kt, dtype = case
    rng = np.random.default_rng(len(qs) * 31 + kt)
    q, k, v = (rng.standard_normal(s).astype(dtype) for s in (qs, ks, vs))
    mask = None if ms is None else (rng.standard_normal(ms) * 2).astype(dtype)
    k_in = np.ascontiguousarray(np.swapaxes(k, -1, -2)) if kt else k
    inputs = [("q", q), ("k", k_in), ("v", v)] + ([("mask", mask)] if mask is not None else [])
    scale = 1 / np.sqrt(qs[-1])
    model = one_node("FusedAttention", MS, inputs, ["out"], scale=float(scale), k_transposed=kt)
    got = ours(model, feed_of(inputs))[0]
    want = numpy_fused(q, k, v, None if mask is None else mask.astype(np.float64), np.float32(scale), False)
    tol = 2e-2 if dtype == np.float16 else 1e-5
    assert got.dtype == dtype and got.shape == want.shape
    np.testing.assert_allclose(got.astype(np.float64), want, rtol=tol, atol=tol)


@pytest.mark.parametrize("kt", [0, 1])
def test_fused_attention_head_by_head_matches_the_whole_batch_path(kt):
    # Small heads run one whole head per thread; a V with an extra leading
    # batch dim of 1 widens the batch and takes the product-by-product path.
    # Both must give the same bits.
    rng = np.random.default_rng(5 + kt)
    q = rng.standard_normal((2, 6, 33, 16)).astype(np.float32)
    k = rng.standard_normal((2, 6, 40, 16)).astype(np.float32)
    v = rng.standard_normal((2, 6, 40, 24)).astype(np.float32)
    mask = (rng.standard_normal((2, 1, 33, 40)) * 3).astype(np.float32)
    k_in = np.ascontiguousarray(np.swapaxes(k, -1, -2)) if kt else k
    outs = []
    for v_in in (v, v[None]):
        inputs = [("q", q), ("k", k_in), ("v", v_in), ("mask", mask)]
        model = one_node("FusedAttention", MS, inputs, ["out"], scale=0.25, k_transposed=kt)
        outs.append(ours(model, feed_of(inputs))[0])
    assert outs[1].shape == (1,) + outs[0].shape
    np.testing.assert_array_equal(outs[0], outs[1][0])
    want = numpy_fused(q, k, v, mask.astype(np.float64), np.float32(0.25), False)
    np.testing.assert_allclose(outs[0], want, rtol=1e-5, atol=1e-5)


def test_fused_attention_refusals():
    q = np.ones((2, 4, 8), np.float32)
    ins = [("q", q), ("k", q), ("v", q)]
    with pytest.raises(Exception, match="FusedAttention: missing f32 `scale` attribute"):
        dovra.InferenceSession(one_node("FusedAttention", MS, ins, ["out"]))
    with pytest.raises(Exception, match="FusedAttention: missing f32 `scale` attribute"):
        dovra.InferenceSession(one_node("FusedAttention", MS, ins, ["out"], scale=2))
    # k_transposed with K not transposed: the product's inner dims disagree
    # (the model's shapes already say so when it loads).
    k = np.ones((2, 6, 8), np.float32)
    model = one_node("FusedAttention", MS, [("q", q), ("k", k), ("v", k)], ["out"], scale=1.0, k_transposed=1)
    with pytest.raises(Exception, match="contraction mismatch: 8 vs 6"):
        ours(model, {"q": q, "k": k, "v": k})
