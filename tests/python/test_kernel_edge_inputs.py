"""Kernels on the edges of their inputs: empty tensors, empty reductions, K past its axis."""
import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper as h

import dovra

COMPARISONS = {"Equal": np.equal, "Greater": np.greater, "Less": np.less,
               "GreaterOrEqual": np.greater_equal, "LessOrEqual": np.less_equal}


@pytest.mark.parametrize("op", sorted(COMPARISONS))
@pytest.mark.parametrize("dtype", [np.float32, np.int64, np.float64])
@pytest.mark.parametrize("shapes", [((0,), (0,)), ((2, 0), (2, 0)), ((0, 16), (1,)), ((0, 3), (3,))])
def test_comparisons_of_empty_tensors(op, dtype, shapes):
    a, b = (np.zeros(s, dtype) for s in shapes)
    (got,) = dovra.eager.dispatch(op, [a, b], {})
    got = np.asarray(got)
    want = COMPARISONS[op](a, b)
    assert got.dtype == np.bool_ and got.shape == want.shape


@pytest.mark.parametrize("op,dtype,want", [
    ("ReduceMax", np.int32, np.iinfo(np.int32).min), ("ReduceMin", np.int32, np.iinfo(np.int32).max),
    ("ReduceMax", np.int64, np.iinfo(np.int64).min), ("ReduceMin", np.int64, np.iinfo(np.int64).max),
    ("ReduceMax", np.float32, -np.inf), ("ReduceMin", np.float32, np.inf),
])
def test_max_and_min_over_an_empty_set_are_the_type_limits(op, dtype, want):
    x = np.zeros((0, 3), dtype)
    (got,) = dovra.eager.dispatch(op, [x, np.array([0], np.int64)], {"keepdims": 0})
    got = np.asarray(got)
    assert got.dtype == dtype
    np.testing.assert_array_equal(got, np.full((3,), want, dtype))


def _topk_model(k, k_is_initializer):
    node = h.make_node("TopK", ["x", "k"], ["v", "i"], axis=1)
    inputs = [h.make_tensor_value_info("x", T.FLOAT, [2, 3])]
    inits = []
    if k_is_initializer:
        inits = [h.make_tensor("k", T.INT64, [1], [k])]
    else:
        inputs.append(h.make_tensor_value_info("k", T.INT64, [1]))
    graph = h.make_graph([node], "g", inputs, [h.make_tensor_value_info("v", T.FLOAT, None),
                                              h.make_tensor_value_info("i", T.INT64, None)],
                         initializer=inits)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 17)])
    model.ir_version = 8
    return model.SerializeToString()


@pytest.mark.parametrize("k", [4, 2 ** 40])
def test_topk_refuses_k_past_its_axis_before_sizing_outputs(k):
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    with pytest.raises(ValueError, match="exceeds the extent 3"):
        dovra.eager.dispatch("TopK", [x, np.array([k], np.int64)], {"axis": 1}, outputs=2)
    with pytest.raises(ValueError, match="exceeds the extent 3"):
        dovra.InferenceSession(_topk_model(k, True))
    session = dovra.InferenceSession(_topk_model(k, False))
    with pytest.raises(Exception) as raised:
        session.run(None, {"x": x, "k": np.array([k], np.int64)})
    assert "allocate" not in str(raised.value)
    v, i = session.run(None, {"x": x, "k": np.array([2], np.int64)})
    np.testing.assert_array_equal(i, [[2, 1], [2, 1]])


def _relu_neg_model(n):
    graph = h.make_graph([h.make_node("Relu", ["x"], ["y"]), h.make_node("Neg", ["y"], ["z"])], "g",
                         [h.make_tensor_value_info("x", T.FLOAT, [n])],
                         [h.make_tensor_value_info("z", T.FLOAT, None)])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 17)])
    model.ir_version = 8
    return model.SerializeToString()


def test_declared_activations_are_reserved_at_the_first_run():
    # A tiny model declaring a 2^61-element input: refused at build, by size,
    # instead of committing the memory (or failing as a kernel).
    with pytest.raises(ValueError, match="activation memory for the declared shapes needs"):
        dovra.InferenceSession(_relu_neg_model(2 ** 61))
    # Within the limit the session builds; its buffers come with the first run.
    session = dovra.InferenceSession(_relu_neg_model(4))
    (z,) = session.run(None, {"x": np.array([-1, 2, -3, 4], np.float32)})
    np.testing.assert_array_equal(z, [0, -2, 0, -4])
