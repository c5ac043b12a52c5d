"""com.microsoft MatMulNBits against onnxruntime and a numpy decoder of the
block-quantised weight layout, on random inputs.

Every case is checked twice: against the numpy decoder (the weights decoded
exactly, the product in float64) within f32 summation rounding, and against
onnxruntime within a bound its own arithmetic explains: the same rounding at
accuracy level 0, plus the int8 quantisation of the activation blocks at
accuracy level 4, plus one half-precision rounding of Y for float16."""
import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

import dovra

MS = "com.microsoft"
F32_EPS = np.finfo(np.float32).eps


def _quantised(bits, bs, k, n, zero_points, g_idx, dtype, seed):
    rng = np.random.default_rng(seed)
    kb = -(-k // bs)
    w = {"B": rng.integers(0, 256, (n, kb, bs * bits // 8), dtype=np.uint8),
         "scales": (rng.random(n * kb) * 0.05 + 0.005).astype(dtype)}
    if zero_points:
        w["zero_points"] = rng.integers(0, 256, n * -(-kb * bits // 8), dtype=np.uint8)
    if g_idx:
        w["g_idx"] = rng.integers(0, kb, k).astype(np.int32)
    return w


def decode(w, bits, bs, k, n):
    """W [n, k] from the layout: element j of a block in byte j // per_byte at
    bit (j * bits) % 8, low bits first; zero points packed the same way per
    row (default 2^(bits-1)); g_idx picks the block of scale and zero point;
    w = (q - z) * s in f32."""
    per, mask = 8 // bits, (1 << bits) - 1
    kb = -(-k // bs)
    j = np.arange(bs)
    q = (w["B"].reshape(n, kb, -1)[:, :, j // per] >> ((j % per) * bits)) & mask
    q = q.reshape(n, kb * bs)[:, :k].astype(np.float32)
    if "zero_points" in w:
        b = np.arange(kb)
        z = (w["zero_points"].reshape(n, -1)[:, b // per] >> ((b % per) * bits)) & mask
    else:
        z = np.full((n, kb), 1 << (bits - 1))
    g = w["g_idx"][:k] if "g_idx" in w else np.arange(k) // bs
    s = w["scales"].reshape(n, kb).astype(np.float32)
    return (q - z[:, g].astype(np.float32)) * s[:, g]


def _model(m, k, n, bits, bs, accuracy_level, w, bias, dtype, constant=True):
    elem = T.FLOAT16 if dtype == np.float16 else T.FLOAT
    names = ["A", "B", "scales", "zero_points", "g_idx", "bias"]
    values = dict(w, **({"bias": bias} if bias is not None else {}))
    last = max(i for i, name in enumerate(names) if name in values)
    inputs = ["A"] + [name if name in values else "" for name in names[1:last + 1]]
    inits = [nh.from_array(values[name], name) for name in inputs if name in values] if constant else []
    graph_inputs = [h.make_tensor_value_info("A", elem, [m, k])]
    if not constant:
        graph_inputs += [h.make_tensor_value_info(name, nh.from_array(values[name]).data_type,
                                                  list(values[name].shape))
                         for name in inputs if name in values]
    node = h.make_node("MatMulNBits", inputs, ["Y"], domain=MS, name="nbits", K=k, N=n, bits=bits,
                       block_size=bs, accuracy_level=accuracy_level)
    graph = h.make_graph([node], "g", graph_inputs, [h.make_tensor_value_info("Y", elem, [m, n])], inits)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 17), h.make_opsetid(MS, 1)])
    model.ir_version = 8
    feed = {} if constant else {name: values[name] for name in inputs if name in values}
    return model.SerializeToString(), feed


def _quantisation_bound(a64, w64, group, qmax):
    """What rounding each activation group to codes of +-qmax can move the
    product by: half a step of the group's scale per weight magnitude."""
    bound = 0
    for b0 in range(0, a64.shape[1], group):
        amax = np.abs(a64[:, b0:b0 + group]).max(axis=1, keepdims=True)
        bound = bound + 1.5 * (amax / (2 * qmax)) * np.abs(w64[:, b0:b0 + group]).sum(axis=1)
    return bound


def _bounds(a, wt, bias, bs, accuracy_level, dtype, bits=4):
    """The float64 product and the error bound of f32 products in any summation
    order; both bounds add the activation codes where the path quantises them
    (int8 blocks at accuracy level 4 with 4-bit weights, onnxruntime's at
    level 4, int16 groups of at most 32 with 8-bit weights from level 2)."""
    a64, w64 = a.astype(np.float64), wt.astype(np.float64)
    exact = a64 @ w64.T + (0 if bias is None else bias.astype(np.float64))
    mag = np.abs(a64) @ np.abs(w64).T + (0 if bias is None else np.abs(bias.astype(np.float64)))
    ours = mag * F32_EPS * (2 * np.sqrt(a.shape[1]) + 8)
    theirs = 4 * ours
    if accuracy_level == 4:
        theirs = theirs + _quantisation_bound(a64, w64, bs, 127)
        if bits == 4:
            ours = ours + _quantisation_bound(a64, w64, bs, 127)
    if bits == 8 and accuracy_level >= 2:
        ours = ours + _quantisation_bound(a64, w64, min(bs, 32), 32767)
    if dtype == np.float16:
        half = np.abs(exact) * 2.0 ** -10 + 2.0 ** -24
        ours, theirs = ours + half, theirs + half
    return exact, ours, theirs


# bits, block size, K, N, M, zero points, g_idx, bias, accuracy level, dtype
CASES = [
    (4, 32, 128, 48, 1, False, False, False, 0, np.float32),
    (4, 16, 72, 33, 3, True, False, True, 0, np.float32),
    (4, 32, 200, 40, 6, True, False, False, 0, np.float32),
    (4, 64, 300, 24, 64, False, False, True, 0, np.float32),
    (4, 128, 500, 20, 512, True, False, False, 0, np.float32),
    (4, 256, 700, 19, 6, False, False, True, 0, np.float32),
    (4, 32, 100, 24, 3, True, True, True, 0, np.float32),
    (4, 16, 90, 17, 64, False, True, False, 0, np.float32),
    (4, 32, 96, 40, 1, False, False, False, 4, np.float32),
    (4, 32, 150, 40, 6, True, False, True, 4, np.float32),
    (4, 64, 260, 33, 64, True, False, False, 4, np.float32),
    (4, 16, 120, 16, 512, False, False, True, 4, np.float32),
    (8, 16, 40, 20, 1, True, False, True, 0, np.float32),
    (8, 32, 300, 37, 3, False, False, False, 0, np.float32),
    (8, 64, 200, 20, 6, True, False, True, 4, np.float32),
    (8, 128, 500, 24, 64, True, False, False, 0, np.float32),
    (8, 256, 600, 12, 512, False, False, True, 4, np.float32),
    (8, 32, 90, 20, 1, True, False, False, 4, np.float32),
    (4, 32, 100, 24, 1, True, False, True, 0, np.float16),
    (4, 16, 72, 33, 6, False, False, False, 4, np.float16),
    (4, 64, 200, 20, 64, True, True, True, 0, np.float16),
    (8, 32, 150, 24, 3, True, False, True, 0, np.float16),
    (8, 128, 300, 17, 1, False, False, False, 4, np.float16),
    # decode and prefill drivers at the sizes of a decoder's projections
    (4, 32, 4096, 4096, 1, False, False, False, 0, np.float32),
    (4, 128, 4096, 1024, 1, True, False, True, 4, np.float32),
    (8, 128, 4096, 1024, 1, True, False, False, 4, np.float32),
    (4, 32, 256, 96, 2, False, False, False, 4, np.float32),
    (4, 32, 256, 96, 16, True, False, True, 4, np.float32),
    (4, 128, 512, 80, 100, False, False, False, 4, np.float32),
    (8, 32, 256, 96, 33, True, False, True, 0, np.float32),
    # single rows at the widths of larger decoders' MLP projections
    (4, 32, 4096, 11008, 1, False, False, False, 0, np.float32),
    (4, 128, 4096, 14336, 1, True, False, True, 4, np.float32),
]


def _case_id(c):
    bits, bs, k, n, m, zp, gi, bias, acc, dtype = c
    return (f"{bits}b-bs{bs}-k{k}-n{n}-m{m}{'-zp' if zp else ''}{'-gidx' if gi else ''}"
            f"{'-bias' if bias else ''}-acc{acc}-{np.dtype(dtype).name}")


def _run_case(case, constant=True, seed=0):
    bits, bs, k, n, m, zp, gi, with_bias, acc, dtype = case
    w = _quantised(bits, bs, k, n, zp, gi, dtype, seed)
    rng = np.random.default_rng(seed + 1)
    a = rng.standard_normal((m, k)).astype(dtype)
    bias = rng.standard_normal(n).astype(dtype) if with_bias else None
    data, feed = _model(m, k, n, bits, bs, acc, w, bias, dtype, constant)
    session = dovra.InferenceSession(data)
    got = session.run(None, dict(feed, A=a))[0]
    assert got.dtype == dtype and got.shape == (m, n)
    exact, ours, theirs = _bounds(a, decode(w, bits, bs, k, n), bias, bs, acc, dtype, bits)
    return data, dict(feed, A=a), got.astype(np.float64), exact, ours, theirs


@pytest.mark.parametrize("case", CASES, ids=_case_id)
def test_matches_the_decoder_and_onnxruntime(case):
    data, feed, got, exact, ours, theirs = _run_case(case)
    assert np.all(np.abs(got - exact) <= ours), np.max(np.abs(got - exact) - ours)
    if case[6] and (case[0] == 8 or case[5]):
        # onnxruntime has no 8-bit g_idx product, and with g_idx it reads
        # every zero point as the default; the decoder above holds there.
        return
    ref = ort.InferenceSession(data, providers=["CPUExecutionProvider"]).run(None, feed)[0]
    assert np.all(np.abs(got - ref.astype(np.float64)) <= theirs), \
        np.max(np.abs(got - ref) - theirs)


# 2-bit weights and 8-bit weights with g_idx: against the decoder alone.
DECODER_CASES = [
    (2, 16, 70, 17, 1, True, False, True, 0, np.float32),
    (2, 32, 100, 24, 3, False, False, False, 4, np.float32),
    (2, 64, 130, 20, 64, True, True, True, 0, np.float32),
    (2, 16, 48, 9, 6, True, False, False, 0, np.float16),
    (8, 32, 100, 20, 6, True, True, True, 0, np.float32),
    (8, 16, 50, 9, 1, False, True, False, 0, np.float32),
]


@pytest.mark.parametrize("case", DECODER_CASES, ids=_case_id)
def test_matches_the_decoder(case):
    _, _, got, exact, ours, _ = _run_case(case)
    assert np.all(np.abs(got - exact) <= ours), np.max(np.abs(got - exact) - ours)


@pytest.mark.parametrize("case", [CASES[1], CASES[4], CASES[10], CASES[13], DECODER_CASES[2]], ids=_case_id)
def test_weights_fed_at_run_time(case):
    """Weights that are graph inputs are prepared per call, never cached: a
    second run with other weights gives the other product."""
    for seed in (0, 5):
        _, _, got, exact, ours, _ = _run_case(case, constant=False, seed=seed)
        assert np.all(np.abs(got - exact) <= ours)


@pytest.mark.parametrize("switch", ["0", " OFF ", "on"])
def test_int4_prefill_switch_changes_the_path_not_the_result(monkeypatch, switch):
    monkeypatch.setenv("TALVO_CPU_MM_INT4_GEBP", switch)
    _, _, got, exact, ours, _ = _run_case(CASES[3])
    assert np.all(np.abs(got - exact) <= ours)


@pytest.mark.parametrize("mutate,text", [
    (lambda w: w.update(B=w["B"][:, :, :-1]), "B must have shape [5, 3, 16], got [5, 3, 15]"),
    (lambda w: w.update(scales=w["scales"][:-1]), "scales must have shape [15] or [5, 3], got [14]"),
    (lambda w: w.update(zero_points=w["zero_points"][:-2]),
     "zero_points must have shape [10] or [5, 2], got [8]"),
])
def test_malformed_weights_name_the_node(mutate, text):
    w = _quantised(4, 32, 80, 5, True, False, np.float32, 3)
    mutate(w)
    data, _ = _model(2, 80, 5, 4, 32, 0, w, None, np.float32)
    with pytest.raises(Exception) as failure:
        dovra.InferenceSession(data).run(None, {"A": np.zeros((2, 80), np.float32)})
    message = str(failure.value)
    assert "MatMulNBits: " + text in message and "nbits" in message


def test_unsupported_attributes_are_refused():
    w = _quantised(4, 32, 64, 4, False, False, np.float32, 4)
    data, _ = _model(1, 64, 4, 4, 32, 0, w, None, np.float32)
    for attr, text in [("bits", "MatMulNBits CPU supports bits in {2, 4, 8}, got bits=3"),
                       ("block_size", "block_size must be a power of two and at least 16, got 3")]:
        model = onnx.load_from_string(data)
        for a in model.graph.node[0].attribute:
            if a.name == attr:
                a.i = 3
        with pytest.raises(Exception, match=text.replace("{", r"\{").replace("}", r"\}")):
            dovra.InferenceSession(model.SerializeToString()).run(None, {"A": np.zeros((1, 64), np.float32)})
