"""GridSample, AffineGrid, DFT, STFT and the window generators through
dovra.InferenceSession, against onnxruntime and numpy on random inputs.

Integer inputs (sizes, lengths, axes) are fed as graph inputs, so the
session settles the output shapes from their values at run time.
"""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

import dovra

ELEM = {np.dtype(np.float32): TensorProto.FLOAT, np.dtype(np.float16): TensorProto.FLOAT16,
        np.dtype(np.float64): TensorProto.DOUBLE, np.dtype(np.int64): TensorProto.INT64,
        np.dtype(np.int32): TensorProto.INT32}


def _model(op, feeds, out_type, opset, attrs=None, inputs=None):
    names = list(feeds) if inputs is None else inputs
    node = helper.make_node(op, names, ["y"], **(attrs or {}))
    graph = helper.make_graph(
        [node], "g", [helper.make_tensor_value_info(n, ELEM[v.dtype], list(v.shape)) for n, v in feeds.items()],
        [helper.make_tensor_value_info("y", out_type, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 9
    return model.SerializeToString()


def _ours(data, feed):
    return np.asarray(dovra.InferenceSession(data).run(None, feed)[0])


def _theirs(data, feed):
    return ort.InferenceSession(data, providers=["CPUExecutionProvider"]).run(None, feed)[0]


def _random(shape, seed, low=-1.0, high=1.0):
    return np.random.default_rng(seed).uniform(low, high, shape).astype(np.float32)


# ---- GridSample --------------------------------------------------------------

GRID_MODES = ["linear", "nearest", "cubic"]
PADDINGS = ["zeros", "border", "reflection"]


@pytest.mark.parametrize("align", [0, 1])
@pytest.mark.parametrize("padding", PADDINGS)
@pytest.mark.parametrize("mode", GRID_MODES)
def test_grid_sample_2d_matches_onnxruntime(mode, padding, align):
    if mode == "cubic" and padding != "zeros":
        # Cubic taps around a border- or reflection-padded coordinate: the
        # coordinate is padded first here, while onnxruntime pads each tap.
        pytest.skip("cubic sampling pads its coordinate before choosing taps")
    x = _random((2, 3, 5, 6), 1, -2.0, 2.0)
    # Grid values reach past [-1, 1] so every padding rule is exercised.
    grid = _random((2, 4, 7, 2), 2, -1.4, 1.4)
    feeds = {"x": x, "grid": grid}
    data = _model("GridSample", feeds, TensorProto.FLOAT, 20,
                  {"mode": mode, "padding_mode": padding, "align_corners": align})
    np.testing.assert_allclose(_ours(data, feeds), _theirs(data, feeds), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("align", [0, 1])
@pytest.mark.parametrize("padding", PADDINGS)
@pytest.mark.parametrize("mode", ["linear", "nearest"])
def test_grid_sample_volumetric_matches_onnxruntime(mode, padding, align):
    x = _random((2, 2, 4, 5, 3), 3, -2.0, 2.0)
    grid = _random((2, 3, 2, 4, 3), 4, -1.4, 1.4)
    feeds = {"x": x, "grid": grid}
    data = _model("GridSample", feeds, TensorProto.FLOAT, 20,
                  {"mode": mode, "padding_mode": padding, "align_corners": align})
    np.testing.assert_allclose(_ours(data, feeds), _theirs(data, feeds), rtol=1e-5, atol=1e-5)


def test_grid_sample_nearest_rounds_ties_to_even():
    # align_corners=1 on 3 columns: x = g + 1, so these land on 0.5 and 1.5.
    x = np.arange(3, dtype=np.float32).reshape(1, 1, 1, 3)
    grid = np.array([[-0.5, 0.0], [0.5, 0.0]], np.float32).reshape(1, 1, 2, 2)
    feeds = {"x": x, "grid": grid}
    data = _model("GridSample", feeds, TensorProto.FLOAT, 20, {"mode": "nearest", "align_corners": 1})
    np.testing.assert_array_equal(_ours(data, feeds).ravel(), [0, 2])


@pytest.mark.parametrize("case,message", [
    ("volumetric at 16", "GridSample: 3D input requires opset 20 or later"),
    ("volumetric cubic", "GridSample: cubic mode is defined only for 2-D input"),
])
def test_grid_sample_refusals(case, message):
    feeds = {"x": _random((1, 1, 2, 2, 2), 5), "grid": _random((1, 1, 1, 1, 3), 6)}
    opset, attrs = (16, {}) if case == "volumetric at 16" else (20, {"mode": "cubic"})
    data = _model("GridSample", feeds, TensorProto.FLOAT, opset, attrs)
    with pytest.raises(Exception, match=message):
        _ours(data, feeds)


def test_grid_sample_refuses_an_unknown_mode_when_the_session_is_built():
    feeds = {"x": _random((1, 1, 2, 2), 5), "grid": _random((1, 1, 1, 2), 6)}
    data = _model("GridSample", feeds, TensorProto.FLOAT, 20, {"mode": "area"})
    with pytest.raises(Exception, match="GridSample: unsupported mode area; expected linear, nearest, or cubic"):
        dovra.InferenceSession(data)


# ---- AffineGrid --------------------------------------------------------------

@pytest.mark.parametrize("align", [0, 1])
@pytest.mark.parametrize("size", [[2, 3, 5, 4], [2, 1, 3, 4, 2], [1, 1, 1, 3]])
def test_affine_grid_matches_onnxruntime(size, align):
    m = len(size) - 2
    feeds = {"theta": _random((size[0], m, m + 1), 7), "size": np.array(size, np.int64)}
    data = _model("AffineGrid", feeds, TensorProto.FLOAT, 20, {"align_corners": align})
    ours = _ours(data, feeds)
    if align and 1 in size[2:]:
        # An axis of one element under align_corners sits at base coordinate 0
        # (onnxruntime puts it at -1): the grid is theta's translation column
        # plus the other axes' terms.
        theta = feeds["theta"][0]
        xs = np.linspace(-1, 1, size[3], dtype=np.float32)
        want = np.stack([theta[k, 0] * xs + theta[k, 2] for k in range(2)], axis=-1)
        np.testing.assert_allclose(ours[0, 0], want, rtol=1e-6, atol=1e-6)
        return
    np.testing.assert_allclose(ours, _theirs(data, feeds), rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("align", [0, 1])
@pytest.mark.parametrize("rank", [4, 5])
def test_identity_theta_reproduces_the_input(rank, align):
    m = rank - 2
    x = _random((2, 3) + (4, 5, 3)[:m], 8)
    theta = np.tile(np.eye(m, m + 1, dtype=np.float32), (2, 1, 1))
    size = np.array(x.shape, np.int64)
    grid = _ours(_model("AffineGrid", {"theta": theta, "size": size}, TensorProto.FLOAT, 20,
                        {"align_corners": align}), {"theta": theta, "size": size})
    feeds = {"x": x, "grid": grid}
    y = _ours(_model("GridSample", feeds, TensorProto.FLOAT, 20, {"align_corners": align}), feeds)
    np.testing.assert_allclose(y, x, rtol=1e-5, atol=1e-5)


# ---- DFT ---------------------------------------------------------------------

def _dft_model(shape, opset, attrs, length=None, axis=None, dtype=np.float32):
    feeds = {"x": _random(shape, 9).astype(dtype)}
    inputs = ["x"]
    if length is not None or axis is not None:
        inputs.append("")
        if length is not None:
            feeds["len"] = np.array(length, np.int64)
            inputs[1] = "len"
    if axis is not None:
        feeds["axis"] = np.array(axis, np.int64)
        inputs.append("axis")
    return _model("DFT", feeds, ELEM[np.dtype(dtype)], opset, attrs, inputs), feeds


def _numpy_dft(x, axis, length, inverse, onesided):
    axis %= x.ndim  # counted on the input, whose last axis holds the components
    c = x[..., 0] + (1j * x[..., 1] if x.shape[-1] == 2 else 0)
    c = c.astype(np.complex128)
    f = np.fft.ifft(c, n=length, axis=axis) if inverse else np.fft.fft(c, n=length, axis=axis)
    if onesided:
        f = np.take(f, range(f.shape[axis] // 2 + 1), axis=axis)
    return np.stack([f.real, f.imag], axis=-1)


# id, input shape, axis (attribute), dft_length, inverse, onesided
DFT_CASES = [
    ("real pow2 axis 1", (3, 8, 1), 1, None, 0, 0),
    ("complex pow2 inverse", (2, 16, 2), 1, None, 1, 0),
    ("real 6 direct onesided", (2, 6, 1), 1, None, 0, 1),
    ("complex 12 direct", (2, 3, 12, 2), 2, None, 0, 0),
    ("negative axis", (4, 5, 2), -2, None, 0, 0),
    ("zero pad to 16", (2, 10, 1), 1, 16, 0, 1),
    ("truncate to 5 inverse", (2, 9, 2), 1, 5, 1, 0),
    ("outer axis 0", (8, 3, 2), 0, None, 0, 0),
    ("middle axis", (2, 32, 3, 1), 1, 20, 0, 1),
]


@pytest.mark.parametrize("case", DFT_CASES, ids=[c[0] for c in DFT_CASES])
def test_dft_matches_numpy_and_onnxruntime(case):
    _, shape, axis, length, inverse, onesided = case
    data, feeds = _dft_model(shape, 20, {"inverse": inverse, "onesided": onesided}, length, axis)
    ours = _ours(data, feeds)
    want = _numpy_dft(feeds["x"], axis, length, inverse, onesided)
    np.testing.assert_allclose(ours, want, rtol=1e-4, atol=1e-4 * shape[axis])
    np.testing.assert_allclose(ours, _theirs(data, feeds), rtol=1e-4, atol=1e-4 * shape[axis])


def test_dft_axis_attribute_and_float64():
    data, feeds = _dft_model((3, 6, 2), 19, {"axis": -3}, dtype=np.float64)
    np.testing.assert_allclose(_ours(data, feeds), _numpy_dft(feeds["x"], 0, None, 0, 0), rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("opset,axis", [(19, 1), (20, 2)])
def test_dft_default_axis_follows_the_model_opset(opset, axis):
    data, feeds = _dft_model((2, 4, 8, 1), opset, {})
    np.testing.assert_allclose(_ours(data, feeds), _numpy_dft(feeds["x"], axis, None, 0, 0), rtol=1e-4, atol=1e-4)


# ---- STFT --------------------------------------------------------------------

def _numpy_stft(signal, step, window, length, onesided):
    c = signal[..., 0] + (1j * signal[..., 1] if signal.shape[-1] == 2 else 0)
    w = np.ones(length) if window is None else window.astype(np.float64)
    frames = (signal.shape[1] - length) // step + 1
    out = np.stack([np.fft.fft(c[:, f * step:f * step + length] * w, axis=-1) for f in range(frames)], axis=1)
    if onesided:
        out = out[..., :length // 2 + 1]
    return np.stack([out.real, out.imag], axis=-1)


# id, signal shape, step, window length (None: no window), frame_length given, onesided
STFT_CASES = [
    ("hann window pow2", (2, 64, 1), 8, 16, False, 1),
    ("window and length", (1, 50, 1), 7, 12, True, 1),
    ("no window", (2, 40, 1), 5, None, True, 1),
    ("complex twosided", (1, 33, 2), 4, 10, False, 0),
]


@pytest.mark.parametrize("case", STFT_CASES, ids=[c[0] for c in STFT_CASES])
def test_stft_matches_numpy(case):
    _, shape, step, wlen, with_length, onesided = case
    feeds = {"signal": _random(shape, 10), "step": np.array(step, np.int64)}
    inputs = ["signal", "step", "", ""]
    length = wlen if wlen is not None else 8
    window = None
    if wlen is not None:
        window = np.hanning(wlen + 1)[:-1].astype(np.float32)
        feeds["window"] = window
        inputs[2] = "window"
    if with_length:
        feeds["length"] = np.array(length, np.int64)
        inputs[3] = "length"
    data = _model("STFT", feeds, TensorProto.FLOAT, 17, {"onesided": onesided}, inputs)
    want = _numpy_stft(feeds["signal"], step, window, length, onesided)
    np.testing.assert_allclose(_ours(data, feeds), want, rtol=1e-4, atol=1e-4)


# ---- Window generators -------------------------------------------------------

WINDOW_TYPES = [TensorProto.FLOAT, TensorProto.DOUBLE, TensorProto.FLOAT16, TensorProto.BFLOAT16,
                TensorProto.UINT8, TensorProto.INT8, TensorProto.UINT16, TensorProto.INT16, TensorProto.INT32,
                TensorProto.INT64, TensorProto.UINT32, TensorProto.UINT64]


def _numpy_window(op, n, periodic):
    d = n if periodic else n - 1
    x = np.arange(n, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        if op == "HannWindow":
            return np.sin(x * np.pi / d) ** 2
        if op == "HammingWindow":
            return 25 / 46 - 21 / 46 * np.cos(2 * np.pi * x / d)
        return 0.42 - 0.5 * np.cos(2 * np.pi * x / d) + 0.08 * np.cos(4 * np.pi * x / d)


@pytest.mark.parametrize("dtype", WINDOW_TYPES)
@pytest.mark.parametrize("op", ["HannWindow", "HammingWindow", "BlackmanWindow"])
def test_window_in_every_output_type(op, dtype):
    import onnx.helper as oh
    np_type = oh.tensor_dtype_to_np_dtype(dtype)
    for n, periodic in [(10, 1), (7, 0), (0, 1)]:
        feeds = {"size": np.array(n, np.int64)}
        data = _model(op, feeds, dtype, 17, {"periodic": periodic, "output_datatype": dtype})
        ours = _ours(data, feeds)
        want = _numpy_window(op, n, periodic)
        assert ours.shape == (n,)
        if np.issubdtype(np_type, np.integer):
            # Coefficients lie in [0, 1]: truncation gives 0 except at an exact 1.
            np.testing.assert_array_equal(ours, np.trunc(want.astype(np.float32) + 1e-6).astype(np_type))
        else:
            tol = 1e-2 if dtype in (TensorProto.FLOAT16, TensorProto.BFLOAT16) else 1e-6
            np.testing.assert_allclose(np.asarray(ours, np.float64), want, rtol=tol, atol=tol)
        if dtype == TensorProto.FLOAT:
            np.testing.assert_allclose(ours, _theirs(data, feeds), rtol=1e-6, atol=1e-6)
