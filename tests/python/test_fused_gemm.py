"""com.microsoft FusedGemm with transposed operands, from a model and from eager dispatch."""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto as T
from onnx import helper as h

import dovra

MS = "com.microsoft"
TRANSPOSES = [(0, 0), (1, 0), (0, 1), (1, 1)]


def _operands(trans_a, trans_b, with_c=True, m=5, k=7, n=3):
    rng = np.random.default_rng(10 * trans_a + trans_b)
    a = rng.standard_normal((k, m) if trans_a else (m, k)).astype(np.float32)
    b = rng.standard_normal((n, k) if trans_b else (k, n)).astype(np.float32)
    c = rng.standard_normal((n,)).astype(np.float32)
    return [a, b, c] if with_c else [a, b]


def _attrs(trans_a, trans_b):
    return {"transA": trans_a, "transB": trans_b, "alpha": 0.5, "beta": 2.0, "activation": "LeakyRelu",
            "activation_alpha": 0.1}


def _model(operands, attrs):
    names = ["a", "b", "c"][:len(operands)]
    node = h.make_node("FusedGemm", names, ["y"], domain=MS, **attrs)
    graph = h.make_graph([node], "g", [h.make_tensor_value_info(n, T.FLOAT, list(v.shape))
                                       for n, v in zip(names, operands)],
                         [h.make_tensor_value_info("y", T.FLOAT, None)])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 17), h.make_opsetid(MS, 1)])
    model.ir_version = 8
    return model.SerializeToString(), dict(zip(names, operands))


def _reference(operands, attrs):
    data, feed = _model(operands, attrs)
    return ort.InferenceSession(data, providers=["CPUExecutionProvider"]).run(None, feed)[0]


@pytest.mark.parametrize("trans_a,trans_b", TRANSPOSES)
def test_model_matches_onnxruntime(trans_a, trans_b):
    operands, attrs = _operands(trans_a, trans_b), _attrs(trans_a, trans_b)
    data, feed = _model(operands, attrs)
    session = dovra.InferenceSession(data)
    assert [o.shape for o in session.get_outputs()] == [[5, 3]]
    (got,) = session.run(None, feed)
    np.testing.assert_allclose(got, _reference(operands, attrs), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("trans_a,trans_b", TRANSPOSES)
def test_eager_dispatch_matches_onnxruntime(trans_a, trans_b):
    operands, attrs = _operands(trans_a, trans_b), _attrs(trans_a, trans_b)
    (got,) = dovra.eager.dispatch("FusedGemm", operands, attrs, domain=MS)
    np.testing.assert_allclose(np.asarray(got), _reference(operands, attrs), rtol=1e-5, atol=1e-5)


def test_bias_is_optional():
    operands, attrs = _operands(1, 1, with_c=False), _attrs(1, 1)
    data, feed = _model(operands, attrs)
    (got,) = dovra.InferenceSession(data).run(None, feed)
    np.testing.assert_allclose(got, _reference(operands, attrs), rtol=1e-5, atol=1e-5)
