"""Attention (opsets 23 and 24), RotaryEmbedding (both domains), MultiHeadAttention
and Attention (com.microsoft) against onnxruntime on random inputs.

One-node models built with onnx.helper run through dovra.InferenceSession and
onnxruntime's CPU provider on the same inputs, as tables of cases: masks of every
form, causal and unidirectional rules with and without a past, present caches,
soft-capping, the score outputs, half precision. Then two blocks: an encoder
(attention, LayerNormalization, a Gelu MLP) and a decoder (RotaryEmbedding and
Attention 24 with a KV cache) stepped several times, feeding present back as past.
"""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper
from onnx.reference import ReferenceEvaluator

import dovra

MS = "com.microsoft"
F32, F16 = TensorProto.FLOAT, TensorProto.FLOAT16
ELEM = {np.dtype(np.float32): F32, np.dtype(np.float16): F16, np.dtype(np.int64): TensorProto.INT64,
        np.dtype(np.int32): TensorProto.INT32, np.dtype(np.bool_): TensorProto.BOOL}


def one_node(op, domain, inputs, outputs, opset=17, out_elem=F32, **attrs):
    """A model of one node; `inputs` is a list of (name, array or None), None leaving the slot empty."""
    names = [name if value is not None else "" for name, value in inputs]
    node = helper.make_node(op, names, outputs, domain=domain, **attrs)
    graph = helper.make_graph(
        [node], "g",
        [helper.make_tensor_value_info(name, ELEM[value.dtype], value.shape) for name, value in inputs
         if value is not None],
        [helper.make_tensor_value_info(o, out_elem, None) for o in outputs])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset), helper.make_opsetid(MS, 1)])
    model.ir_version = 10
    return model.SerializeToString()


def feed_of(inputs):
    return {name: value for name, value in inputs if value is not None}


def run_both(model, feed):
    ours = dovra.InferenceSession(model).run(None, feed)
    theirs = ort.InferenceSession(model, providers=["CPUExecutionProvider"]).run(None, feed)
    return ours, theirs


def assert_close(ours, theirs, tol=2e-5):
    assert len(ours) == len(theirs)
    for i, (a, b) in enumerate(zip(ours, theirs)):
        assert a.shape == b.shape and a.dtype == b.dtype, (i, a.shape, b.shape, a.dtype, b.dtype)
        np.testing.assert_allclose(a.astype(np.float32), b.astype(np.float32), rtol=tol, atol=tol,
                                   err_msg=f"output {i}")


def rnd(rng, *shape, dtype=np.float32):
    return rng.standard_normal(shape).astype(dtype)


# ---- RotaryEmbedding ---------------------------------------------------------------

def rotary_caches(rows, half, dtype=np.float32):
    angles = np.arange(rows)[:, None] / (10000.0 ** (np.arange(half) * 2.0 / (2 * half)))
    return np.cos(angles).astype(dtype), np.sin(angles).astype(dtype)


ROTARY_CASES = [
    # domain, X shape, num_heads, rotary_embedding_dim, interleaved, position ids, dtype
    ("", (2, 5, 32), 2, 0, 0, True, np.float32),
    ("", (2, 5, 32), 2, 0, 1, False, np.float32),
    ("", (2, 5, 32), 4, 4, 0, True, np.float32),
    ("", (1, 3, 6, 16), 0, 8, 1, True, np.float32),
    ("", (1, 3, 6, 16), 0, 0, 0, False, np.float16),
    (MS, (2, 5, 32), 2, 0, 0, True, np.float32),
    (MS, (2, 5, 32), 2, 0, 1, True, np.float32),
    (MS, (2, 5, 48), 3, 8, 1, True, np.float32),
    (MS, (1, 4, 7, 16), 0, 0, 0, True, np.float32),
    (MS, (1, 4, 7, 16), 4, 6, 1, True, np.float16),
]


@pytest.mark.parametrize("domain,shape,heads,rdim,interleaved,with_ids,dtype", ROTARY_CASES)
def test_rotary_embedding_matches_onnxruntime(domain, shape, heads, rdim, interleaved, with_ids, dtype):
    rng = np.random.default_rng(len(shape) * 7 + heads + rdim + interleaved)
    x = rnd(rng, *shape, dtype=dtype)
    batch, seq = shape[0], shape[-2] if len(shape) == 4 else shape[1]
    head = shape[-1] if len(shape) == 4 else shape[2] // heads
    half = (rdim or head) // 2
    attrs = {"interleaved": interleaved}
    if heads:
        attrs["num_heads"] = heads
    if rdim:
        attrs["rotary_embedding_dim"] = rdim
    if with_ids:
        cos, sin = rotary_caches(seq + 9, half, dtype)
        ids = rng.integers(0, seq + 9, size=(batch, seq)).astype(np.int64)
    else:
        table_cos, table_sin = rotary_caches(seq, half, dtype)
        cos = np.broadcast_to(table_cos, (batch, seq, half)).copy()
        sin = np.broadcast_to(table_sin, (batch, seq, half)).copy()
        ids = None
    if domain == MS:
        inputs = [("X", x), ("position_ids", ids), ("cos", cos), ("sin", sin)]
    else:
        inputs = [("X", x), ("cos", cos), ("sin", sin), ("position_ids", ids)]
    model = one_node("RotaryEmbedding", domain, inputs, ["Y"], 23, out_elem=ELEM[np.dtype(dtype)], **attrs)
    ours, theirs = run_both(model, feed_of(inputs))
    assert_close(ours, theirs, 2e-3 if dtype == np.float16 else 1e-6)


# ---- Attention, opsets 23 and 24 -----------------------------------------------------

def reference(model, feed):
    return ReferenceEvaluator(model).run(None, feed)


ATTENTION_CASES = [
    # opset, 3-D, Hq, Hkv, Sq, Skv, past, mask ("bool"/"float"/"short"/None), attrs, outputs
    (23, False, 4, 4, 5, 5, 0, None, {"is_causal": 1}, 1),
    (23, True, 4, 2, 3, 6, 0, "bool", {}, 1),
    (24, False, 6, 2, 4, 4, 3, "float", {"is_causal": 1}, 3),
    (24, True, 4, 1, 1, 1, 7, "bool", {"is_causal": 1}, 3),
    (24, False, 2, 2, 4, 6, 0, "short", {"softcap": 2.5, "qk_matmul_output_mode": 1}, 4),
    (24, False, 2, 2, 4, 6, 2, "float", {"softcap": 2.5, "qk_matmul_output_mode": 2, "scale": 0.3}, 4),
    (24, True, 4, 2, 3, 5, 1, "bool", {"is_causal": 1, "qk_matmul_output_mode": 3}, 4),
    (24, False, 2, 1, 3, 4, 0, None, {"qk_matmul_output_mode": 0, "softcap": 1.5}, 4),
]


@pytest.mark.parametrize("opset,three_d,hq,hkv,sq,skv,past,mask,attrs,n_out", ATTENTION_CASES)
def test_attention_matches_onnxruntime(opset, three_d, hq, hkv, sq, skv, past, mask, attrs, n_out):
    rng = np.random.default_rng(opset + hq * 3 + sq * 5 + skv + past)
    batch, d = 2, 8
    if three_d:
        q, k, v = rnd(rng, batch, sq, hq * d), rnd(rng, batch, skv, hkv * d), rnd(rng, batch, skv, hkv * d)
        attrs = {**attrs, "q_num_heads": hq, "kv_num_heads": hkv}
    else:
        q, k, v = rnd(rng, batch, hq, sq, d), rnd(rng, batch, hkv, skv, d), rnd(rng, batch, hkv, skv, d)
    t = past + skv
    m = None
    if mask == "bool":
        m = rng.random((batch, 1, sq, t)) > 0.3
        m[..., 0] = True
    elif mask == "float":
        m = rnd(rng, sq, t)
    elif mask == "short":
        m = rnd(rng, batch, hq, sq, t - 2)
    pk = rnd(rng, batch, hkv, past, d) if past else None
    pv = rnd(rng, batch, hkv, past, d) if past else None
    inputs = [("Q", q), ("K", k), ("V", v), ("attn_mask", m), ("past_key", pk), ("past_value", pv)]
    outputs = ["Y", "present_key", "present_value", "qk"][:n_out]
    model = one_node("Attention", "", inputs, outputs, opset, **attrs)
    ours = dovra.InferenceSession(model).run(None, feed_of(inputs))
    # onnxruntime for the outputs it computes the same way; the onnx reference
    # evaluator for the captured scores.
    if mask == "short":  # onnxruntime refuses a mask shorter than the keys
        theirs = reference(model, feed_of(inputs))
    else:
        theirs = ort.InferenceSession(model, providers=["CPUExecutionProvider"]).run(None, feed_of(inputs))
    assert_close(ours[:min(n_out, 3)], theirs[:min(n_out, 3)], 1e-5)
    if n_out == 4:
        want = reference(model, feed_of(inputs))[3]
        if attrs.get("qk_matmul_output_mode", 0) == 0 and "softcap" in attrs:
            # The operator text puts mode 0 before soft-capping; the reference
            # evaluator returns the capped scores. Compare with the text.
            want = scores_before_softcap(q, k, pk, hq, hkv, attrs, three_d)
        np.testing.assert_allclose(ours[3], want, rtol=1e-5, atol=1e-5)


def scores_before_softcap(q, k, pk, hq, hkv, attrs, three_d):
    d = 8
    if three_d:
        q = q.reshape(q.shape[0], q.shape[1], hq, d).transpose(0, 2, 1, 3)
        k = k.reshape(k.shape[0], k.shape[1], hkv, d).transpose(0, 2, 1, 3)
    if pk is not None:
        k = np.concatenate([pk, k], axis=2)
    k = np.repeat(k, hq // hkv, axis=1)
    scale = attrs.get("scale", 1.0 / np.sqrt(d))
    return (q @ k.transpose(0, 1, 3, 2)) * scale


def test_attention_external_cache_with_nonpad_lengths():
    rng = np.random.default_rng(5)
    q, k, v = rnd(rng, 3, 2, 2, 8), rnd(rng, 3, 2, 9, 8), rnd(rng, 3, 2, 9, 8)
    nonpad = np.array([9, 4, 0], np.int64)
    inputs = [("Q", q), ("K", k), ("V", v), ("m", None), ("pk", None), ("pv", None), ("nonpad", nonpad)]
    model = one_node("Attention", "", inputs, ["Y"], 24, is_causal=1)
    ours = dovra.InferenceSession(model).run(None, feed_of(inputs))
    np.testing.assert_allclose(ours[0], reference(model, feed_of(inputs))[0], rtol=1e-5, atol=1e-5)
    assert not ours[0][2].any()  # a batch without valid keys gives zeros


def test_attention_refuses_a_mask_of_a_wrong_shape_naming_the_node():
    rng = np.random.default_rng(6)
    q, k = rnd(rng, 1, 2, 3, 4), rnd(rng, 1, 2, 5, 4)
    inputs = [("Q", q), ("K", k), ("V", k), ("attn_mask", rnd(rng, 4, 5))]
    graph = helper.make_graph(
        [helper.make_node("Attention", ["Q", "K", "V", "attn_mask"], ["Y"], name="enc_attn")], "g",
        [helper.make_tensor_value_info(n, F32, None) for n, _ in inputs], [helper.make_tensor_value_info("Y", F32, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 24)])
    model.ir_version = 10
    with pytest.raises(Exception, match="enc_attn.*attn_mask shape \\[4, 5\\] does not broadcast"):
        dovra.InferenceSession(model.SerializeToString()).run(None, feed_of(inputs))


# ---- MultiHeadAttention -------------------------------------------------------------

MHA_CASES = [
    # name, rank-4 K/V, bias, key_padding_mask form, attention_bias form, past, unidirectional, outputs
    ("plain", False, False, None, None, 0, 0, 1),
    ("bias", False, True, None, None, 0, 0, 1),
    ("rank4", True, True, None, None, 0, 0, 1),
    ("lengths", False, False, "lengths", None, 0, 0, 1),
    ("end_start", False, True, "end_only", None, 0, 0, 1),
    ("dense2d", False, False, "2d", "full", 0, 0, 1),
    ("dense3d", False, False, "3d", "broadcast", 0, 1, 1),
    ("past", False, True, None, None, 3, 1, 3),
    ("past_rank4", True, False, "2d", None, 2, 1, 3),
    ("decode", False, False, None, None, 4, 1, 3),
    ("masked_row", False, False, "lengths0", None, 0, 0, 1),
    ("qk", False, False, "2d", "full", 0, 1, 4),
]


@pytest.mark.parametrize("name,rank4,bias,kpm,ab,past,uni,n_out", MHA_CASES, ids=[c[0] for c in MHA_CASES])
def test_multi_head_attention_matches_onnxruntime(name, rank4, bias, kpm, ab, past, uni, n_out):
    rng = np.random.default_rng(sum(map(ord, name)))
    b, n, h = 2, 3, 8
    sq = 1 if name == "decode" else 4
    # A unidirectional node attends over its own keys: onnxruntime aligns the
    # causal rule differently when a longer key sequence comes without a past.
    skv = sq if past or uni else 5
    t = past + skv
    q = rnd(rng, b, sq, n * h)
    k = rnd(rng, b, n, skv, h) if rank4 else rnd(rng, b, skv, n * h)
    v = rnd(rng, b, n, skv, h) if rank4 else rnd(rng, b, skv, n * h)
    bias_v = rnd(rng, 3 * n * h) if bias else None
    mask = {None: None,
            "lengths": np.array([t - 2, t], np.int32),
            "lengths0": np.array([0, t], np.int32),
            "end_only": np.array([t - 1, t, 0, 0] + [0] * (b + 2), np.int32),
            "2d": (rng.random((b, t)) > 0.3).astype(np.int32),
            "3d": (rng.random((b, sq, t)) > 0.3).astype(np.int32)}[kpm]
    att_bias = {None: None, "full": rnd(rng, b, n, sq, t), "broadcast": rnd(rng, 1, 1, sq, t)}[ab]
    pk = rnd(rng, b, n, past, h) if past else None
    pv = rnd(rng, b, n, past, h) if past else None
    inputs = [("query", q), ("key", k), ("value", v), ("bias", bias_v), ("key_padding_mask", mask),
              ("attention_bias", att_bias), ("past_key", pk), ("past_value", pv)]
    while inputs[-1][1] is None:
        inputs.pop()
    outputs = ["output", "present_key", "present_value", "qk"][:n_out]
    model = one_node("MultiHeadAttention", MS, inputs, outputs, num_heads=n, unidirectional=uni)
    ours, theirs = run_both(model, feed_of(inputs))
    assert_close(ours, theirs, 1e-5)


def test_multi_head_attention_end_start_mask_is_the_key_range_it_describes():
    # (3B + 2) values: ends, then starts; the rest unused. The same keys as a
    # [B, T] mask.
    rng = np.random.default_rng(21)
    q, k, v = rnd(rng, 2, 3, 16), rnd(rng, 2, 6, 16), rnd(rng, 2, 6, 16)
    end_start = np.array([5, 6, 1, 3, 9, 9, 9, 9], np.int32)
    dense = np.zeros((2, 6), np.int32)
    dense[0, 1:5] = 1
    dense[1, 3:6] = 1
    results = []
    for mask in (end_start, dense):
        inputs = [("query", q), ("key", k), ("value", v), ("bias", None), ("key_padding_mask", mask)]
        model = one_node("MultiHeadAttention", MS, inputs, ["output"], num_heads=2)
        results.append(dovra.InferenceSession(model).run(None, feed_of(inputs))[0])
        if mask is dense:
            results.append(ort.InferenceSession(model, providers=["CPUExecutionProvider"]).run(None, feed_of(inputs))[0])
    np.testing.assert_array_equal(results[0], results[1])
    np.testing.assert_allclose(results[0], results[2], rtol=1e-5, atol=1e-5)


# ---- Attention (com.microsoft) -------------------------------------------------------

CONTRIB_CASES = [
    # name, qkv_hidden_sizes, mask_index form, past, attention_bias, unidirectional, present
    ("plain", None, None, 0, False, 0, True),
    ("asymmetric_v", [16, 16, 32], None, 0, False, 0, False),
    ("ends", None, "ends", 0, False, 0, True),
    ("ends_clamped", None, "ends_out", 0, False, 1, True),
    ("starts_ends", None, "starts_ends", 0, False, 0, True),
    ("ends_3b2", None, "3b2", 0, False, 0, True),
    ("dense2d", None, "2d", 0, True, 0, False),
    ("dense3d", None, "3d", 0, False, 1, True),
    ("b1", None, "b1", 0, False, 0, True),
    ("past", None, "2d", 3, False, 1, True),
    ("decode", None, None, 5, False, 1, True),
]


@pytest.mark.parametrize("name,sizes,mask,past,ab,uni,present", CONTRIB_CASES, ids=[c[0] for c in CONTRIB_CASES])
def test_contrib_attention_matches_onnxruntime(name, sizes, mask, past, ab, uni, present):
    rng = np.random.default_rng(sum(map(ord, name)) + 1)
    b, n, hidden = 2, 2, 12
    s = 1 if name == "decode" else 4
    qh, kh, vh = sizes or (16, 16, 16)
    t = past + s
    x = rnd(rng, b, s, hidden)
    w = (rnd(rng, hidden, qh + kh + vh) * 0.3).astype(np.float32)
    bias = rnd(rng, qh + kh + vh)
    m = {None: None,
         "ends": np.array([t - 1, 2], np.int32),
         "ends_out": np.array([0, t + 5], np.int32),
         "starts_ends": np.array([t, 3, 1, 0], np.int32),
         "3b2": np.array([t - 1, 2, 0, 0, 0, 0, 0, 0], np.int32),
         "2d": (rng.random((b, t)) > 0.3).astype(np.int32),
         "3d": (rng.random((b, s, t)) > 0.3).astype(np.int32),
         "b1": np.ones((b, 1), np.int32)}[mask]
    p = rnd(rng, 2, b, n, past, qh // n) if past else None
    att_bias = rnd(rng, 1, n, s, t) if ab else None
    inputs = [("input", x), ("weights", w), ("bias", bias), ("mask_index", m), ("past", p),
              ("attention_bias", att_bias)]
    while inputs[-1][1] is None:
        inputs.pop()
    attrs = {"num_heads": n, "unidirectional": uni}
    if sizes:
        attrs["qkv_hidden_sizes"] = sizes
    model = one_node("Attention", MS, inputs, ["output", "present"] if present else ["output"], **attrs)
    ours, theirs = run_both(model, feed_of(inputs))
    assert_close(ours, theirs, 2e-5)


# ---- Blocks over several steps ---------------------------------------------------------

def encoder_block(attention):
    """x -> attention (+ x) -> LayerNormalization -> Gelu MLP (+ residual)."""
    rng = np.random.default_rng(11)
    d, n = 32, 4
    init = {"ln_scale": np.ones(d, np.float32) + 0.1 * rnd(rng, d), "ln_bias": 0.1 * rnd(rng, d),
            "w1": 0.2 * rnd(rng, d, 64), "b1": 0.1 * rnd(rng, 64), "w2": 0.2 * rnd(rng, 64, d), "b2": 0.1 * rnd(rng, d)}
    nodes = []
    if attention == "mha":
        for nm in ("wq", "wk", "wv"):
            init[nm] = 0.2 * rnd(rng, d, d)
        nodes += [helper.make_node("MatMul", ["x", nm], [nm + "_out"]) for nm in ("wq", "wk", "wv")]
        nodes.append(helper.make_node("MultiHeadAttention", ["wq_out", "wk_out", "wv_out"], ["att"], domain=MS,
                                      num_heads=n))
    else:
        for nm in ("wq", "wk", "wv"):
            init[nm] = 0.2 * rnd(rng, d, d)
        nodes += [helper.make_node("MatMul", ["x", nm], [nm + "_out"]) for nm in ("wq", "wk", "wv")]
        nodes.append(helper.make_node("Attention", ["wq_out", "wk_out", "wv_out", "mask"], ["att"],
                                      q_num_heads=n, kv_num_heads=n))
    nodes += [
        helper.make_node("Add", ["att", "x"], ["res1"]),
        helper.make_node("LayerNormalization", ["res1", "ln_scale", "ln_bias"], ["ln"], axis=-1),
        helper.make_node("MatMul", ["ln", "w1"], ["h1"]),
        helper.make_node("Add", ["h1", "b1"], ["h1b"]),
        helper.make_node("Gelu", ["h1b"], ["g"]),
        helper.make_node("MatMul", ["g", "w2"], ["h2"]),
        helper.make_node("Add", ["h2", "b2"], ["h2b"]),
        helper.make_node("Add", ["h2b", "ln"], ["y"]),
    ]
    inputs = [helper.make_tensor_value_info("x", F32, [2, 7, d])]
    if attention != "mha":
        inputs.append(helper.make_tensor_value_info("mask", TensorProto.BOOL, [2, 1, 7, 7]))
    graph = helper.make_graph(nodes, "enc", inputs, [helper.make_tensor_value_info("y", F32, None)],
                              initializer=[helper.make_tensor(k, F32, v.shape, v.flatten()) for k, v in init.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 23), helper.make_opsetid(MS, 1)])
    model.ir_version = 10
    return model.SerializeToString()


@pytest.mark.parametrize("attention", ["mha", "attention23"])
def test_encoder_block_matches_onnxruntime(attention):
    rng = np.random.default_rng(12)
    feed = {"x": rnd(rng, 2, 7, 32)}
    if attention != "mha":
        mask = np.ones((2, 1, 7, 7), bool)
        mask[1, ..., 5:] = False
        feed["mask"] = mask
    ours, theirs = run_both(encoder_block(attention), feed)
    assert_close(ours, theirs, 1e-4)


def decoder_block():
    """RotaryEmbedding on Q and K, then Attention 24 with a KV cache and a causal rule."""
    rng = np.random.default_rng(13)
    d, n, nk, h = 32, 4, 2, 8
    init = {"wq": 0.2 * rnd(rng, d, n * h), "wk": 0.2 * rnd(rng, d, nk * h), "wv": 0.2 * rnd(rng, d, nk * h),
            "wo": 0.2 * rnd(rng, n * h, d)}
    cos, sin = rotary_caches(32, h // 2)
    init["cos"], init["sin"] = cos, sin
    nodes = [helper.make_node("MatMul", ["x", "wq"], ["q"]), helper.make_node("MatMul", ["x", "wk"], ["k"]),
             helper.make_node("MatMul", ["x", "wv"], ["v"]),
             helper.make_node("RotaryEmbedding", ["q", "cos", "sin", "pos"], ["qr"], num_heads=n),
             helper.make_node("RotaryEmbedding", ["k", "cos", "sin", "pos"], ["kr"], num_heads=nk),
             helper.make_node("Attention", ["qr", "kr", "v", "", "past_key", "past_value"],
                              ["att", "present_key", "present_value"], q_num_heads=n, kv_num_heads=nk, is_causal=1),
             helper.make_node("MatMul", ["att", "wo"], ["proj"]),
             helper.make_node("Add", ["proj", "x"], ["y"])]
    inputs = [helper.make_tensor_value_info("x", F32, [1, None, d]),
              helper.make_tensor_value_info("pos", TensorProto.INT64, [1, None]),
              helper.make_tensor_value_info("past_key", F32, [1, nk, None, h]),
              helper.make_tensor_value_info("past_value", F32, [1, nk, None, h])]
    outputs = [helper.make_tensor_value_info(o, F32, None) for o in ("y", "present_key", "present_value")]
    graph = helper.make_graph(nodes, "dec", inputs, outputs,
                              initializer=[helper.make_tensor(k, F32, v.shape, v.flatten()) for k, v in init.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 24)])
    model.ir_version = 10
    return model.SerializeToString()


def test_decoder_block_with_cache_matches_onnxruntime_over_steps():
    model = decoder_block()
    ours = dovra.InferenceSession(model)
    theirs = ort.InferenceSession(model, providers=["CPUExecutionProvider"])
    rng = np.random.default_rng(14)
    caches = {"ours": [np.zeros((1, 2, 0, 8), np.float32)] * 2, "theirs": [np.zeros((1, 2, 0, 8), np.float32)] * 2}
    position = 0
    for step, length in enumerate([5, 1, 1, 1, 1]):  # a prompt, then decode steps
        x = rnd(rng, 1, length, 32)
        pos = np.arange(position, position + length, dtype=np.int64)[None]
        results = {}
        for who, session in (("ours", ours), ("theirs", theirs)):
            pk, pv = caches[who]
            y, k, v = session.run(None, {"x": x, "pos": pos, "past_key": pk, "past_value": pv})
            caches[who] = [k, v]
            results[who] = (y, k, v)
        assert_close(results["ours"], results["theirs"], 1e-5)
        position += length
