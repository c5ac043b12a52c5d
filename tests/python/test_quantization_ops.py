"""QuantizeLinear, DequantizeLinear, DynamicQuantizeLinear and QLinearMatMul
against a numpy reference written from the operators' definitions (exact) and
against onnxruntime, on random inputs.

The numpy reference computes in float32 exactly as the operators define:
x / scale rounded half to even, saturated to the output type; (q - zp) *
scale; for QLinearMatMul int64 products taken modulo 2^32, then
f32(acc) * ((a_scale * b_scale) / y_scale) rounded half to even."""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

import dovra

NP_TO_ONNX = {np.uint8: T.UINT8, np.int8: T.INT8, np.int32: T.INT32, np.float32: T.FLOAT,
              np.float16: T.FLOAT16}


def _model(node, inputs, outputs, opset, inits=()):
    graph = h.make_graph([node], "g",
                         [h.make_tensor_value_info(n, NP_TO_ONNX[a.dtype.type], a.shape) for n, a in inputs],
                         [h.make_tensor_value_info(n, t, None) for n, t in outputs],
                         [nh.from_array(a, n) for n, a in inits])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", opset)])
    model.ir_version = 9 if opset <= 21 else 10
    return model.SerializeToString()


def _run_both(model, feed):
    ours = dovra.InferenceSession(model).run(None, feed)
    try:
        theirs = ort.InferenceSession(model, providers=["CPUExecutionProvider"]).run(None, feed)
    except Exception as e:  # onnxruntime lacks some type mixes
        theirs = None
        print("onnxruntime refused:", str(e)[:120])
    return ours, theirs


def _limits(dtype):
    info = np.iinfo(dtype)
    return info.min, info.max


def _ref_quantize(x, scale, zp, axis, block, out_dtype):
    s, z = _expand(scale, x.shape, axis, block), _expand(zp.astype(np.int64), x.shape, axis, block)
    q = np.rint(x.astype(np.float32) / s.astype(np.float32))
    q = np.clip(np.nan_to_num(q, nan=0.0), -2.0**40, 2.0**40).astype(np.int64) + z
    lo, hi = _limits(out_dtype)
    return np.clip(q, lo, hi).astype(out_dtype)


def _ref_dequantize(x, scale, zp, axis, block):
    s, z = _expand(scale, x.shape, axis, block), _expand(zp.astype(np.int64), x.shape, axis, block)
    return ((x.astype(np.int64) - z).astype(np.float32) * s.astype(np.float32)).astype(scale.dtype)


def _expand(param, shape, axis, block):
    """A per-tensor, per-axis or blocked parameter broadcast to `shape`."""
    if param.size == 1:
        return param.reshape(())
    axis = axis % len(shape)
    idx = np.arange(shape[axis]) // block
    view = [1] * len(shape)
    view[axis] = shape[axis]
    return param[idx].reshape(view)


QDQ_CASES = [
    # (x shape, scale count, axis, block_size, integer type, opset)
    ((5, 7), 1, 1, 0, np.uint8, 13),
    ((5, 7), 1, 1, 0, np.int8, 13),
    ((64, 33), 1, 1, 0, np.int8, 10),
    ((2, 3, 4), 3, 1, 0, np.uint8, 13),
    ((2, 3, 4), 4, -1, 0, np.int8, 13),
    ((6, 5), 6, -2, 0, np.int8, 19),
    ((16,), 8, 0, 2, np.int8, 21),      # blocked: one-axis blocks need a 1-D x
    ((7,), 3, -1, 3, np.uint8, 21),
    ((4, 9), 1, 0, 0, np.int32, 21),
    ((3000, 17), 17, 1, 0, np.uint8, 21),
]


@pytest.mark.parametrize("shape,count,axis,block,qtype,opset", QDQ_CASES)
def test_quantize_and_dequantize(shape, count, axis, block, qtype, opset):
    rng = np.random.default_rng(hash((shape, count, axis, block)) % 2**32)
    x = (rng.standard_normal(shape) * 4).astype(np.float32)
    scale = (rng.random(count) * 0.05 + 0.01).astype(np.float32)
    lo, hi = (-1000, 1000) if qtype == np.int32 else _limits(qtype)
    zp = rng.integers(lo, hi + 1, count).astype(qtype)
    if count == 1:
        scale, zp = scale.reshape(()), zp.reshape(())
    attrs = {"axis": axis} if count > 1 else {}
    if block:
        attrs["block_size"] = block
    eff_block = block or 1
    q_node = h.make_node("QuantizeLinear", ["x", "s", "z"], ["y"], **attrs)
    model = _model(q_node, [("x", x), ("s", scale), ("z", zp)], [("y", NP_TO_ONNX[qtype])], opset)
    ours, theirs = _run_both(model, {"x": x, "s": scale, "z": zp})
    want = _ref_quantize(x, scale, zp, axis, eff_block, qtype)
    np.testing.assert_array_equal(ours[0], want)
    if theirs is not None:
        assert np.abs(ours[0].astype(np.int64) - theirs[0].astype(np.int64)).max(initial=0) <= 1
    dq_node = h.make_node("DequantizeLinear", ["q", "s", "z"], ["y"], **attrs)
    model = _model(dq_node, [("q", want), ("s", scale), ("z", zp)], [("y", T.FLOAT)], opset)
    ours, theirs = _run_both(model, {"q": want, "s": scale, "z": zp})
    np.testing.assert_array_equal(ours[0], _ref_dequantize(want, scale, zp, axis, eff_block))
    if theirs is not None:
        np.testing.assert_allclose(ours[0], theirs[0], rtol=1e-6, atol=0)


EDGE_INPUTS = [
    # (x values, scale, zero point, output type): ties, infinities, NaN
    ([2.5, 3.5, -2.5, 0.5, -0.5], 1.0, 0, np.int8),
    ([np.inf, -np.inf, np.nan, 1e30, -1e30], 1.0, 10, np.uint8),
    ([np.inf, -np.inf, np.nan], 0.5, -128, np.int8),
]


@pytest.mark.parametrize("values,scale,zp,qtype", EDGE_INPUTS)
def test_quantize_edges(values, scale, zp, qtype):
    x = np.array(values, np.float32)
    s, z = np.array(scale, np.float32), np.array(zp, qtype)
    node = h.make_node("QuantizeLinear", ["x", "s", "z"], ["y"])
    model = _model(node, [("x", x), ("s", s), ("z", z)], [("y", NP_TO_ONNX[qtype])], 13)
    out = dovra.InferenceSession(model).run(None, {"x": x, "s": s, "z": z})[0]
    np.testing.assert_array_equal(out, _ref_quantize(x, s, z, 0, 1, qtype))


REFUSALS = [
    # (node, feed, opset, text the refusal holds)
    (h.make_node("QuantizeLinear", ["x", "s"], ["y"], name="q1", saturate=0),
     {"x": np.zeros(4, np.float32), "s": np.array(1, np.float32)}, 21,
     "QuantizeLinear node 'q1': attribute 'saturate' = 0 is not supported"),
    (h.make_node("QuantizeLinear", ["x", "s", "z"], ["y"]),
     {"x": np.zeros(4, np.float32), "s": np.array(0, np.float32), "z": np.array(0, np.uint8)}, 13,
     "QuantizeLinear: scale values must be finite and positive"),
    (h.make_node("QuantizeLinear", ["x", "s", "z"], ["y"], axis=3),
     {"x": np.zeros((2, 3, 4), np.float32), "s": np.ones(3, np.float32), "z": np.zeros(3, np.uint8)}, 13,
     "axis 3 is out of range for rank 3"),  # shape inference may refuse it first
    (h.make_node("DequantizeLinear", ["x", "s", "z"], ["y"]),
     {"x": np.zeros(4, np.int8), "s": np.array(1, np.float32), "z": np.array(0, np.uint8)}, 21,
     "zero_point dtype Uint8 must match input dtype Int8"),
]


@pytest.mark.parametrize("node,feed,opset,text", REFUSALS)
def test_refusals(node, feed, opset, text):
    out_type = T.FLOAT if node.op_type == "DequantizeLinear" else T.UINT8
    model = _model(node, list(feed.items()), [("y", out_type)], opset)
    with pytest.raises(Exception, match=text.replace("(", r"\(").replace(")", r"\)")):
        dovra.InferenceSession(model).run(None, feed)


DYNAMIC_INPUTS = [
    np.array([1, 2, 3], np.float32),             # range excludes 0 below
    np.array([-1, 1], np.float32),
    np.array([-5, -3, -1.5], np.float32),        # range excludes 0 above
    np.full(37, 2.75, np.float32),               # all equal
    np.zeros(9, np.float32),
    np.array([np.nan, 1, -2, np.nan, 4, 0.5, -0.25, 3, 2], np.float32),
    np.random.default_rng(3).standard_normal((33, 65)).astype(np.float32) * 3,
    np.zeros(0, np.float32),
]


def _ref_dynamic(x):
    finite = x[~np.isnan(x)]
    mn = np.float32(min(0.0, finite.min(initial=0.0)))
    mx = np.float32(max(0.0, finite.max(initial=0.0)))
    scale = np.float32((mx - mn) / np.float32(255))
    scale = np.float32(1) if scale == 0 else scale
    zp = np.float32(np.clip(np.rint(-mn / scale), 0, 255))
    y = np.clip(np.rint(x / scale) + zp, 0, 255)
    return np.nan_to_num(y, nan=0).astype(np.uint8), scale, np.uint8(zp)


@pytest.mark.parametrize("x", DYNAMIC_INPUTS, ids=range(len(DYNAMIC_INPUTS)))
def test_dynamic_quantize_linear(x):
    node = h.make_node("DynamicQuantizeLinear", ["x"], ["y", "s", "z"])
    model = _model(node, [("x", x)], [("y", T.UINT8), ("s", T.FLOAT), ("z", T.UINT8)], 11)
    ours, theirs = _run_both(model, {"x": x})
    y, s, z = _ref_dynamic(x)
    np.testing.assert_array_equal(ours[0], y)
    assert ours[1] == s and ours[2] == z
    if theirs is not None and not np.isnan(x).any():
        np.testing.assert_allclose(ours[1], theirs[1], rtol=1e-6)
        assert np.abs(ours[0].astype(int) - theirs[0].astype(int)).max(initial=0) <= 1


def _ref_qlinear_matmul(a, a_s, a_z, b, b_s, b_z, y_s, y_z):
    a2 = a if a.ndim > 1 else a[None, :]
    b2 = b if b.ndim > 1 else b[:, None]
    a_s2, a_z2 = (a_s, a_z) if a_s.size == 1 else (a_s.reshape(a_s.shape if a.ndim > 2 else (-1, 1)),
                                                      a_z.reshape(a_z.shape if a.ndim > 2 else (-1, 1)))
    b_s2, b_z2 = (b_s, b_z) if b_s.size == 1 else (b_s.reshape(b_s.shape if b.ndim > 2 else (1, -1)),
                                                      b_z.reshape(b_z.shape if b.ndim > 2 else (1, -1)))
    acc = np.matmul(a2.astype(np.int64) - a_z2.astype(np.int64), b2.astype(np.int64) - b_z2.astype(np.int64))
    acc = ((acc + 2**31) % 2**32 - 2**31).astype(np.int32)
    mult = (np.float32(1) * a_s2.astype(np.float32) * b_s2.astype(np.float32)) / np.float32(y_s)
    r = np.rint(acc.astype(np.float32) * mult.astype(np.float32))
    lo, hi = _limits(y_z.dtype.type)
    out = np.clip(r.astype(np.int64) + int(y_z), lo, hi).astype(y_z.dtype)
    if a.ndim == 1:
        out = out[..., 0, :]
    if b.ndim == 1:
        out = out[..., 0]
    return out


QLINEAR_CASES = [
    # (a shape, b shape, a type, b type, y type, per-row a, per-column b)
    ((4, 8), (8, 5), np.uint8, np.uint8, np.uint8, False, False),
    ((4, 8), (8, 5), np.int8, np.int8, np.int8, False, False),
    ((7, 33), (33, 17), np.uint8, np.int8, np.uint8, False, True),
    ((7, 33), (33, 17), np.int8, np.uint8, np.int8, True, False),
    ((2, 3, 6, 20), (3, 20, 9), np.uint8, np.int8, np.int8, False, False),
    ((2, 1, 5, 11), (3, 11, 18), np.int8, np.int8, np.uint8, True, True),
    ((19,), (19, 6), np.uint8, np.uint8, np.uint8, False, True),
    ((6, 19), (19,), np.int8, np.uint8, np.int8, True, False),
    ((40,), (40,), np.uint8, np.int8, np.uint8, False, False),
    ((64, 300), (300, 70), np.uint8, np.int8, np.uint8, False, True),
    ((3, 513), (513, 40), np.int8, np.int8, np.int8, True, True),
    ((130, 96), (96, 257), np.uint8, np.uint8, np.int8, True, True),
]


def _byte_values(rng, dtype, shape):
    lo, hi = _limits(dtype)
    return rng.integers(lo, hi + 1, shape).astype(dtype)


def _channel_shape(operand, per_channel, is_b):
    if not per_channel:
        return ()
    if len(operand) == 2:
        return (operand[1] if is_b else operand[0],)
    return operand[:-2] + ((1, operand[-1]) if is_b else (operand[-2], 1))


@pytest.mark.parametrize("a_shape,b_shape,at,bt,yt,a_rows,b_cols", QLINEAR_CASES)
def test_qlinear_matmul(a_shape, b_shape, at, bt, yt, a_rows, b_cols):
    rng = np.random.default_rng(sum(a_shape) * 31 + sum(b_shape))
    a, b = _byte_values(rng, at, a_shape), _byte_values(rng, bt, b_shape)
    if at == np.uint8 and bt == np.int8:
        # onnxruntime's u8 x s8 product sums byte pairs in saturating 16-bit
        # lanes; below 128 no pair can saturate, so its results stay exact.
        a >>= 1
    a_ps, b_ps = _channel_shape(a_shape, a_rows, False), _channel_shape(b_shape, b_cols, True)
    a_s = (rng.random(a_ps) * 0.02 + 0.001).astype(np.float32)
    b_s = (rng.random(b_ps) * 0.02 + 0.001).astype(np.float32)
    a_z, b_z = _byte_values(rng, at, a_ps), _byte_values(rng, bt, b_ps)
    k = a_shape[-1]
    y_s = np.array(0.02 * np.sqrt(k) * 0.5, np.float32)
    y_z = _byte_values(rng, yt, ())
    feed = dict(a=a, a_s=np.asarray(a_s), a_z=np.asarray(a_z), b=b, b_s=np.asarray(b_s),
                b_z=np.asarray(b_z), y_s=y_s, y_z=np.asarray(y_z))
    node = h.make_node("QLinearMatMul", list(feed), ["y"])
    model = _model(node, list(feed.items()), [("y", NP_TO_ONNX[yt])], 10)
    ours, theirs = _run_both(model, feed)
    want = _ref_qlinear_matmul(*feed.values())
    np.testing.assert_array_equal(ours[0], want)
    if theirs is not None:
        assert ours[0].shape == theirs[0].shape
        assert np.abs(ours[0].astype(int) - theirs[0].astype(int)).max(initial=0) <= 1


def test_qlinear_matmul_constant_weights_repeat():
    rng = np.random.default_rng(7)
    a = _byte_values(rng, np.uint8, (9, 64))
    b = _byte_values(rng, np.int8, (64, 48))
    consts = dict(a_s=np.array(0.01, np.float32), a_z=np.array(3, np.uint8), b=b,
                  b_s=np.array(0.02, np.float32), b_z=np.array(-2, np.int8),
                  y_s=np.array(0.3, np.float32), y_z=np.array(128, np.uint8))
    node = h.make_node("QLinearMatMul", ["a", *consts], ["y"])
    model = _model(node, [("a", a)], [("y", T.UINT8)], 10, inits=list(consts.items()))
    sess = dovra.InferenceSession(model)
    want = _ref_qlinear_matmul(a, *consts.values())
    for _ in range(3):
        np.testing.assert_array_equal(sess.run(None, {"a": a})[0], want)
