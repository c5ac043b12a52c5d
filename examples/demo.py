"""Runs an ONNX model end to end through dovra and checks it against numpy.

The model (MatMul then Gemm, with a symbolic batch dimension) is written with
the onnx package into a temporary directory, so the demo needs no files.
"""
import sys
import tempfile
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import dovra


def write_model(path, w1, w2, b):
    graph = helper.make_graph(
        [
            helper.make_node("MatMul", ["x", "w1"], ["hidden"]),
            helper.make_node("Gemm", ["hidden", "w2", "b"], ["logits"]),
        ],
        "demo_mlp",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", w1.shape[0]])],
        [
            helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", w2.shape[1]]),
            helper.make_tensor_value_info("hidden", TensorProto.FLOAT, ["batch", w1.shape[1]]),
        ],
        initializer=[numpy_helper.from_array(w1, "w1"), numpy_helper.from_array(w2, "w2"),
                     numpy_helper.from_array(b, "b")],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="dovra-demo")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def main():
    rng = np.random.default_rng(7)
    w1 = rng.standard_normal((16, 32)).astype(np.float32)
    w2 = rng.standard_normal((32, 4)).astype(np.float32)
    b = rng.standard_normal(4).astype(np.float32)
    x = rng.standard_normal((8, 16)).astype(np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "demo_mlp.onnx"
        write_model(path, w1, w2, b)
        session = dovra.InferenceSession(str(path))
    print(f"dovra {dovra.__version__}: loaded {path.name} ({session.get_modelmeta().producer_name})")
    for arg in session.get_inputs() + session.get_outputs():
        print(f"  {arg.name:7s} {arg.type:14s} {arg.shape}")

    logits, hidden = session.run(None, {"x": x})
    want_hidden = x @ w1
    want_logits = want_hidden @ w2 + b
    err = max(np.abs(logits - want_logits).max(), np.abs(hidden - want_hidden).max())
    print(f"run: logits {logits.shape}, hidden {hidden.shape}; max |dovra - numpy| = {err:.2e}")

    value = session(x).logits  # zero-copy DovraValue, shared with numpy over DLPack
    shared = np.from_dlpack(value)
    print(f"zero-copy: {value!r}, numpy view matches: {np.array_equal(shared, logits)}")

    ok = err <= 1e-4 * max(1.0, float(np.abs(want_logits).max()))
    print("result: OK" if ok else "result: MISMATCH")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
