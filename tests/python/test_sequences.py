"""Sequence operators inside a run, against onnxruntime; sequences cross the
Python boundary as lists of numpy arrays, and each refusal is a clear
exception with its fixed text."""
import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto as T
from onnx import helper as h

import dovra

RNG = np.random.default_rng(24)


def model(nodes, inputs, outputs, initializers=(), opset=17):
    graph = h.make_graph(nodes, "seq", inputs, outputs, initializer=list(initializers))
    return h.make_model(graph, opset_imports=[h.make_opsetid("", opset)]).SerializeToString()


def tensor(name, elem=T.FLOAT, shape=None):
    return h.make_tensor_value_info(name, elem, shape)


def seq(name, elem=T.FLOAT):
    return h.make_tensor_sequence_value_info(name, elem, None)


def ints(name, values, dims=None):
    values = np.asarray(values, np.int64)
    return onnx.numpy_helper.from_array(values.reshape(dims if dims is not None else values.shape), name)


def rand(*shape, dtype=np.float32):
    return RNG.standard_normal(shape).astype(dtype)


# (name, model bytes, feed)
CASES = [
    ("split chunks, erase last, insert at -1, at, length, stack",
     model([h.make_node("SplitToSequence", ["x", "two"], ["s"], axis=0),
            h.make_node("SequenceErase", ["s"], ["e"]),
            h.make_node("SequenceInsert", ["e", "y", "minus_one"], ["i"]),
            h.make_node("SequenceAt", ["i", "minus_one"], ["at"]),
            h.make_node("SequenceLength", ["i"], ["n"]),
            h.make_node("ConcatFromSequence", ["i"], ["stacked"], axis=-1, new_axis=1)],
           [tensor("x", shape=[6, 3]), tensor("y", shape=[2, 3])],
           [seq("i"), tensor("at"), tensor("n", T.INT64, []), tensor("stacked")],
           [ints("two", 2, []), ints("minus_one", -1, [])]),
     {"x": rand(6, 3), "y": rand(2, 3)}),
    ("split list sizes with a zero, concat on the split axis",
     model([h.make_node("SplitToSequence", ["x", "sizes"], ["s"], axis=1),
            h.make_node("ConcatFromSequence", ["s"], ["c"], axis=1)],
           [tensor("x", shape=[2, 5])], [seq("s"), tensor("c")], [ints("sizes", [2, 0, 3])]),
     {"x": rand(2, 5)}),
    ("split without sizes, keepdims 0, strided columns",
     model([h.make_node("SplitToSequence", ["x"], ["s"], axis=1, keepdims=0),
            h.make_node("SequenceAt", ["s", "one"], ["col"]),
            h.make_node("ConcatFromSequence", ["s"], ["c"], axis=0, new_axis=1)],
           [tensor("x", shape=[3, 4])], [seq("s"), tensor("col"), tensor("c")], [ints("one", 1, [])]),
     {"x": rand(3, 4)}),
    ("construct, erase at -2, concat along axis 1",
     model([h.make_node("SequenceConstruct", ["a", "b", "c"], ["s"]),
            h.make_node("SequenceErase", ["s", "minus_two"], ["e"]),
            h.make_node("ConcatFromSequence", ["e"], ["out"], axis=1)],
           [tensor("a", shape=[2, 1]), tensor("b", shape=[2, 2]), tensor("c", shape=[2, 3])],
           [tensor("out"), seq("e")], [ints("minus_two", -2, [])]),
     {"a": rand(2, 1), "b": rand(2, 2), "c": rand(2, 3)}),
    ("empty int64 sequence, insert at back and front, concat",
     model([h.make_node("SequenceEmpty", [], ["s"], dtype=T.INT64),
            h.make_node("SequenceInsert", ["s", "x"], ["s1"]),
            h.make_node("SequenceInsert", ["s1", "y", "zero"], ["s2"]),
            h.make_node("ConcatFromSequence", ["s2"], ["c"], axis=0)],
           [tensor("x", T.INT64, [3]), tensor("y", T.INT64, [2])], [tensor("c", T.INT64), seq("s2", T.INT64)],
           [ints("zero", 0, [])]),
     {"x": np.arange(3, dtype=np.int64), "y": np.array([7, 8], np.int64)}),
    ("a fed sequence: insert, at, length, concat, passed through",
     model([h.make_node("SequenceInsert", ["s", "x", "one"], ["s1"]),
            h.make_node("SequenceAt", ["s1", "minus_one"], ["last"]),
            h.make_node("SequenceLength", ["s1"], ["n"]),
            h.make_node("ConcatFromSequence", ["s1"], ["c"], axis=-1)],
           [seq("s"), tensor("x", shape=[2, 2])],
           [tensor("last"), tensor("n", T.INT64, []), tensor("c"), seq("s1")],
           [ints("one", 1, []), ints("minus_one", -1, [])]),
     {"s": [rand(2, 3), rand(2, 1)], "x": rand(2, 2)}),
] + [
    (f"empty sequence of {np.dtype(onnx.helper.tensor_dtype_to_np_dtype(elem)).name}",
     model([h.make_node("SequenceEmpty", [], ["s"], dtype=elem),
            h.make_node("SequenceLength", ["s"], ["n"])],
           [], [seq("s", elem), tensor("n", T.INT64, [])]),
     {})
    for elem in (T.FLOAT16, T.INT32, T.DOUBLE, T.UINT8, T.BOOL)
]


def assert_same(got, want):
    if isinstance(want, list):
        assert isinstance(got, list) and len(got) == len(want)
        for g, w in zip(got, want):
            assert_same(g, w)
        return
    got = np.asarray(got)
    assert got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("name,model_bytes,feed", CASES, ids=[c[0] for c in CASES])
def test_matches_onnxruntime(name, model_bytes, feed):
    want = ort.InferenceSession(model_bytes, providers=["CPUExecutionProvider"]).run(None, feed)
    session = dovra.InferenceSession(model_bytes)
    for _ in range(2):  # a second run reuses what the first one shared
        assert_same(session.run(None, feed), want)


def test_sequence_values_and_call_forms():
    _, model_bytes, feed = CASES[5]
    session = dovra.InferenceSession(model_bytes)
    values = session.run_with_values(None, feed)
    assert isinstance(values[3], list) and len(values[3]) == 3
    assert all(isinstance(v, dovra.DovraValue) for v in values[3])
    np.testing.assert_array_equal(values[3][1].numpy(), feed["x"])
    out = session(feed)
    assert isinstance(out["s1"], list) and len(out["s1"]) == 3


def test_tensor_elements_read_after_sharing():
    # y is put into a sequence and read again by a kernel afterwards.
    m = model([h.make_node("Relu", ["x"], ["y"]),
               h.make_node("SequenceConstruct", ["y", "y"], ["s"]),
               h.make_node("Neg", ["y"], ["z"]),
               h.make_node("ConcatFromSequence", ["s"], ["c"], axis=0)],
              [tensor("x", shape=[4])], [tensor("z"), tensor("c"), seq("s")])
    x = rand(4)
    session = dovra.InferenceSession(m)
    for _ in range(3):
        z, c, s = session.run(None, {"x": x})
        np.testing.assert_array_equal(z, -np.maximum(x, 0))
        np.testing.assert_array_equal(c, np.concatenate([np.maximum(x, 0)] * 2))
        assert len(s) == 2


def refusal(nodes, inputs, outputs, initializers=()):
    return dovra.InferenceSession(model(nodes, inputs, outputs, initializers))


POS = [tensor("x", shape=[2]), tensor("p", T.INT64, None)]
REFUSALS = [
    ("position out of range",
     [h.make_node("SequenceConstruct", ["x"], ["s"]), h.make_node("SequenceAt", ["s", "p"], ["y"])],
     POS, {"x": np.ones(2, np.float32), "p": np.array(1, np.int64)},
     "Sequence op SequenceAt: SequenceAt index 1 is out of bounds for a sequence of length 1 (valid range [-1, 0])"),
    ("position of rank 1",
     [h.make_node("SequenceConstruct", ["x"], ["s"]), h.make_node("SequenceAt", ["s", "p"], ["y"])],
     POS, {"x": np.ones(2, np.float32), "p": np.array([0], np.int64)},
     "Sequence op SequenceAt: position input must be a rank-0 scalar, got rank 1 with shape [1]"),
    ("float position",
     [h.make_node("SequenceConstruct", ["x"], ["s"]), h.make_node("SequenceAt", ["s", "p"], ["y"])],
     [tensor("x", shape=[2]), tensor("p", T.FLOAT, [])], {"x": np.ones(2, np.float32), "p": np.array(0, np.float32)},
     "Sequence op SequenceAt: position input has dtype Float32, expected an integer (int32/int64). To fix: provide "
     "an int64 scalar index"),
    ("element type",  # the fed list holds Int64 arrays, not what the model declares
     [h.make_node("SequenceInsert", ["s", "x"], ["y"])],
     [seq("s"), tensor("x", shape=[2])], {"s": [np.ones(2, np.int64)], "x": np.ones(2, np.float32)},
     "Sequence op SequenceInsert: SequenceInsert element dtype Float32 does not match expected Int64; ONNX "
     "sequences are homogeneous. To fix: Cast the tensor to Int64"),
    ("missing input",
     [h.make_node("SequenceEmpty", [], ["s"]), h.make_node("SequenceInsert", ["s", ""], ["y"])],
     [], {},
     "Sequence op SequenceInsert: a required input is missing (omitted None slot). To fix: connect all required "
     "inputs of this Sequence op"),
    ("split rank",
     [h.make_node("SplitToSequence", ["x", "p"], ["s"])],
     [tensor("x", shape=[2]), tensor("p", T.INT64, [2, 1])], {"x": np.ones(2, np.float32), "p": np.ones((2, 1), np.int64)},
     "Sequence op SplitToSequence: 'split' input must be rank 0 (chunk size) or rank 1 (explicit sizes), got rank 2 "
     "with shape [2, 1]"),
    ("unknown dtype",
     [h.make_node("SequenceEmpty", [], ["s"], dtype=27), h.make_node("SequenceLength", ["s"], ["y"])], [], {},
     "Sequence op SequenceEmpty: attribute 'dtype' = 27 is not a known ONNX TensorProto.DataType. To fix: use a "
     "valid element dtype id (e.g. 1=float32, 7=int64)"),
    ("dtype of the wrong kind",
     [h.make_node("SequenceEmpty", [], ["s"], dtype=1.0), h.make_node("SequenceLength", ["s"], ["y"])], [], {},
     "Sequence op SequenceEmpty: node <unnamed node #0>: attribute 'dtype' must be an INT attribute. To fix: set "
     "'dtype' as an integer"),
    ("axis of the wrong kind",
     [h.make_node("SplitToSequence", ["x"], ["s"], axis=[0]), h.make_node("SequenceLength", ["s"], ["y"])],
     [tensor("x", shape=[2])], {"x": np.ones(2, np.float32)},
     "Sequence op SplitToSequence: node <unnamed node #0>: attribute 'axis' must be an INT attribute. To fix: set "
     "'axis' as an integer"),
    ("concat of an empty sequence",
     [h.make_node("SequenceEmpty", [], ["s"]), h.make_node("ConcatFromSequence", ["s"], ["y"], axis=0)], [], {},
     "Sequence op ConcatFromSequence: ConcatFromSequence has invalid split specification: cannot concatenate an "
     "empty sequence"),
    ("a tensor where a sequence belongs",
     [h.make_node("SequenceLength", ["x"], ["y"])], [tensor("x", shape=[2])], {"x": np.ones(2, np.float32)},
     "Sequence op SequenceLength: input value#0 is not a live sequence. To fix: ensure it is produced by a "
     "Sequence-producing op (SequenceEmpty/Construct/Insert/Erase/SplitToSequence)"),
]


@pytest.mark.parametrize("name,nodes,inputs,feed,text", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(name, nodes, inputs, feed, text):
    session = dovra.InferenceSession(model(nodes, inputs, [h.make_empty_tensor_value_info(nodes[-1].output[0])]))
    with pytest.raises(RuntimeError) as raised:
        session.run(None, feed)
    assert str(raised.value) == text


def test_mixed_element_types_in_a_fed_list():
    _, model_bytes, feed = CASES[5]
    session = dovra.InferenceSession(model_bytes)
    with pytest.raises(ValueError, match="SequenceConstruct element 1 dtype Int64 does not match expected Float32"):
        session.run(None, {"s": [rand(2, 1), np.ones((2, 1), np.int64)], "x": feed["x"]})


def test_concat_without_axis_is_refused_when_loading():
    m = model([h.make_node("SequenceConstruct", ["x"], ["s"]), h.make_node("ConcatFromSequence", ["s"], ["y"])],
              [tensor("x", shape=[2])], [h.make_empty_tensor_value_info("y")])
    with pytest.raises(ValueError, match="requires the mandatory 'axis' attribute"):
        dovra.InferenceSession(m)
