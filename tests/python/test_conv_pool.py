"""Conv, ConvTranspose and the pooling operators through dovra.InferenceSession against onnxruntime.

Each case is a one-node model over random inputs with static shapes (the
weights are graph inputs too). Half and bfloat16 runs are compared with
onnxruntime's float32 run on the same (widened) values: dovra computes in
float32 and rounds the result once.
"""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

import dovra

ml_dtypes = pytest.importorskip("ml_dtypes")

ELEM = {np.dtype(np.float32): TensorProto.FLOAT, np.dtype(np.float64): TensorProto.DOUBLE,
        np.dtype(np.float16): TensorProto.FLOAT16, np.dtype(ml_dtypes.bfloat16): TensorProto.BFLOAT16}


def _model(nodes, inputs, outputs, opset, initializers=()):
    graph = helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info(n, ELEM[v.dtype], list(v.shape)) for n, v in inputs.items()],
        [helper.make_tensor_value_info(n, t, None) for n, t in outputs], list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    return model.SerializeToString()


def _node_model(op, inputs, attrs, dtype, outputs=1, opset=19):
    out_types = [ELEM[np.dtype(dtype)]] + [TensorProto.INT64] * (outputs - 1)
    names = [f"y{i}" for i in range(outputs)]
    node = helper.make_node(op, list(inputs), names, **attrs)
    return _model([node], inputs, list(zip(names, out_types)), opset)


def _ours(data, feed):
    return [np.asarray(o) for o in dovra.InferenceSession(data).run(None, feed)]


def _theirs(data, feed):
    return ort.InferenceSession(data, providers=["CPUExecutionProvider"]).run(None, feed)


def _random(shape, seed, dtype=np.float32):
    return np.random.default_rng(seed).uniform(-1.0, 1.0, shape).astype(dtype)


def _compare(op, inputs, attrs, outputs=1, opset=19, rtol=1e-5, atol=1e-5):
    data = _node_model(op, inputs, attrs, np.float32, outputs, opset)
    ours, theirs = _ours(data, inputs), _theirs(data, inputs)
    assert len(ours) == len(theirs) == outputs
    for got, want in zip(ours, theirs):
        assert got.shape == want.shape and got.dtype == want.dtype
        np.testing.assert_allclose(got, want, rtol=rtol, atol=atol)


# ---- Conv -----------------------------------------------------------------

# id, X shape, W shape, attributes, with bias
CONV_CASES = [
    ("3x3 padded", (2, 3, 9, 10), (4, 3, 3, 3), {"pads": [1, 1, 1, 1]}, True),
    ("groups", (1, 6, 8, 8), (4, 3, 3, 3), {"group": 2, "pads": [1, 1, 1, 1]}, True),
    ("depthwise", (2, 8, 11, 9), (8, 1, 3, 3), {"group": 8, "pads": [1, 1, 1, 1]}, True),
    ("depthwise stride 2", (1, 6, 15, 17), (6, 1, 3, 3), {"group": 6, "strides": [2, 2], "pads": [1, 1, 1, 1]}, False),
    ("depthwise multiplier", (1, 4, 10, 10), (8, 1, 5, 3), {"group": 4, "pads": [2, 1, 2, 1]}, True),
    ("dilations, asymmetric pads", (1, 3, 14, 13), (5, 3, 3, 3), {"dilations": [2, 3], "pads": [1, 0, 2, 3]}, True),
    ("strides, asymmetric pads", (2, 4, 12, 15), (3, 4, 3, 2), {"strides": [2, 3], "pads": [0, 2, 1, 0]}, True),
    ("SAME_UPPER", (1, 3, 10, 11), (4, 3, 4, 3), {"auto_pad": "SAME_UPPER", "strides": [2, 2]}, True),
    ("SAME_LOWER", (1, 3, 10, 11), (4, 3, 4, 3), {"auto_pad": "SAME_LOWER", "strides": [2, 2]}, True),
    ("VALID", (1, 2, 13, 12), (3, 2, 3, 3), {"auto_pad": "VALID", "strides": [3, 2]}, True),
    ("NOTSET explicit", (1, 2, 7, 8), (3, 2, 3, 3), {"auto_pad": "NOTSET", "pads": [2, 2, 0, 1]}, False),
    ("pointwise", (2, 16, 7, 9), (8, 16, 1, 1), {}, True),
    ("pointwise grouped", (1, 8, 6, 6), (6, 4, 1, 1), {"group": 2}, True),
    ("7x7 stride 2 stem", (1, 3, 40, 38), (8, 3, 7, 7), {"strides": [2, 2], "pads": [3, 3, 3, 3]}, True),
    ("many channels, wide", (1, 32, 20, 37), (24, 32, 3, 3), {"pads": [1, 1, 1, 1]}, True),
    ("1-D", (2, 3, 30), (4, 3, 5), {"strides": [2], "dilations": [2], "pads": [3, 1]}, True),
    ("1-D SAME_UPPER", (1, 4, 17), (2, 4, 4), {"auto_pad": "SAME_UPPER"}, True),
    ("1-D depthwise", (1, 5, 40), (5, 1, 3), {"group": 5, "pads": [1, 1]}, False),
]


def _random_conv_cases(count=8, seed=2024):
    """Seeded random 2-D convolutions: groups, strides, dilations, pads and auto_pad."""
    rng = np.random.default_rng(seed)
    cases = []
    for i in range(count):
        group = int(rng.choice([1, 2, 3]))
        c, m = group * int(rng.integers(1, 4)), group * int(rng.integers(1, 4))
        kh, kw = int(rng.integers(1, 5)), int(rng.integers(1, 5))
        h, w = int(rng.integers(kh + 4, 20)), int(rng.integers(kw + 4, 20))
        attrs = {"group": group, "strides": [int(s) for s in rng.integers(1, 4, 2)],
                 "dilations": [int(d) for d in rng.integers(1, 3, 2)]}
        mode = rng.choice(["NOTSET", "SAME_UPPER", "SAME_LOWER", "VALID"])
        if mode == "NOTSET":
            attrs["pads"] = [int(p) for p in rng.integers(0, min(kh, kw) + 1, 4)]
        else:
            attrs["auto_pad"] = str(mode)
        if mode.startswith("SAME"):
            attrs["dilations"] = [1, 1]  # onnxruntime runs same padding undilated only
        cases.append((f"random {i}", (int(rng.integers(1, 3)), c, h, w), (m, c // group, kh, kw), attrs, bool(i % 2)))
    return cases


def _conv_inputs(x_shape, w_shape, bias, seed, dtype=np.float32):
    inputs = {"x": _random(x_shape, seed, dtype), "w": _random(w_shape, seed + 1, dtype)}
    if bias:
        inputs["b"] = _random((w_shape[0],), seed + 2, dtype)
    return inputs


@pytest.mark.parametrize("x_shape,w_shape,attrs,bias",
                         [c[1:] for c in CONV_CASES + _random_conv_cases()],
                         ids=[c[0] for c in CONV_CASES + _random_conv_cases()])
def test_conv_matches_onnxruntime(x_shape, w_shape, attrs, bias):
    _compare("Conv", _conv_inputs(x_shape, w_shape, bias, 7), attrs)


def _half_against_float(op, inputs, attrs, dtype, eps):
    """The half-type run against onnxruntime's float32 run on the widened values."""
    half = {n: v.astype(dtype) for n, v in inputs.items()}
    (got,) = _ours(_node_model(op, half, attrs, dtype), half)
    assert got.dtype == np.dtype(dtype)
    wide = {n: v.astype(np.float32) for n, v in half.items()}
    (want,) = _theirs(_node_model(op, wide, attrs, np.float32), wide)
    np.testing.assert_allclose(got.astype(np.float32), want, rtol=eps, atol=1e-4)


@pytest.mark.parametrize("dtype,eps", [(np.float16, 2.0 ** -10), (ml_dtypes.bfloat16, 2.0 ** -7)],
                         ids=["float16", "bfloat16"])
@pytest.mark.parametrize("case", [CONV_CASES[0], CONV_CASES[2], CONV_CASES[15]], ids=lambda c: c[0])
def test_conv_half_types_round_the_float_result(case, dtype, eps):
    _, x_shape, w_shape, attrs, bias = case
    _half_against_float("Conv", _conv_inputs(x_shape, w_shape, bias, 3), attrs, dtype, eps)


# Weights as initializers are packed once by the kernel; the results must be
# the bits of the same weights fed as graph inputs, on every run. The extra
# cases reach the wider routes: few output columns, more than one 256-deep
# block, a deep pointwise product.
CONSTANT_WEIGHT_CASES = [c for c in CONV_CASES if c[0] in (
    "3x3 padded", "groups", "depthwise", "dilations, asymmetric pads", "strides, asymmetric pads",
    "pointwise", "pointwise grouped", "7x7 stride 2 stem", "1-D")] + [
    ("few columns, deep", (1, 32, 7, 7), (19, 32, 3, 3), {"pads": [1, 1, 1, 1]}, True),
    ("pointwise deep", (1, 300, 6, 5), (7, 300, 1, 1), {}, False),
]


@pytest.mark.parametrize("dtype", [np.float32, np.float16], ids=["f32", "f16"])
@pytest.mark.parametrize("x_shape,w_shape,attrs,bias", [c[1:] for c in CONSTANT_WEIGHT_CASES],
                         ids=[c[0] for c in CONSTANT_WEIGHT_CASES])
def test_conv_initializer_weights_give_the_bits_of_fed_weights(x_shape, w_shape, attrs, bias, dtype):
    inputs = _conv_inputs(x_shape, w_shape, bias, 17, dtype)
    fed = dovra.InferenceSession(_node_model("Conv", inputs, attrs, dtype))
    want = fed.run(None, inputs)[0]
    consts = {n: v for n, v in inputs.items() if n != "x"}
    node = helper.make_node("Conv", list(inputs), ["y0"], **attrs)
    data = _model([node], {"x": inputs["x"]}, [("y0", ELEM[np.dtype(dtype)])], 19,
                  [numpy_helper.from_array(v, n) for n, v in consts.items()])
    ours = dovra.InferenceSession(data)
    for run in range(2):
        got = ours.run(None, {"x": inputs["x"]})[0]
        assert got.tobytes() == want.tobytes(), f"run {run}"


# ---- ConvTranspose ---------------------------------------------------------

# id, X shape, W shape, attributes, with bias
CONV_TRANSPOSE_CASES = [
    ("2x upsampling", (2, 4, 6, 7), (4, 3, 2, 2), {"strides": [2, 2]}, True),
    ("3x3 stride 2, output_padding", (1, 3, 5, 6), (3, 2, 3, 3),
     {"strides": [2, 2], "pads": [1, 1, 1, 1], "output_padding": [1, 1]}, True),
    ("output_shape", (1, 2, 4, 4), (2, 3, 3, 3), {"strides": [2, 2], "output_shape": [10, 9]}, True),
    ("output_shape smaller", (1, 2, 5, 5), (2, 1, 3, 3), {"strides": [2, 2], "output_shape": [9, 10]}, False),
    ("groups and dilations", (1, 4, 5, 4), (4, 2, 3, 2), {"group": 2, "dilations": [2, 1], "strides": [1, 2]}, True),
    ("SAME_UPPER", (1, 2, 5, 4), (2, 2, 3, 3), {"auto_pad": "SAME_UPPER", "strides": [2, 2]}, True),
    ("SAME_LOWER", (1, 2, 5, 4), (2, 2, 3, 3), {"auto_pad": "SAME_LOWER", "strides": [2, 2]}, True),
    ("VALID", (1, 2, 4, 5), (2, 3, 2, 3), {"auto_pad": "VALID", "strides": [3, 2]}, False),
    ("asymmetric pads", (2, 3, 6, 5), (3, 2, 4, 4), {"strides": [2, 2], "pads": [1, 2, 2, 0]}, True),
    ("1-D output_padding", (2, 3, 9), (3, 2, 4), {"strides": [3], "output_padding": [2]}, True),
    ("3-D", (1, 2, 3, 4, 3), (2, 2, 2, 3, 2), {"strides": [2, 1, 2], "pads": [0, 1, 0, 1, 0, 0]}, True),
]


def _transpose_inputs(x_shape, w_shape, attrs, bias, seed, dtype=np.float32):
    inputs = {"x": _random(x_shape, seed, dtype), "w": _random(w_shape, seed + 1, dtype)}
    if bias:
        inputs["b"] = _random((w_shape[1] * attrs.get("group", 1),), seed + 2, dtype)
    return inputs


@pytest.mark.parametrize("x_shape,w_shape,attrs,bias", [c[1:] for c in CONV_TRANSPOSE_CASES],
                         ids=[c[0] for c in CONV_TRANSPOSE_CASES])
def test_conv_transpose_matches_onnxruntime(x_shape, w_shape, attrs, bias):
    _compare("ConvTranspose", _transpose_inputs(x_shape, w_shape, attrs, bias, 11), attrs)


@pytest.mark.parametrize("dtype,eps", [(np.float16, 2.0 ** -10), (ml_dtypes.bfloat16, 2.0 ** -7)],
                         ids=["float16", "bfloat16"])
@pytest.mark.parametrize("case", CONV_TRANSPOSE_CASES[1:3] + CONV_TRANSPOSE_CASES[9:], ids=lambda c: c[0])
def test_conv_transpose_half_types_round_the_float_result(case, dtype, eps):
    _, x_shape, w_shape, attrs, bias = case
    _half_against_float("ConvTranspose", _transpose_inputs(x_shape, w_shape, attrs, bias, 5), attrs, dtype, eps)


@pytest.mark.parametrize("case", CONV_TRANSPOSE_CASES[:2] + CONV_TRANSPOSE_CASES[9:], ids=lambda c: c[0])
def test_conv_transpose_float64_computes_in_double(case):
    _, x_shape, w_shape, attrs, bias = case
    inputs = _transpose_inputs(x_shape, w_shape, attrs, bias, 9, np.float64)
    (got,) = _ours(_node_model("ConvTranspose", inputs, attrs, np.float64), inputs)
    assert got.dtype == np.float64
    wide = {n: v.astype(np.float32) for n, v in inputs.items()}
    (want,) = _theirs(_node_model("ConvTranspose", wide, attrs, np.float32), wide)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


# ---- Pooling ----------------------------------------------------------------

# id, operator, X shape, attributes, outputs, opset
POOL_CASES = [
    ("max 3x3/2 padded", "MaxPool", (2, 3, 11, 12), {"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 1, 1, 1]}, 1, 12),
    ("max ceil_mode", "MaxPool", (1, 2, 9, 10), {"kernel_shape": [2, 3], "strides": [2, 2], "ceil_mode": 1}, 1, 12),
    ("max dilations", "MaxPool", (1, 2, 12, 11), {"kernel_shape": [3, 2], "dilations": [2, 3], "pads": [1, 0, 2, 1]}, 1, 12),
    ("max SAME_UPPER", "MaxPool", (1, 3, 7, 8), {"kernel_shape": [3, 3], "strides": [2, 2], "auto_pad": "SAME_UPPER"}, 1, 12),
    ("max SAME_LOWER", "MaxPool", (1, 3, 7, 8), {"kernel_shape": [2, 2], "strides": [2, 1], "auto_pad": "SAME_LOWER"}, 1, 12),
    ("max 1-D", "MaxPool", (2, 3, 25), {"kernel_shape": [4], "strides": [3], "pads": [1, 2]}, 1, 12),
    ("max 3-D", "MaxPool", (1, 2, 6, 7, 5), {"kernel_shape": [2, 3, 2], "strides": [2, 2, 1]}, 1, 12),
    ("max indices", "MaxPool", (2, 3, 9, 8), {"kernel_shape": [3, 2], "strides": [2, 2], "pads": [1, 0, 1, 1]}, 2, 12),
    ("max indices column-major", "MaxPool", (2, 3, 9, 8),
     {"kernel_shape": [3, 2], "strides": [2, 2], "pads": [1, 0, 1, 1], "storage_order": 1}, 2, 12),
    ("max indices 1-D", "MaxPool", (1, 4, 20), {"kernel_shape": [3], "strides": [2]}, 2, 12),
    ("max indices 3-D column-major", "MaxPool", (1, 2, 5, 6, 4),
     {"kernel_shape": [2, 2, 2], "strides": [1, 2, 2], "storage_order": 1}, 2, 12),
    ("max opset 8", "MaxPool", (1, 2, 8, 8), {"kernel_shape": [2, 2], "strides": [2, 2]}, 2, 8),
    ("average excluding pads", "AveragePool", (2, 3, 10, 11), {"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 1, 1, 1]}, 1, 19),
    ("average including pads", "AveragePool", (2, 3, 10, 11),
     {"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 2, 1, 0], "count_include_pad": 1}, 1, 19),
    ("average ceil_mode", "AveragePool", (1, 2, 9, 9), {"kernel_shape": [2, 2], "strides": [2, 2], "ceil_mode": 1}, 1, 19),
    ("average dilations", "AveragePool", (1, 2, 12, 13), {"kernel_shape": [2, 3], "dilations": [3, 2], "pads": [1, 1, 0, 2]}, 1, 19),
    ("average SAME_UPPER", "AveragePool", (1, 2, 7, 9), {"kernel_shape": [3, 2], "strides": [2, 2], "auto_pad": "SAME_UPPER"}, 1, 19),
    ("average 1-D", "AveragePool", (2, 3, 31), {"kernel_shape": [5], "strides": [2], "pads": [2, 2]}, 1, 19),
    ("average 3-D", "AveragePool", (1, 2, 6, 5, 7), {"kernel_shape": [2, 2, 3], "strides": [2, 1, 2]}, 1, 19),
    ("average opset 7", "AveragePool", (1, 2, 8, 9), {"kernel_shape": [3, 3], "pads": [1, 1, 1, 1]}, 1, 7),
    ("lp p=1", "LpPool", (1, 3, 9, 10), {"kernel_shape": [3, 3], "strides": [2, 2], "p": 1}, 1, 18),
    ("lp p=2 padded", "LpPool", (2, 2, 8, 9), {"kernel_shape": [2, 3], "pads": [1, 1, 1, 1]}, 1, 18),
    ("lp p=3 1-D", "LpPool", (1, 3, 20), {"kernel_shape": [4], "strides": [3], "p": 3}, 1, 18),
    ("lp dilations", "LpPool", (1, 2, 11, 10), {"kernel_shape": [2, 2], "dilations": [2, 3]}, 1, 18),
]


@pytest.mark.parametrize("op,x_shape,attrs,outputs,opset", [c[1:] for c in POOL_CASES], ids=[c[0] for c in POOL_CASES])
def test_pool_matches_onnxruntime(op, x_shape, attrs, outputs, opset):
    _compare(op, {"x": _random(x_shape, 17)}, attrs, outputs, opset)


@pytest.mark.parametrize("op,attrs", [("GlobalAveragePool", {}), ("GlobalMaxPool", {}),
                                      ("GlobalLpPool", {}), ("GlobalLpPool", {"p": 3})])
@pytest.mark.parametrize("x_shape", [(2, 5, 13), (2, 17, 7, 9), (1, 3, 4, 5, 6)], ids=["1-D", "2-D", "3-D"])
def test_global_pool_matches_onnxruntime(op, attrs, x_shape):
    _compare(op, {"x": _random(x_shape, 19)}, attrs, opset=17)


@pytest.mark.parametrize("dtype,eps", [(np.float16, 2.0 ** -10), (ml_dtypes.bfloat16, 2.0 ** -7)],
                         ids=["float16", "bfloat16"])
@pytest.mark.parametrize("case", [POOL_CASES[0], POOL_CASES[13], POOL_CASES[21]], ids=lambda c: c[0])
def test_pool_half_types_round_the_float_result(case, dtype, eps):
    _, op, x_shape, attrs, _, _ = case
    _half_against_float(op, {"x": _random(x_shape, 23)}, attrs, dtype, eps)


# ---- Views and a small network ---------------------------------------------------

@pytest.mark.parametrize("op,w_shape,attrs", [
    ("Conv", (4, 3, 3, 3), {"pads": [1, 1, 1, 1]}),
    ("Conv", (3, 1, 3, 3), {"group": 3, "strides": [2, 2]}),
    ("ConvTranspose", (3, 2, 2, 2), {"strides": [2, 2]}),
    ("MaxPool", None, {"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 1, 1, 1]}),
    ("AveragePool", None, {"kernel_shape": [2, 2], "strides": [2, 2]}),
    ("GlobalAveragePool", None, {}),
])
def test_transposed_input_gives_the_dense_result(op, w_shape, attrs):
    """X reaches the kernel as a transposed view of an NHWC tensor."""
    feed = {"x": _random((2, 9, 10, 3), 29)}
    nodes = [helper.make_node("Transpose", ["x"], ["t"], perm=[0, 3, 1, 2])]
    inits = []
    if w_shape is not None:
        inits.append(numpy_helper.from_array(_random(w_shape, 30), "w"))
    nodes.append(helper.make_node(op, ["t"] + (["w"] if w_shape else []), ["y"], **attrs))
    data = _model(nodes, feed, [("y", TensorProto.FLOAT)], 17, inits)
    np.testing.assert_allclose(_ours(data, feed)[0], _theirs(data, feed)[0], rtol=1e-5, atol=1e-5)


def _small_cnn():
    """Three Conv-BatchNormalization-Relu-MaxPool blocks, GlobalAveragePool, Flatten and Gemm."""
    rng = np.random.default_rng(31)
    nodes, inits, prev, channels = [], [], "x", 3
    for i, out in enumerate([8, 16, 24]):
        inits += [numpy_helper.from_array((rng.standard_normal((out, channels, 3, 3)) * 0.3).astype(np.float32), f"w{i}"),
                  numpy_helper.from_array(rng.standard_normal(out).astype(np.float32) * 0.1, f"b{i}"),
                  numpy_helper.from_array(rng.uniform(0.5, 1.5, out).astype(np.float32), f"scale{i}"),
                  numpy_helper.from_array(rng.standard_normal(out).astype(np.float32) * 0.1, f"shift{i}"),
                  numpy_helper.from_array(rng.standard_normal(out).astype(np.float32) * 0.1, f"mean{i}"),
                  numpy_helper.from_array(rng.uniform(0.5, 2.0, out).astype(np.float32), f"var{i}")]
        nodes += [helper.make_node("Conv", [prev, f"w{i}", f"b{i}"], [f"c{i}"], pads=[1, 1, 1, 1]),
                  helper.make_node("BatchNormalization", [f"c{i}", f"scale{i}", f"shift{i}", f"mean{i}", f"var{i}"],
                                   [f"n{i}"]),
                  helper.make_node("Relu", [f"n{i}"], [f"r{i}"]),
                  helper.make_node("MaxPool", [f"r{i}"], [f"p{i}"], kernel_shape=[2, 2], strides=[2, 2])]
        prev, channels = f"p{i}", out
    inits += [numpy_helper.from_array((rng.standard_normal((10, channels)) * 0.2).astype(np.float32), "fc"),
              numpy_helper.from_array(rng.standard_normal(10).astype(np.float32), "fc_b")]
    nodes += [helper.make_node("GlobalAveragePool", [prev], ["g"]),
              helper.make_node("Flatten", ["g"], ["f"]),
              helper.make_node("Gemm", ["f", "fc", "fc_b"], ["logits"], transB=1)]
    return nodes, inits


def test_small_cnn_matches_onnxruntime():
    nodes, inits = _small_cnn()
    feed = {"x": _random((2, 3, 32, 32), 37)}
    data = _model(nodes, feed, [("logits", TensorProto.FLOAT)], 17, inits)
    (got,), (want,) = _ours(data, feed), _theirs(data, feed)
    assert got.shape == (2, 10)
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)
