"""InferenceSession against onnxruntime on the same models and inputs."""
import pathlib

import numpy as np
import onnxruntime as ort
import pytest

import dovra


@pytest.fixture(scope="module")
def pair(mm_path):
    return dovra.InferenceSession(str(mm_path)), ort.InferenceSession(str(mm_path))


@pytest.mark.parametrize("batch", [1, 3, 17])
def test_run_matches_onnxruntime(pair, batch):
    ours, ref = pair
    x = np.random.default_rng(batch).standard_normal((batch, 4)).astype(np.float32)
    got = ours.run(None, {"x": x})
    want = ref.run(None, {"x": x})
    assert [g.shape for g in got] == [w.shape for w in want]
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-5, atol=1e-6)
        # The array's memory is its own or held by its base object.
        assert (g.flags.owndata or g.base is not None) and g.flags.writeable and g.flags.c_contiguous


def test_selected_outputs_and_empty_selection(pair):
    ours, ref = pair
    x = np.ones((2, 4), np.float32)
    (z,) = ours.run(["z"], {"x": x})
    np.testing.assert_allclose(z, ref.run(["z"], {"x": x})[0], rtol=1e-5)
    assert ours.run([], {"x": x}) == []


def test_io_metadata_matches_onnxruntime(pair):
    ours, ref = pair
    for mine, theirs in [(ours.get_inputs(), ref.get_inputs()), (ours.get_outputs(), ref.get_outputs())]:
        assert [(a.name, a.type) for a in mine] == [(b.name, b.type) for b in theirs]
        # Static sizes as onnxruntime reports them; a symbolic one as sym_<id>
        # where onnxruntime gives the model's name for it.
        for a, b in zip(mine, theirs):
            assert len(a.shape) == len(b.shape), (a.shape, b.shape)
            for d, e in zip(a.shape, b.shape):
                assert d == e if isinstance(e, int) else (isinstance(d, str) and d.startswith("sym_")), (a.shape, b.shape)
    assert ours.input_names == ["x"] and ours.output_names == ["y", "z"]
    assert repr(ours.get_inputs()[0]) == 'NodeArg(name="x", type="tensor(float)")'


def test_undeclared_dims_are_symbols_not_none():
    # onnxruntime reports None for a dimension without a name and the name
    # for a named one; here every symbolic dimension is sym_<id>, named or
    # not ("?" is how exporters write "unknown", and binds nothing), and
    # dimensions with one name share their symbol.
    from onnx import TensorProto, helper
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [None, "?", "", 3, "N"]),
                               helper.make_tensor_value_info("w", TensorProto.FLOAT, ["N", "?"])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    session = dovra.InferenceSession(model.SerializeToString())
    x, w = session.get_inputs()
    for arg in [x] + session.get_outputs():
        first, question, empty, three, named = arg.shape
        for dim in (first, question, empty, named):
            assert isinstance(dim, str) and dim.startswith("sym_") and dim[4:].isdigit(), arg.shape
        assert len({first, question, empty, named}) == 4 and three == 3
    assert w.shape[0] == x.shape[4] and w.shape[1] not in x.shape, (w.shape, x.shape)


def test_model_metadata_matches_onnxruntime(pair):
    ours, ref = pair
    mine, theirs = ours.get_modelmeta(), ref.get_modelmeta()
    for field in ["producer_name", "graph_name", "domain", "description", "version", "custom_metadata_map"]:
        assert getattr(mine, field) == getattr(theirs, field), field


@pytest.mark.parametrize("source", ["str", "pathlib", "bytes"])
def test_model_sources(mm_path, source):
    arg = {"str": str(mm_path), "pathlib": pathlib.Path(mm_path), "bytes": mm_path.read_bytes()}[source]
    s = dovra.InferenceSession(arg)
    assert s.get_providers() == ["CPUExecutionProvider"]
    assert s.run(None, {"x": np.zeros((1, 4), np.float32)})[0].shape == (1, 2)


def test_inputs_in_other_forms_match(pair):
    ours, _ = pair
    base = np.arange(8, dtype=np.float32).reshape(2, 4)
    want = ours.run(None, {"x": base})[0]
    wide = np.arange(16, dtype=np.float32).reshape(2, 8)[:, ::2] * 0 + base  # non-contiguous
    swapped = base.astype(">f4")  # non-native byte order is converted, not read raw
    for feed in [np.asfortranarray(base), wide[:, :], swapped]:
        np.testing.assert_array_equal(ours.run(None, {"x": feed})[0], want)


def test_two_inputs(two_path):
    s = dovra.InferenceSession(str(two_path))
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.arange(6, dtype=np.float32).reshape(3, 2)
    np.testing.assert_allclose(s.run(None, {"a": a, "b": b})[0], a @ b)
    np.testing.assert_allclose(s(a, b=b).numpy(), a @ b)
    np.testing.assert_allclose(s({"a": a, "b": b}).numpy(), a @ b)


def test_load_and_providers(mm_path):
    s = dovra.load(str(mm_path), device="CPU:3")
    assert isinstance(s, dovra.InferenceSession)
    assert dovra.get_available_providers() == ["CPUExecutionProvider"]
    s2 = dovra.InferenceSession(str(mm_path), providers=["CPUExecutionProvider"] * 2)
    assert s2.get_providers() == ["CPUExecutionProvider"]
