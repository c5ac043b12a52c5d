"""How run() moves bytes: outputs handed to numpy without a copy, view
outputs (Transpose, Slice) written once, numpy inputs borrowed for the run.
numpy is the oracle throughout."""
import gc

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

import dovra

F32 = TensorProto.FLOAT


def session(nodes, inputs, outputs, inits=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    return dovra.InferenceSession(model.SerializeToString())


def info(name, shape, elem=F32):
    return helper.make_tensor_value_info(name, elem, shape)


def relu_session(shape):
    return session([helper.make_node("Relu", ["x"], ["y"])], [info("x", shape)], [info("y", shape)])


def test_output_outlives_session_and_is_an_ordinary_array():
    sess = relu_session([3, 5])
    x = np.arange(-7, 8, dtype=np.float32).reshape(3, 5)
    (y,) = sess.run(None, {"x": x})
    del sess
    gc.collect()
    np.testing.assert_array_equal(y, np.maximum(x, 0))
    assert y.flags.writeable and y.flags.c_contiguous and y.flags.aligned
    assert y.base is not None or y.flags.owndata  # something keeps its memory
    y += 1
    np.testing.assert_array_equal(y, np.maximum(x, 0) + 1)
    view = y[1:]
    del y
    gc.collect()
    np.testing.assert_array_equal(view, np.maximum(x, 0)[1:] + 1)


def test_outputs_of_later_runs_are_independent():
    sess = relu_session([1000])
    x = np.linspace(-1, 1, 1000, dtype=np.float32)
    (first,) = sess.run(None, {"x": x})
    first[:] = 42
    (second,) = sess.run(None, {"x": x})
    np.testing.assert_array_equal(second, np.maximum(x, 0))
    assert np.all(first == 42)
    assert not np.shares_memory(first, second)


@pytest.mark.parametrize("dims,perm", [
    ([6, 7], [1, 0]),
    ([64, 200], [1, 0]),
    ([2, 3, 4], [2, 0, 1]),
    ([2, 3, 4], [1, 2, 0]),
    ([1, 4, 1, 5], [3, 1, 0, 2]),
    ([2, 32, 16, 8], [0, 2, 1, 3]),
    ([3, 130, 257], [0, 2, 1]),
    ([5, 1, 9], [2, 1, 0]),
    # Large enough to be split over the task pool.
    ([1, 32, 512, 128], [0, 2, 1, 3]),
    ([8, 16, 32, 64], [3, 1, 0, 2]),
    ([2, 4, 8, 16, 64], [4, 2, 0, 3, 1]),
])
def test_transpose_outputs_match_numpy(dims, perm):
    out = [dims[p] for p in perm]
    sess = session([helper.make_node("Transpose", ["x"], ["y"], perm=perm)], [info("x", dims)], [info("y", out)])
    x = np.random.default_rng(len(dims)).standard_normal(dims).astype(np.float32)
    (y,) = sess.run(None, {"x": x})
    np.testing.assert_array_equal(y, np.transpose(x, perm))
    assert y.flags.c_contiguous and y.flags.writeable


@pytest.mark.parametrize("dtype,elem", [(np.int64, TensorProto.INT64), (np.float16, TensorProto.FLOAT16),
                                        (np.uint8, TensorProto.UINT8), (np.bool_, TensorProto.BOOL)])
def test_transpose_outputs_for_every_element_width(dtype, elem):
    sess = session([helper.make_node("Transpose", ["x"], ["y"], perm=[1, 0])],
                   [info("x", [33, 70], elem)], [info("y", [70, 33], elem)])
    x = (np.arange(33 * 70) % 7).astype(dtype).reshape(33, 70)
    (y,) = sess.run(None, {"x": x})
    np.testing.assert_array_equal(y, x.T)


@pytest.mark.parametrize("dims,starts,ends,axes,steps", [
    ([4, 16], [0], [16], [1], [2]),
    ([4, 16], [15], [-100], [1], [-1]),
    ([4, 16], [3, 14], [-100, 0], [0, 1], [-1, -3]),
    ([2, 8, 64], [1], [7], [1], [1]),
    ([2, 8, 64], [7, 63], [-100, -100], [1, 2], [-2, -1]),
    ([512, 300], [0], [300], [1], [2]),
    ([3, 5, 7], [0, 1], [3, 6], [0, 2], [2, 3]),
    ([4, 16], [5], [5], [1], [1]),
    # Large enough to be split over the task pool: long runs, one dense run
    # cut into parts, reversed rows.
    ([1, 8, 1024, 128], [0], [512], [2], [1]),
    ([4096, 256], [100], [3000], [0], [1]),
    ([2048, 256], [2047], [-100000], [0], [-1]),
    ([2048, 256], [-1, 3], [-100000, 250], [0, 1], [-3, 1]),
])
def test_slice_outputs_match_numpy(dims, starts, ends, axes, steps):
    inits = [numpy_helper.from_array(np.array(v, np.int64), n)
             for n, v in [("s", starts), ("e", ends), ("a", axes), ("p", steps)]]
    sess = session([helper.make_node("Slice", ["x", "s", "e", "a", "p"], ["y"])], [info("x", dims)],
                   [info("y", None)], inits)
    x = np.random.default_rng(7).standard_normal(dims).astype(np.float32)
    index = [slice(None)] * len(dims)
    for s, e, a, p in zip(starts, ends, axes, steps):
        index[a] = slice(s, None if e <= -100 else e, p)
    (y,) = sess.run(None, {"x": x})
    np.testing.assert_array_equal(y, x[tuple(index)])


@pytest.mark.parametrize("shapes,axis", [
    ([[2, 3], [2, 0], [2, 5]], 1),
    ([[1, 4], [1, 4]], 0),
    ([[1, 32, 256, 128], [1, 32, 1, 128]], 2),
    ([[512, 1024], [512, 1024]], 1),
    ([[700, 1024], [333, 1024], [1, 1024]], 0),
    ([[0, 8], [0, 8]], 0),
])
def test_concat_outputs_match_numpy(shapes, axis):
    out = list(shapes[0])
    out[axis] = sum(s[axis] for s in shapes)
    names = [f"x{i}" for i in range(len(shapes))]
    sess = session([helper.make_node("Concat", names, ["y"], axis=axis)],
                   [info(n, s) for n, s in zip(names, shapes)], [info("y", out)])
    rng = np.random.default_rng(5)
    xs = [rng.standard_normal(s).astype(np.float32) for s in shapes]
    (y,) = sess.run(None, dict(zip(names, xs)))
    np.testing.assert_array_equal(y, np.concatenate(xs, axis=axis))


@pytest.mark.parametrize("dims,axis,indices", [
    ([5, 3], 0, [4, -5, 0, 4]),
    ([5, 3], 1, []),
    ([3000, 1024], 0, [(i * 7919) % 3000 - 1500 for i in range(1200)]),
    ([4, 600, 512], 1, [(i * 31) % 600 for i in range(700)]),
])
def test_gather_outputs_match_numpy(dims, axis, indices):
    table = np.random.default_rng(9).standard_normal(dims).astype(np.float32)
    out = dims[:axis] + [len(indices)] + dims[axis + 1:]
    sess = session([helper.make_node("Gather", ["w", "i"], ["y"], axis=axis)],
                   [info("i", [len(indices)], TensorProto.INT64)], [info("y", out)],
                   [numpy_helper.from_array(table, "w")])
    idx = np.array(indices, np.int64)
    (y,) = sess.run(None, {"i": idx})
    np.testing.assert_array_equal(y, np.take(table, idx, axis=axis))


def add_session(shape):
    return session([helper.make_node("Add", ["a", "b"], ["y"])], [info("a", shape), info("b", shape)],
                   [info("y", shape)])


def misaligned(a, shift):
    """A copy of `a` whose data starts `shift` bytes past a 64-byte boundary."""
    raw = np.empty(a.nbytes + 128, np.uint8)
    start = (-raw.ctypes.data) % 64 + shift
    out = raw[start:start + a.nbytes].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


@pytest.mark.parametrize("layout", ["aligned", "shift4", "shift16", "strided", "fortran", "big_endian", "read_only"])
def test_inputs_in_any_layout_give_numpy_result(layout):
    rng = np.random.default_rng(3)
    a = rng.standard_normal((64, 48)).astype(np.float32)
    b = rng.standard_normal((64, 48)).astype(np.float32)
    want = a + b
    if layout == "aligned":
        fed = misaligned(a, 0)
        assert fed.ctypes.data % 64 == 0
    elif layout == "shift4":
        fed = misaligned(a, 4)
    elif layout == "shift16":
        fed = misaligned(a, 16)
    elif layout == "strided":
        wide = np.zeros((64, 96), np.float32)
        wide[:, ::2] = a
        fed = wide[:, ::2]
    elif layout == "fortran":
        fed = np.asfortranarray(a)
    elif layout == "big_endian":
        fed = a.astype(">f4")
    else:
        fed = a.copy()
        fed.flags.writeable = False
    before = np.array(fed, copy=True)
    (y,) = add_session([64, 48]).run(None, {"a": fed, "b": b})
    np.testing.assert_array_equal(y, want)
    np.testing.assert_array_equal(fed, before)  # the run never writes an input


def test_same_array_fed_twice_sees_mutation():
    sess = relu_session([4096])
    x = misaligned(np.linspace(-1, 1, 4096, dtype=np.float32), 0)
    (first,) = sess.run(None, {"x": x})
    x *= -3
    (second,) = sess.run(None, {"x": x})
    np.testing.assert_array_equal(first, np.maximum(np.linspace(-1, 1, 4096, dtype=np.float32), 0))
    np.testing.assert_array_equal(second, np.maximum(x, 0))


def test_one_array_for_two_inputs_and_input_left_unchanged():
    sess = add_session([1000])
    x = misaligned(np.arange(1000, dtype=np.float32), 0)
    (y,) = sess.run(None, {"a": x, "b": x})
    np.testing.assert_array_equal(y, 2 * np.arange(1000, dtype=np.float32))
    np.testing.assert_array_equal(x, np.arange(1000, dtype=np.float32))


def test_graph_input_returned_as_output_is_a_copy():
    sess = session([helper.make_node("Relu", ["x"], ["y"])], [info("x", [8])], [info("y", [8]), info("x", [8])])
    x = misaligned(np.arange(-4, 4, dtype=np.float32), 0)
    y, x_out = sess.run(None, {"x": x})
    np.testing.assert_array_equal(x_out, x)
    x_out[:] = 9
    np.testing.assert_array_equal(x, np.arange(-4, 4, dtype=np.float32))
    np.testing.assert_array_equal(y, np.maximum(x, 0))


def test_empty_and_scalar_outputs():
    sess = relu_session([0, 3])
    (y,) = sess.run(None, {"x": np.zeros((0, 3), np.float32)})
    assert y.shape == (0, 3) and y.dtype == np.float32
    sess = session([helper.make_node("Relu", ["x"], ["y"])], [info("x", [])], [info("y", [])])
    (y,) = sess.run(None, {"x": np.array(-2.5, np.float32)})
    assert y.shape == () and y == 0


def test_eager_output_is_writable_and_outlives_its_call():
    (y,) = dovra.eager.dispatch("Relu", [np.array([-1.0, 2.0], np.float32)])
    gc.collect()
    y[0] = 5
    np.testing.assert_array_equal(y, [5.0, 2.0])


@pytest.mark.parametrize("op", ["Identity", "Reshape", "Flatten"])
def test_outputs_aliasing_a_borrowed_input_are_copies(op):
    inputs, inits = ["x"], []
    if op == "Reshape":
        inputs.append("shape")
        inits.append(numpy_helper.from_array(np.array([8, 32], np.int64), "shape"))
    sess = session([helper.make_node(op, inputs, ["y"])], [info("x", [16, 16])], [info("y", None)], inits)
    x = misaligned(np.arange(256, dtype=np.float32).reshape(16, 16), 0)
    (y,) = sess.run(None, {"x": x})
    assert not np.shares_memory(x, y)
    y[...] = -1
    np.testing.assert_array_equal(x, np.arange(256, dtype=np.float32).reshape(16, 16))
