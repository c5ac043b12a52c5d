"""Small ONNX models written with the onnx package for the binding tests."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def matmul_gemm(path=None, doc="", props=None):
    """y = Gemm(MatMul(x, w1), w2, b) and z = MatMul(x, w1), with batch dim "N"."""
    rng = np.random.default_rng(0)
    w1 = numpy_helper.from_array(rng.standard_normal((4, 3)).astype(np.float32), "w1")
    w2 = numpy_helper.from_array(rng.standard_normal((3, 2)).astype(np.float32), "w2")
    b = numpy_helper.from_array(rng.standard_normal((2,)).astype(np.float32), "b")
    graph = helper.make_graph(
        [
            helper.make_node("MatMul", ["x", "w1"], ["z"]),
            helper.make_node("Gemm", ["z", "w2", "b"], ["y"], alpha=1.0, beta=1.0),
        ],
        "mm_gemm",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 4])],
        [
            helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 2]),
            helper.make_tensor_value_info("z", TensorProto.FLOAT, ["N", 3]),
        ],
        initializer=[w1, w2, b],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="dovra-tests", doc_string=doc)
    model.ir_version = 8
    model.model_version = 3
    model.domain = "test.domain"
    if props:
        helper.set_model_props(model, props)
    onnx.checker.check_model(model)
    if path is not None:
        onnx.save(model, str(path))
    return model


def two_input_matmul(path):
    """out = MatMul(a, b), both inputs fed, static shapes."""
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["a", "b"], ["out"])],
        "two_inputs",
        [
            helper.make_tensor_value_info("a", TensorProto.FLOAT, [2, 3]),
            helper.make_tensor_value_info("b", TensorProto.FLOAT, [3, 2]),
        ],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, [2, 2])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return model
