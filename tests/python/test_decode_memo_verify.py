"""Decode steps under TALVO_DECODE_MEMO_VERIFY: a view whose source is
computed in place (Sqrt takes over its input's buffer) is restored by the
memo on every replay; the full dispatch the switch asks for must accept it,
with every run fed from new buffers, and give what numpy and a session
without the memo give."""
import numpy as np
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper

import dovra


def model():
    nodes = [
        h.make_node("Add", ["w", "c"], ["sum"]),
        h.make_node("Sqrt", ["sum"], ["root"]),
        h.make_node("Transpose", ["root"], ["view"], perm=[1, 0]),
        h.make_node("Mul", ["view", "view"], ["y1"]),
        h.make_node("Relu", ["x"], ["y2"]),
    ]
    graph = h.make_graph(
        nodes, "memo",
        [h.make_tensor_value_info("w", T.FLOAT, ["batch", 4]), h.make_tensor_value_info("x", T.FLOAT, ["batch", "seq"])],
        [h.make_tensor_value_info("y1", T.FLOAT, None), h.make_tensor_value_info("y2", T.FLOAT, None)],
        [numpy_helper.from_array(np.array([1, 2, 3, 4], np.float32), "c")])
    return h.make_model(graph, opset_imports=[h.make_opsetid("", 17)]).SerializeToString()


def test_in_place_view_source_passes_the_verify_switch(monkeypatch):
    monkeypatch.setenv("TALVO_DECODE_MEMO_VERIFY", "1")
    verified = dovra.InferenceSession(model())
    monkeypatch.setenv("TALVO_DECODE_MEMO", "0")
    plain = dovra.InferenceSession(model())
    rng = np.random.default_rng(7)
    for seq in (5, 6, 7, 8, 9):
        feed = {"w": rng.random((1, 4), np.float32), "x": rng.standard_normal((1, seq)).astype(np.float32)}
        y1, y2 = verified.run(None, feed)
        np.testing.assert_allclose(y1, (feed["w"] + [1, 2, 3, 4]).T, rtol=1e-6)
        np.testing.assert_array_equal(y2, np.maximum(feed["x"], 0))
        for got, want in zip((y1, y2), plain.run(None, feed)):
            np.testing.assert_array_equal(got, want)
