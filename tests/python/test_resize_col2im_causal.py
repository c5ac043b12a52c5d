"""Resize, Col2Im and CausalConvWithState through dovra.InferenceSession.

Resize and Col2Im are compared with onnxruntime on random inputs (scales,
sizes and roi are initializers, as exported models carry them); Col2Im also
with the inverse of an image-to-column expansion written in numpy.
CausalConvWithState is compared with onnxruntime's com.microsoft kernel and
with a numpy reference, whole and fed in pieces with the state passed on.
"""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

import dovra

ELEM = {np.dtype(np.float32): TensorProto.FLOAT, np.dtype(np.float16): TensorProto.FLOAT16,
        np.dtype(np.int64): TensorProto.INT64}


def _model(node, feeds, constants, out_names, out_type, opset, domain_opsets=()):
    graph = helper.make_graph(
        [node], "g", [helper.make_tensor_value_info(n, ELEM[v.dtype], list(v.shape)) for n, v in feeds.items()],
        [helper.make_tensor_value_info(n, out_type, None) for n in out_names],
        [numpy_helper.from_array(v, n) for n, v in constants.items()])
    opsets = [helper.make_opsetid("", opset)] + [helper.make_opsetid(d, v) for d, v in domain_opsets]
    model = helper.make_model(graph, opset_imports=opsets)
    model.ir_version = 8
    return model.SerializeToString()


def _ours(data, feed):
    return [np.asarray(o) for o in dovra.InferenceSession(data).run(None, feed)]


def _theirs(data, feed):
    return ort.InferenceSession(data, providers=["CPUExecutionProvider"]).run(None, feed)


def _random(shape, seed, dtype=np.float32):
    return np.random.default_rng(seed).uniform(-2.0, 2.0, shape).astype(dtype)


# ---- Resize ---------------------------------------------------------------

F = np.float32
# id, X shape, attributes, scales or None, sizes or None, roi or None
RESIZE_CASES = [
    ("nearest up x2 half_pixel", (2, 3, 5, 6), {}, [1, 1, 2, 2], None, None),
    ("nearest down asymmetric floor", (1, 2, 9, 8), {"coordinate_transformation_mode": "asymmetric",
                                                     "nearest_mode": "floor"}, [1, 1, 0.5, 0.75], None, None),
    ("nearest ceil align_corners", (1, 2, 4, 5), {"coordinate_transformation_mode": "align_corners",
                                                  "nearest_mode": "ceil"}, [1, 1, 2, 1.5], None, None),
    ("nearest round_prefer_ceil pytorch", (1, 1, 6, 7), {"coordinate_transformation_mode": "pytorch_half_pixel",
                                                         "nearest_mode": "round_prefer_ceil"}, [1, 1, 1.5, 2], None, None),
    ("nearest 3-D all axes", (2, 3, 4), {}, [2, 1, 0.5], None, None),
    ("linear up half_pixel", (2, 3, 7, 6), {"mode": "linear"}, [1, 1, 2, 1.5], None, None),
    ("linear down half_pixel", (1, 2, 16, 12), {"mode": "linear"}, [1, 1, 0.5, 0.75], None, None),
    ("linear align_corners", (1, 2, 5, 6), {"mode": "linear", "coordinate_transformation_mode": "align_corners"},
     [1, 1, 2, 2], None, None),
    ("linear asymmetric", (1, 2, 5, 6), {"mode": "linear", "coordinate_transformation_mode": "asymmetric"},
     [1, 1, 1.5, 2.5], None, None),
    ("linear pytorch_half_pixel", (1, 2, 8, 1), {"mode": "linear", "coordinate_transformation_mode":
                                                 "pytorch_half_pixel"}, [1, 1, 0.5, 1], None, None),
    ("linear half_pixel_symmetric", (1, 2, 5, 7), {"mode": "linear", "coordinate_transformation_mode":
                                                   "half_pixel_symmetric"}, [1, 1, 2, 0.75], None, None),
    ("linear sizes", (1, 3, 6, 9), {"mode": "linear"}, None, [1, 3, 10, 4], None),
    ("linear axes sizes", (2, 3, 6, 9), {"mode": "linear", "axes": [2, 3]}, None, [11, 5], None),
    ("linear tf_crop_and_resize extrapolation", (1, 2, 6, 8), {"mode": "linear", "coordinate_transformation_mode":
                                                               "tf_crop_and_resize", "extrapolation_value": 7.5},
     None, [1, 2, 5, 6], [0, 0, -0.2, 0.3, 1, 1, 0.8, 1.4]),
    ("cubic up half_pixel", (1, 2, 6, 7), {"mode": "cubic"}, [1, 1, 2, 1.5], None, None),
    ("cubic down", (1, 2, 12, 16), {"mode": "cubic"}, [1, 1, 0.5, 0.75], None, None),
    ("cubic exclude_outside a=-0.5", (1, 1, 7, 6), {"mode": "cubic", "exclude_outside": 1, "cubic_coeff_a": -0.5},
     [1, 1, 1.5, 2], None, None),
    ("cubic align_corners", (1, 2, 5, 5), {"mode": "cubic", "coordinate_transformation_mode": "align_corners"},
     [1, 1, 2, 2], None, None),
    ("cubic asymmetric", (1, 2, 5, 5), {"mode": "cubic", "coordinate_transformation_mode": "asymmetric"},
     [1, 1, 2, 1.5], None, None),
    ("cubic tf_crop_and_resize", (1, 1, 8, 8), {"mode": "cubic", "coordinate_transformation_mode":
                                                "tf_crop_and_resize", "extrapolation_value": -1.0},
     None, [1, 1, 5, 5], [0, 0, 0.1, -0.1, 1, 1, 0.9, 1.2]),
    ("not_larger", (1, 3, 10, 20), {"axes": [2, 3], "keep_aspect_ratio_policy": "not_larger"}, None, [5, 5], None),
    ("not_smaller", (1, 3, 10, 20), {"mode": "linear", "axes": [2, 3], "keep_aspect_ratio_policy": "not_smaller"},
     None, [5, 5], None),
    ("not_larger rounds a half up", (1, 1, 3, 4), {"axes": [2, 3], "keep_aspect_ratio_policy": "not_larger"},
     None, [2, 100], None),
]


@pytest.mark.parametrize("dtype", [np.float32, np.float16], ids=["f32", "f16"])
@pytest.mark.parametrize("case", RESIZE_CASES, ids=[c[0] for c in RESIZE_CASES])
def test_resize_matches_onnxruntime(case, dtype):
    _, shape, attrs, scales, sizes, roi = case
    x = _random(shape, len(shape) * 7 + sum(shape), dtype)
    constants = {"roi": np.array(roi if roi is not None else [], F),
                 "scales": np.array(scales if scales is not None else [], F)}
    if sizes is not None:
        constants["sizes"] = np.array(sizes, np.int64)
    node = helper.make_node("Resize", ["x"] + list(constants), ["y"], **attrs)
    data = _model(node, {"x": x}, constants, ["y"], ELEM[np.dtype(dtype)], 19)
    got, want = _ours(data, {"x": x})[0], _theirs(data, {"x": x})[0]
    assert got.shape == want.shape and got.dtype == want.dtype
    tol = 1e-5 if dtype == np.float32 else 2e-3
    np.testing.assert_allclose(got.astype(F), want.astype(F), rtol=tol, atol=tol)


def test_resize_opset10_and_refusals():
    x = _random((1, 2, 3, 4), 3)
    node = helper.make_node("Resize", ["x", "scales"], ["y"], mode="nearest")
    data = _model(node, {"x": x}, {"scales": np.array([1, 1, 2, 1.5], F)}, ["y"], TensorProto.FLOAT, 10)
    np.testing.assert_array_equal(_ours(data, {"x": x})[0], _theirs(data, {"x": x})[0])
    node = helper.make_node("Resize", ["x", "", "scales"], ["y"], antialias=1, mode="linear")
    data = _model(node, {"x": x}, {"scales": np.array([1, 1, 0.5, 0.5], F)}, ["y"], TensorProto.FLOAT, 19)
    with pytest.raises(Exception, match="antialias=1 is not implemented by the native CPU kernel"):
        _ours(data, {"x": x})


# ---- Col2Im ---------------------------------------------------------------

def _im2col(image, block, dilations, pads, strides):
    """[N, C, *S] -> [N, C*P, L]: the columns of every block position, zero outside the image."""
    n, c = image.shape[:2]
    spatial = image.shape[2:]
    k = len(spatial)
    padded = np.pad(image, [(0, 0), (0, 0)] + [(pads[i], pads[k + i]) for i in range(k)])
    counts = [(spatial[i] + pads[i] + pads[k + i] - (block[i] - 1) * dilations[i] - 1) // strides[i] + 1
              for i in range(k)]
    cols = []
    for q in np.ndindex(*counts):
        patch = [slice(q[i] * strides[i], q[i] * strides[i] + (block[i] - 1) * dilations[i] + 1, dilations[i])
                 for i in range(k)]
        cols.append(padded[(slice(None), slice(None), *patch)].reshape(n, -1))
    return np.stack(cols, axis=-1)


def _col2im_reference(cols, image, block, dilations, pads, strides):
    """The adjoint of _im2col: every column value added back where it came from."""
    n = cols.shape[0]
    k = len(image)
    c = cols.shape[1] // int(np.prod(block))
    padded = np.zeros([n, c] + [image[i] + pads[i] + pads[k + i] for i in range(k)], np.float64)
    counts = [(image[i] + pads[i] + pads[k + i] - (block[i] - 1) * dilations[i] - 1) // strides[i] + 1
              for i in range(k)]
    for l, q in enumerate(np.ndindex(*counts)):
        patch = [slice(q[i] * strides[i], q[i] * strides[i] + (block[i] - 1) * dilations[i] + 1, dilations[i])
                 for i in range(k)]
        padded[(slice(None), slice(None), *patch)] += cols[:, :, l].reshape([n, c] + list(block))
    inner = tuple(slice(pads[i], pads[i] + image[i]) for i in range(k))
    return padded[(slice(None), slice(None), *inner)]


# id, N, C, image, block, dilations, pads, strides
COL2IM_CASES = [
    ("plain", 2, 3, [5, 6], [2, 3], [1, 1], [0, 0, 0, 0], [1, 1]),
    ("strides", 1, 2, [7, 8], [3, 2], [1, 1], [0, 0, 0, 0], [2, 3]),
    ("pads", 1, 2, [5, 5], [3, 3], [1, 1], [1, 2, 2, 1], [1, 1]),
    ("dilations", 2, 1, [9, 7], [2, 3], [3, 2], [0, 0, 0, 0], [1, 1]),
    ("all together", 1, 3, [10, 9], [3, 2], [2, 2], [1, 0, 2, 1], [2, 1]),
    ("3 spatial axes", 1, 2, [4, 5, 3], [2, 2, 2], [1, 1, 1], [0, 1, 0, 0, 0, 1], [1, 2, 1]),
]


@pytest.mark.parametrize("case", COL2IM_CASES, ids=[c[0] for c in COL2IM_CASES])
def test_col2im_matches_onnxruntime_and_the_inverse_expansion(case):
    _, n, c, image, block, dilations, pads, strides = case
    source = _random([n, c] + image, 11 + sum(image))
    cols = _im2col(source, block, dilations, pads, strides).astype(F)
    constants = {"image_shape": np.array(image, np.int64), "block_shape": np.array(block, np.int64)}
    node = helper.make_node("Col2Im", ["cols"] + list(constants), ["y"], dilations=dilations, pads=pads,
                            strides=strides)
    data = _model(node, {"cols": cols}, constants, ["y"], TensorProto.FLOAT, 18)
    got = _ours(data, {"cols": cols})[0]
    np.testing.assert_allclose(got, _col2im_reference(cols, image, block, dilations, pads, strides),
                               rtol=1e-5, atol=1e-5)
    if len(image) == 2:  # onnxruntime's kernel takes two spatial axes
        np.testing.assert_allclose(got, _theirs(data, {"cols": cols})[0], rtol=1e-5, atol=1e-5)


# ---- CausalConvWithState --------------------------------------------------

def _causal_reference(x, w, bias, past, silu):
    b, c, length = x.shape
    k = w.shape[2]
    state = past if past is not None else np.zeros((b, c, k - 1), np.float64)
    z = np.concatenate([state, x], axis=2).astype(np.float64)
    y = np.zeros((b, c, length))
    for j in range(k):
        y += w[None, :, 0, j, None] * z[:, :, j:j + length]
    if bias is not None:
        y += bias[None, :, None]
    if silu:
        y = y / (1 + np.exp(-y))
    return y, z[:, :, length:]


def _causal_model(with_bias, with_past, activation):
    inputs = ["x", "w", "b" if with_bias else "", "past" if with_past else ""]
    while inputs[-1] == "":
        inputs.pop()
    node = helper.make_node("CausalConvWithState", inputs, ["y", "state"], domain="com.microsoft",
                            activation=activation)
    return node


@pytest.mark.parametrize("activation", ["none", "silu"])
@pytest.mark.parametrize("with_bias", [False, True], ids=["no bias", "bias"])
@pytest.mark.parametrize("with_past", [False, True], ids=["no past", "past"])
def test_causal_conv_with_state(with_past, with_bias, activation):
    b, c, length, k = 2, 4, 5, 4
    x = _random((b, c, length), 1)
    w = _random((c, 1, k), 2)
    bias = _random((c,), 3) if with_bias else None
    past = _random((b, c, k - 1), 4) if with_past else None
    feeds = {"x": x, "w": w}
    if bias is not None:
        feeds["b"] = bias
    node = _causal_model(with_bias, with_past, activation)

    def run(x_piece, state, use_ort=False):
        f = dict(feeds, x=x_piece)
        has_past = state is not None
        n = _causal_model(with_bias, has_past, activation)
        if has_past:
            f["past"] = state
        data = _model(n, f, {}, ["y", "state"], TensorProto.FLOAT, 21, [("com.microsoft", 1)])
        return (_theirs if use_ort else _ours)(data, f)

    y_ref, state_ref = _causal_reference(x, w, bias, past, activation == "silu")
    whole = run(x, past)
    np.testing.assert_allclose(whole[0], y_ref, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(whole[1], state_ref, rtol=1e-6, atol=1e-6)
    theirs = run(x, past, use_ort=True)
    np.testing.assert_allclose(whole[0], theirs[0], rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(whole[1], theirs[1], rtol=1e-6, atol=1e-6)
    # Pieces of 2 and 3 with the state passed on give the whole call's results.
    first = run(x[:, :, :2].copy(), past)
    second = run(x[:, :, 2:].copy(), first[1])
    np.testing.assert_array_equal(np.concatenate([first[0], second[0]], axis=2), whole[0])
    np.testing.assert_array_equal(second[1], whole[1])
    assert node.op_type == "CausalConvWithState"
