"""Bad input gives a clear Python exception naming what was wrong."""
import os
import subprocess
import sys

import hostile_models
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

import dovra


@pytest.fixture(scope="module")
def sess(mm_path):
    return dovra.InferenceSession(str(mm_path))


X = np.ones((2, 4), np.float32)

RUN_CASES = [
    # (id, output_names, feed, exception, text that must appear)
    ("wrong dtype", None, {"x": np.ones((2, 4), np.float64)}, ValueError, "input x: dtype mismatch (expected Float32, got Float64)"),
    ("wrong rank", None, {"x": np.ones((2, 4, 1), np.float32)}, ValueError, "x"),
    ("wrong static dim", None, {"x": np.ones((2, 5), np.float32)}, ValueError, "x"),
    ("missing input", None, {}, ValueError, 'missing required input "x" of type tensor(float) in input_feed (provided: [])'),
    ("unknown output", ["nope"], {}, ValueError, 'requested output "nope" is not a model output. Model outputs are: ["y", "z"]'),
    ("unknown input", None, {"x": X, "q": X}, ValueError, 'unknown input "q" in input_feed. Model inputs are: ["x"]'),
    ("non-str key", None, {0: X}, TypeError, "input_feed keys must be strings (input names)"),
    ("duplicate output", ["y", "y"], {"x": X}, ValueError, 'output "y" was requested more than once'),
    ("unsupported dtype", None, {"x": np.ones((2, 4), np.complex64)}, TypeError, 'input "x" has numpy dtype "complex64"'),
    ("not an array", None, {"x": object()}, TypeError, "input"),
    # The checks keep their order: outputs first, then each feed name before
    # its value is converted, then the missing inputs.
    ("unknown output before a bad feed", ["nope"], {"q": object()}, ValueError, 'requested output "nope"'),
    ("unknown name before a later bad value", None, {"q": X, "x": object()}, ValueError, 'unknown input "q"'),
    ("bad value before a later unknown name", None, {"x": object(), "q": X}, TypeError, 'input "x"'),
]


@pytest.mark.parametrize("names,feed,exc,text", [c[1:] for c in RUN_CASES], ids=[c[0] for c in RUN_CASES])
def test_run_refusals(sess, names, feed, exc, text):
    with pytest.raises(exc) as info:
        sess.run(names, feed)
    assert text in str(info.value)


@pytest.mark.parametrize("content", [b"", b"\x00\x01garbage\xff" * 7])
def test_corrupt_model(tmp_path, content):
    path = tmp_path / "bad.onnx"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=r"^failed to load ONNX model from .*bad\.onnx: "):
        dovra.InferenceSession(str(path))
    with pytest.raises(ValueError, match=rf"^failed to load ONNX model from <{len(content)} bytes>: "):
        dovra.InferenceSession(content)


HOSTILE_MODELS = [
    # (id, builder, text naming the refusal): sizes stated in a few bytes
    # that once exhausted memory or the native stack.
    ("2^40-element sparse initializer", hostile_models.sparse_initializer,
     "sparse initializer 'w': its dense form of dims [1099511627776] needs 4398046511104 bytes, "
     "above the process's memory limit"),
    ("100,000-deep function chain", hostile_models.function_chain,
     "calls of model-local functions nest more than 256 levels deep"),
]


@pytest.mark.parametrize("build,text", [c[1:] for c in HOSTILE_MODELS], ids=[c[0] for c in HOSTILE_MODELS])
def test_hostile_sizes_are_refused(build, text):
    with pytest.raises(ValueError) as info:
        dovra.InferenceSession(build())
    assert text in str(info.value)


def test_external_data_that_is_a_fifo_is_refused(tmp_path):
    # Opening the FIFO would wait for a writer forever, so the load runs in a
    # child process that is given a deadline.
    weight = helper.make_tensor("w", TensorProto.FLOAT, [2], [0.0, 0.0])
    weight.data_location = TensorProto.EXTERNAL
    weight.external_data.add(key="location", value="w.bin")
    weight.ClearField("float_data")
    graph = helper.make_graph([helper.make_node("Identity", ["w"], ["y"])], "g", [],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])], initializer=[weight])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), str(tmp_path / "m.onnx"))
    os.mkfifo(tmp_path / "w.bin")
    script = ("import dovra, sys\n"
              "try:\n    dovra.InferenceSession(sys.argv[1])\n"
              "except ValueError as e:\n    print(e)\n")
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "m.onnx")], capture_output=True, text=True,
                          timeout=60, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert "external data path rejected (not a regular file): w.bin" in done.stdout, done.stderr


CTOR_CASES = [
    ("missing file", ("/no/such/model.onnx",), FileNotFoundError, 'model file not found: "/no/such/model.onnx"'),
    ("empty providers", ("/x", []), ValueError, "providers must be a non-empty list"),
    ("cuda provider", ("/x", ["CPUExecutionProvider", "CUDAExecutionProvider"]), ValueError, "CUDAExecutionProvider is unavailable"),
    ("unknown provider", ("/x", ["cpuexecutionprovider"]), ValueError, 'unknown execution provider "cpuexecutionprovider"'),
    ("str providers", ("/x", "CPUExecutionProvider"), TypeError, "providers"),
    ("bytearray is a path", (bytearray(b"ab"),), FileNotFoundError, "model file not found"),
]


@pytest.mark.parametrize("args,exc,text", [c[1:] for c in CTOR_CASES], ids=[c[0] for c in CTOR_CASES])
def test_constructor_refusals(args, exc, text):
    with pytest.raises(exc) as info:
        dovra.InferenceSession(*args)
    assert text in str(info.value)


LOAD_CASES = [
    ("tpu", ValueError, 'unknown device "tpu"'),
    ("", ValueError, 'unknown device ""'),
    ("cuda:1a", ValueError, 'invalid CUDA device ordinal in "cuda:1a"'),
    ("CUDA:0", ValueError, "CUDAExecutionProvider is unavailable"),
    ("metal", ValueError, 'unknown execution provider "CoreMLExecutionProvider"'),
    (3, TypeError, "device"),
]


@pytest.mark.parametrize("device,exc,text", LOAD_CASES)
def test_load_device_refusals(mm_path, device, exc, text):
    with pytest.raises(exc) as info:
        dovra.load(str(mm_path), device=device)
    assert text in str(info.value)


def test_call_argument_refusals(two_path):
    s = dovra.InferenceSession(str(two_path))
    a = np.ones((2, 3), np.float32)
    cases = [
        (lambda: s(a, a, a), "too many positional inputs: got 3, but the model has 2 input(s)"),
        (lambda: s(a, a=a), 'input "a" was supplied both positionally'),
        (lambda: s({"a": a}, a=a), 'input "a" was supplied both in the feed mapping'),
        (lambda: s(a, c=a), 'unknown input "c" passed as a keyword argument'),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert text in str(info.value)


def _model_session(nodes, inputs, outputs, initializers=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    return dovra.InferenceSession(model.SerializeToString())


def test_kernel_refusing_its_inputs_is_a_value_error_naming_the_node():
    # Indices past the axis are the feed's fault, not the executor's.
    sess = _model_session(
        [helper.make_node("Gather", ["data", "idx"], ["y"], name="pick_rows")],
        [helper.make_tensor_value_info("data", TensorProto.FLOAT, [3, 2]),
         helper.make_tensor_value_info("idx", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2])])
    with pytest.raises(ValueError) as info:
        sess.run(None, {"data": np.ones((3, 2), np.float32), "idx": np.array([7], np.int64)})
    text = str(info.value)
    assert "pick_rows" in text and "Gather" in text
    assert "internal executor error" not in text


def test_shape_mismatch_names_the_symbolic_dims():
    sess = _model_session(
        [helper.make_node("Relu", ["x"], ["y"])],
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 3])])
    with pytest.raises(ValueError) as info:
        sess.run(None, {"x": np.ones((2, 4), np.float32)})
    assert "input x: shape mismatch (expected [batch, 3], got [2, 4])" in str(info.value)
