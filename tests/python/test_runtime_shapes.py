"""Shapes settled at run time (symbolic, undeclared, value-dependent) and scalar inputs."""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto as T
from onnx import helper as h

import dovra


def _pair(nodes, inputs, outputs, opset=18):
    model = h.make_model(h.make_graph(nodes, "g", inputs, outputs), opset_imports=[h.make_opsetid("", opset)])
    data = model.SerializeToString()
    return dovra.InferenceSession(data), ort.InferenceSession(data, providers=["CPUExecutionProvider"])


def _same(ours, ref, feed):
    got, want = ours.run(None, feed), ref.run(None, feed)
    for g, w in zip(got, want):
        assert g.shape == w.shape and g.dtype == w.dtype
        np.testing.assert_allclose(g, w, rtol=1e-6)


@pytest.mark.parametrize("keepdims", [0, 1])
def test_output_shape_decided_by_runtime_values(keepdims):
    # The axes arrive at run time, so nothing about y's shape is known before.
    node = h.make_node("ReduceSum", ["x", "axes"], ["y"], keepdims=keepdims)
    ours, ref = _pair([node], [h.make_tensor_value_info("x", T.FLOAT, [3, 2, 2]),
                               h.make_tensor_value_info("axes", T.INT64, [1])],
                      [h.make_tensor_value_info("y", T.FLOAT, None)])
    x = np.arange(12, dtype=np.float32).reshape(3, 2, 2)
    for axis in (0, 1, 2):
        _same(ours, ref, {"x": x, "axes": np.array([axis], np.int64)})


def test_input_without_a_declared_shape_takes_what_is_fed():
    node = h.make_node("Relu", ["x"], ["y"])
    ours, ref = _pair([node], [h.make_tensor_value_info("x", T.FLOAT, None)],
                      [h.make_tensor_value_info("y", T.FLOAT, None)])
    for shape in [(), (4,), (2, 3, 5)]:
        _same(ours, ref, {"x": np.random.default_rng(1).standard_normal(shape).astype(np.float32)})


def test_fill_of_unknown_extent_keeps_the_fill_type():
    # ConstantOfShape fed by a shape whose length is known but whose values
    # arrive at run time (the pattern of LayerNormalization's function body).
    nodes = [h.make_node("ConstantOfShape", ["dims"], ["ones"], value=h.make_tensor("v", T.INT64, [1], [1])),
             h.make_node("Concat", ["ones", "ones"], ["y"], axis=0)]
    ours, ref = _pair(nodes, [h.make_tensor_value_info("dims", T.INT64, [1])],
                      [h.make_tensor_value_info("y", T.INT64, None)])
    for n in (0, 1, 5):
        _same(ours, ref, {"dims": np.array([n], np.int64)})


@pytest.mark.parametrize("dtype,np_dtype", [(T.FLOAT16, np.float16), (T.INT32, np.int32), (T.DOUBLE, np.float64)])
def test_element_type_left_open_by_inference_comes_from_the_run(dtype, np_dtype):
    # The Expand target arrives at run time, so inference gives its output
    # neither shape nor type; the chain after it must still run in x's type.
    nodes = [h.make_node("Expand", ["x", "target"], ["e"]),
             h.make_node("Mul", ["e", "e"], ["m"]),
             h.make_node("Add", ["m", "x"], ["y"])]
    ours, ref = _pair(nodes, [h.make_tensor_value_info("x", dtype, [2, 1, 3]),
                              h.make_tensor_value_info("target", T.INT64, [3])],
                      [h.make_tensor_value_info("y", dtype, None)])
    x = np.arange(6).reshape(2, 1, 3).astype(np_dtype)
    for target in ([2, 4, 3], [1, 1, 1], [2, 1, 3]):
        _same(ours, ref, {"x": x, "target": np.array(target, np.int64)})


def test_numpy_scalars_are_rank_zero():
    node = h.make_node("Add", ["x", "s"], ["y"])
    ours, _ = _pair([node], [h.make_tensor_value_info("x", T.FLOAT, [3]), h.make_tensor_value_info("s", T.FLOAT, [])],
                    [h.make_tensor_value_info("y", T.FLOAT, [3])])
    x = np.arange(3, dtype=np.float32)
    for s in (np.float32(2.5), np.array(2.5, np.float32), 2.5):
        (y,) = ours.run(None, {"x": x, "s": np.float32(s) if isinstance(s, float) else s})
        np.testing.assert_array_equal(y, x + np.float32(2.5))


def test_mlp_block_with_symbolic_batch_matches_numpy():
    # MatMul, Add, Relu, Reshape and Transpose under one symbolic batch
    # dimension; each run binds its own batch.
    rng = np.random.default_rng(7)
    w = rng.standard_normal((6, 8)).astype(np.float32)
    b = rng.standard_normal(8).astype(np.float32)
    inits = [h.make_tensor("w", T.FLOAT, w.shape, w.ravel()), h.make_tensor("b", T.FLOAT, b.shape, b),
             h.make_tensor("shape", T.INT64, [3], [-1, 2, 4])]
    nodes = [h.make_node("MatMul", ["x", "w"], ["xw"]), h.make_node("Add", ["xw", "b"], ["z"]),
             h.make_node("Relu", ["z"], ["r"]), h.make_node("Reshape", ["r", "shape"], ["r3"]),
             h.make_node("Transpose", ["r3"], ["y"], perm=[0, 2, 1])]
    graph = h.make_graph(nodes, "mlp", [h.make_tensor_value_info("x", T.FLOAT, ["batch", 6])],
                         [h.make_tensor_value_info("y", T.FLOAT, ["batch", 4, 2])], initializer=inits)
    session = dovra.InferenceSession(h.make_model(graph, opset_imports=[h.make_opsetid("", 18)]).SerializeToString())
    for batch in (1, 5, 2):
        x = rng.standard_normal((batch, 6)).astype(np.float32)
        (y,) = session.run(None, {"x": x})
        want = np.maximum(x @ w + b, 0).reshape(-1, 2, 4).transpose(0, 2, 1)
        np.testing.assert_allclose(y, want, rtol=1e-5, atol=1e-6)


def test_decode_steps_with_growing_and_shrinking_sequences_match_onnxruntime():
    # Runs primed, rebuilt and replayed by the decode-plan memo, with a weight
    # view (reused across replays) and views of run data (never reused).
    from onnx import numpy_helper as nh
    rng = np.random.default_rng(0)
    nodes = [h.make_node("Transpose", ["W"], ["Wt"], perm=[1, 0]),
             h.make_node("MatMul", ["x", "Wt"], ["xw"]),
             h.make_node("Reshape", ["xw", "shp"], ["r"]),
             h.make_node("Transpose", ["r"], ["rt"], perm=[0, 2, 1, 3]),
             h.make_node("Slice", ["rt", "st", "en", "ax"], ["sl"]),
             h.make_node("Relu", ["sl"], ["y"])]
    inits = [nh.from_array(rng.standard_normal((8, 8)).astype(np.float32), "W"),
             nh.from_array(np.array([0, 0, 2, 4], np.int64), "shp"), nh.from_array(np.array([0], np.int64), "st"),
             nh.from_array(np.array([3], np.int64), "en"), nh.from_array(np.array([2], np.int64), "ax")]
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, ["b", "s", 8])],
                         [h.make_tensor_value_info("y", T.FLOAT, None), h.make_tensor_value_info("rt", T.FLOAT, None)],
                         inits)
    data = h.make_model(graph, opset_imports=[h.make_opsetid("", 18)]).SerializeToString()
    ours, ref = dovra.InferenceSession(data), ort.InferenceSession(data, providers=["CPUExecutionProvider"])
    for b, s in [(1, 5), (1, 6), (1, 7), (1, 8), (1, 3), (1, 9), (2, 9), (2, 10), (1, 4), (1, 5)]:
        _same(ours, ref, {"x": rng.standard_normal((b, s, 8)).astype(np.float32)})


def test_gather_on_expand_fed_indices_of_unknown_rank():
    # A BERT export's token-type ids: zeros expanded to a shape that arrives
    # at run time, so the indices' rank is unknown until the run. Taking
    # them for a scalar sized the embedding rows for one index only.
    table = h.make_tensor("table", T.FLOAT, [2, 8], np.arange(16, dtype=np.float32).tolist())
    zeros = h.make_tensor("zeros", T.INT64, [1, 1], [0])
    nodes = [h.make_node("Expand", ["zeros", "shape"], ["ids"]),
             h.make_node("Gather", ["table", "ids"], ["emb"]),
             h.make_node("Add", ["emb", "x"], ["y"])]
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("shape", T.INT64, [2]),
                                      h.make_tensor_value_info("x", T.FLOAT, ["b", "s", 8])],
                         [h.make_tensor_value_info("y", T.FLOAT, None)], initializer=[table, zeros])
    data = h.make_model(graph, opset_imports=[h.make_opsetid("", 17)]).SerializeToString()
    ours, ref = dovra.InferenceSession(data), ort.InferenceSession(data, providers=["CPUExecutionProvider"])
    for b, s in [(1, 384), (16, 24)]:
        x = np.random.default_rng(b).standard_normal((b, s, 8)).astype(np.float32)
        _same(ours, ref, {"shape": np.array([b, s], np.int64), "x": x})


@pytest.mark.parametrize("op", ["Sum", "Max", "Min", "Mean"])
def test_variadic_operand_of_unknown_rank_is_not_a_scalar(op):
    nodes = [h.make_node(op, ["z", "x"], ["s"]), h.make_node("Relu", ["s"], ["y"])]
    ours, ref = _pair(nodes, [h.make_tensor_value_info("z", T.FLOAT, [3]),
                              h.make_tensor_value_info("x", T.FLOAT, None)],
                      [h.make_tensor_value_info("y", T.FLOAT, None)])
    rng = np.random.default_rng(3)
    _same(ours, ref, {"z": rng.standard_normal(3).astype(np.float32),
                      "x": rng.standard_normal((2, 3)).astype(np.float32)})


def test_gemm_with_an_input_of_undeclared_rank_is_checked_at_run():
    node = h.make_node("Gemm", ["a", "b"], ["y"], transB=1)
    ours, ref = _pair([node], [h.make_tensor_value_info("a", T.FLOAT, None),
                               h.make_tensor_value_info("b", T.FLOAT, [3, 4])],
                      [h.make_tensor_value_info("y", T.FLOAT, None)], opset=17)
    rng = np.random.default_rng(4)
    _same(ours, ref, {"a": rng.standard_normal((2, 4)).astype(np.float32),
                      "b": rng.standard_normal((3, 4)).astype(np.float32)})


@pytest.mark.parametrize("unknown", ["?", ""])
def test_unknown_dim_names_bind_nothing_across_dims(unknown):
    # An OCR export declares [-1, 3, "?", "?"]: each "?" is its own unknown,
    # so a non-square image must not be refused as conflicting sizes.
    node = h.make_node("Relu", ["x"], ["y"])
    dims = [1, unknown, unknown]
    ours, ref = _pair([node], [h.make_tensor_value_info("x", T.FLOAT, dims)],
                      [h.make_tensor_value_info("y", T.FLOAT, dims)])
    for shape in [(1, 48, 192), (1, 7, 7), (1, 2, 300)]:
        _same(ours, ref, {"x": np.random.default_rng(3).standard_normal(shape).astype(np.float32)})


def test_float_range_bounds_fed_at_run_size_the_output():
    # start, limit and delta arrive at run time: the step reads them before
    # the output is sized, as it reads integer bounds.
    node = h.make_node("Range", ["s", "l", "d"], ["y"])
    ours, ref = _pair([node], [h.make_tensor_value_info(n, T.FLOAT, []) for n in "sld"],
                      [h.make_tensor_value_info("y", T.FLOAT, None)])
    for s, l, d in [(0.5, 3.2, 0.5), (2.0, -1.0, -0.75), (1.0, 1.0, 1.0)]:
        _same(ours, ref, {n: np.array(v, np.float32) for n, v in zip("sld", (s, l, d))})


def test_outputs_the_kernel_sizes_feed_later_steps():
    # Unique's four output lengths depend on the data; a later step reads one.
    nodes = [h.make_node("Unique", ["x"], ["y", "first", "inverse", "counts"], sorted=1),
             h.make_node("Mul", ["y", "y"], ["sq"])]
    ours, ref = _pair(nodes, [h.make_tensor_value_info("x", T.FLOAT, ["n"])],
                      [h.make_tensor_value_info(n, t, None) for n, t in
                       [("sq", T.FLOAT), ("first", T.INT64), ("inverse", T.INT64), ("counts", T.INT64)]])
    for x in [[2.0, 1.0, 1.0, 3.0, 4.0, 3.0], [5.0], [], [7.0, 7.0, 7.0]]:
        _same(ours, ref, {"x": np.array(x, np.float32)})


@pytest.mark.parametrize("x", [
    np.array([[True, False], [True, True]]),
    np.array([[0.0, 1.5, -0.0], [np.nan, 0.0, 2.0]], np.float32),
    np.array([[1e-50, 0.0], [0.0, -3.0]]),  # too small for float32, still non-zero
    np.array([[[0.0, 7.0], [-2.0, 0.0]]], np.float16),
    np.zeros((2, 3), np.float32),
])
@pytest.mark.parametrize("declared", ["dims", "symbols", "undeclared"])
def test_non_zero_counts_come_from_the_data(x, declared):
    # How many coordinates NonZero gives depends on the data alone; a later
    # step reads them. (onnxruntime has no Float64 NonZero: numpy is the oracle.)
    shape = {"dims": list(x.shape), "symbols": [f"d{i}" for i in range(x.ndim)], "undeclared": None}[declared]
    nodes = [h.make_node("NonZero", ["x"], ["nz"]), h.make_node("Transpose", ["nz"], ["y"])]
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", h.np_dtype_to_tensor_dtype(x.dtype), shape)],
                         [h.make_tensor_value_info("y", T.INT64, None)])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 18)])
    (y,) = dovra.InferenceSession(model.SerializeToString()).run(None, {"x": x})
    want = np.array(np.nonzero(x), np.int64).T
    assert y.dtype == np.int64 and y.shape == want.shape
    np.testing.assert_array_equal(y, want)
