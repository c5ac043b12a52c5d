"""bfloat16 values crossing the boundary: ml_dtypes arrays in and out."""
import subprocess
import sys
import textwrap

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

import dovra

ml_dtypes = pytest.importorskip("ml_dtypes")
BF16 = ml_dtypes.bfloat16


def _save(path, nodes, inputs, outputs):
    graph = helper.make_graph(nodes, "bf16", inputs, outputs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return str(path)


@pytest.fixture(scope="module")
def cast_paths(tmp_path_factory):
    d = tmp_path_factory.mktemp("bf16")
    to_bf16 = _save(d / "to_bf16.onnx", [helper.make_node("Cast", ["x"], ["y"], to=TensorProto.BFLOAT16)],
                    [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N"])],
                    [helper.make_tensor_value_info("y", TensorProto.BFLOAT16, ["N"])])
    from_bf16 = _save(d / "from_bf16.onnx", [helper.make_node("Cast", ["x"], ["y"], to=TensorProto.FLOAT)],
                      [helper.make_tensor_value_info("x", TensorProto.BFLOAT16, ["N"])],
                      [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N"])])
    matmul = _save(d / "matmul_bf16.onnx", [helper.make_node("MatMul", ["a", "b"], ["c"])],
                   [helper.make_tensor_value_info("a", TensorProto.BFLOAT16, [2, 3]),
                    helper.make_tensor_value_info("b", TensorProto.BFLOAT16, [3, 2])],
                   [helper.make_tensor_value_info("c", TensorProto.BFLOAT16, [2, 2])])
    return to_bf16, from_bf16, matmul


# Values whose rounding to bfloat16 matters: ties to even, a subnormal, the
# largest finite float, infinities and a negative zero.
EDGE = np.array([1.0, 1.00390625, 1.01171875, -3.3, 1e-40, 3.4028235e38, np.inf, -np.inf, -0.0, 65504.0],
                dtype=np.float32)


def test_float_to_bfloat16_rounds_like_ml_dtypes(cast_paths):
    s = dovra.InferenceSession(cast_paths[0])
    (y,) = s.run(None, {"x": EDGE})
    assert y.dtype == BF16 and y.shape == EDGE.shape
    np.testing.assert_array_equal(y.view(np.uint16), EDGE.astype(BF16).view(np.uint16))
    (nan,) = s.run(None, {"x": np.array([np.nan], np.float32)})
    assert np.isnan(nan.astype(np.float32)).all()


def test_bfloat16_input_widens_exactly(cast_paths):
    s = dovra.InferenceSession(cast_paths[1])
    x = EDGE.astype(BF16)
    (y,) = s.run(None, {"x": x})
    assert y.dtype == np.float32
    np.testing.assert_array_equal(y.view(np.uint32), x.astype(np.float32).view(np.uint32))
    assert s.get_inputs()[0].type == "tensor(bfloat16)"


def test_bfloat16_matmul_round_trip(cast_paths):
    s = dovra.InferenceSession(cast_paths[2])
    rng = np.random.default_rng(3)
    a = rng.standard_normal((2, 3)).astype(BF16)
    b = rng.standard_normal((3, 2)).astype(BF16)
    (c,) = s.run(None, {"a": a, "b": b})
    assert c.dtype == BF16 and c.shape == (2, 2)
    want = a.astype(np.float32) @ b.astype(np.float32)
    np.testing.assert_allclose(c.astype(np.float32), want, rtol=1e-2, atol=1e-2)
    (v,) = s.run_with_values(None, {"a": a, "b": b})
    assert v.dtype == BF16
    np.testing.assert_array_equal(v.numpy().view(np.uint16), c.view(np.uint16))


def test_bfloat16_output_without_ml_dtypes_names_the_output(cast_paths):
    code = textwrap.dedent(f"""
        import sys
        sys.modules["ml_dtypes"] = None  # import fails as if not installed
        import numpy as np, dovra
        s = dovra.InferenceSession({cast_paths[0]!r})
        try:
            s.run(None, {{"x": np.ones(2, np.float32)}})
        except RuntimeError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == ('output "y" is bfloat16, which requires the `ml_dtypes` package to represent as a '
                           "numpy array. Install it with `pip install ml_dtypes`.")
