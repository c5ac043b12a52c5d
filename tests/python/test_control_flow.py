"""If, Loop and Scan against onnxruntime on random inputs, and the fixed
texts of the control-flow refusals."""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper

import dovra

RNG = np.random.default_rng(26)


def model(nodes, inputs, outputs, initializers=(), opset=17):
    graph = h.make_graph(nodes, "cf", inputs, outputs, initializer=list(initializers))
    return h.make_model(graph, opset_imports=[h.make_opsetid("", opset)]).SerializeToString()


def tensor(name, elem=T.FLOAT, shape=None):
    return h.make_tensor_value_info(name, elem, shape)


def const(name, values, dtype=np.int64):
    return numpy_helper.from_array(np.asarray(values, dtype), name)


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def body(nodes, inputs, outputs, name="body"):
    return h.make_graph(nodes, name, inputs, outputs)


# Loop body: acc += x * scale, stop once acc's sum exceeds the limit; every
# iteration's acc is a scan output.
def stopping_loop(limit):
    b = body([h.make_node("Mul", ["x", "scale"], ["step"]),
              h.make_node("Add", ["acc_in", "step"], ["acc_out"]),
              h.make_node("ReduceSum", ["acc_out"], ["total"], keepdims=0),
              h.make_node("Less", ["total", "limit"], ["cond_out"]),
              h.make_node("Identity", ["acc_out"], ["scan"])],
             [tensor("i", T.INT64, []), tensor("cond_in", T.BOOL, []), tensor("acc_in", shape=[3])],
             [tensor("cond_out", T.BOOL, []), tensor("acc_out", shape=[3]), tensor("scan", shape=[3])])
    return model([h.make_node("Loop", ["m", "", "acc0"], ["acc", "history"], body=b)],
                 [tensor("x", shape=[3]), tensor("acc0", shape=[3])],
                 [tensor("acc", shape=[3]), tensor("history")],
                 [const("m", 10), const("scale", [0.5, 1.0, 2.0], np.float32), const("limit", limit, np.float32)])


def loop_in_if():
    inner = body([h.make_node("Add", ["v_in", "x"], ["v_out"]),
                  h.make_node("Identity", ["c_in"], ["c_out"])],
                 [tensor("i", T.INT64, []), tensor("c_in", T.BOOL, []), tensor("v_in", shape=[2, 2])],
                 [tensor("c_out", T.BOOL, []), tensor("v_out", shape=[2, 2])])
    then = body([h.make_node("Loop", ["trips", "", "x"], ["looped"], body=inner)], [],
                [tensor("looped", shape=[2, 2])], "then")
    other = body([h.make_node("Neg", ["x"], ["negated"])], [], [tensor("negated", shape=[2, 2])], "else")
    return model([h.make_node("If", ["c"], ["y"], then_branch=then, else_branch=other)],
                 [tensor("c", T.BOOL, []), tensor("x", shape=[2, 2]), tensor("trips", T.INT64, [])],
                 [tensor("y", shape=[2, 2])])


def reverse_scan():
    # State: running sum over the rows of x scanned along axis 1, backwards;
    # outputs stacked on axis 1 forwards and on axis 0 in reverse.
    b = body([h.make_node("Add", ["s_in", "col"], ["s_out"]),
              h.make_node("Mul", ["col", "col"], ["sq"]),
              h.make_node("Identity", ["s_out"], ["s_copy"])],
             [tensor("s_in", shape=[4]), tensor("col", shape=[4])],
             [tensor("s_out", shape=[4]), tensor("sq", shape=[4]), tensor("s_copy", shape=[4])])
    node = h.make_node("Scan", ["s0", "x"], ["s", "squares", "sums"], body=b, num_scan_inputs=1,
                       scan_input_axes=[1], scan_input_directions=[1], scan_output_axes=[1, -1],
                       scan_output_directions=[0, 1])
    return model([node], [tensor("s0", shape=[4]), tensor("x", shape=[4, 5])],
                 [tensor("s", shape=[4]), tensor("squares"), tensor("sums")])


def later_producer():
    # The If comes first in the node list, but its branches read "late",
    # which the Mul after it produces.
    then = body([h.make_node("Add", ["late", "x"], ["t"])], [], [tensor("t", shape=[3])], "then")
    other = body([h.make_node("Sub", ["late", "x"], ["e"])], [], [tensor("e", shape=[3])], "else")
    return model([h.make_node("If", ["c"], ["y"], then_branch=then, else_branch=other),
                  h.make_node("Mul", ["x", "x"], ["late"])],
                 [tensor("c", T.BOOL, []), tensor("x", shape=[3])], [tensor("y", shape=[3])])


def zero_trip_loop():
    b = body([h.make_node("Add", ["v_in", "x"], ["v_out"]),
              h.make_node("Identity", ["c_in"], ["c_out"]),
              h.make_node("Identity", ["v_out"], ["scan"])],
             [tensor("i", T.INT64, []), tensor("c_in", T.BOOL, []), tensor("v_in", shape=[2])],
             [tensor("c_out", T.BOOL, []), tensor("v_out", shape=[2]), tensor("scan", shape=[2])])
    return model([h.make_node("Loop", ["m", "c", "x"], ["v", "history"], body=b)],
                 [tensor("m", T.INT64, []), tensor("c", T.BOOL, []), tensor("x", shape=[2])],
                 [tensor("v", shape=[2]), tensor("history")])


def scan_with_outer_value():
    # The body reads the outer "w" by name and counts the rows it sees.
    b = body([h.make_node("MatMul", ["row", "w"], ["proj"]),
              h.make_node("Add", ["n_in", "one"], ["n_out"])],
             [tensor("n_in", T.INT64, []), tensor("row", shape=[3])],
             [tensor("n_out", T.INT64, []), tensor("proj", shape=[2])])
    return model([h.make_node("Scan", ["n0", "x"], ["n", "projected"], body=b, num_scan_inputs=1)],
                 [tensor("x", shape=["rows", 3]), tensor("w", shape=[3, 2])],
                 [tensor("n", T.INT64, []), tensor("projected", shape=["rows", 2])],
                 [const("n0", 0), const("one", 1)])


ORACLE_CASES = [
    ("loop with a data-dependent stop and scan outputs", stopping_loop(6.0),
     lambda: {"x": np.abs(rand(3)) + 0.5, "acc0": np.zeros(3, np.float32)}),
    ("loop that runs to its trip count", stopping_loop(1e9),
     lambda: {"x": rand(3), "acc0": rand(3)}),
    ("loop nested in an If branch, taken", loop_in_if(),
     lambda: {"c": np.array(True), "x": rand(2, 2), "trips": np.array(3, np.int64)}),
    ("loop nested in an If branch, not taken", loop_in_if(),
     lambda: {"c": np.array(False), "x": rand(2, 2), "trips": np.array(3, np.int64)}),
    ("scan with reverse directions and non-zero axes", reverse_scan(),
     lambda: {"s0": rand(4), "x": rand(4, 5)}),
    ("body reading a value produced after its node", later_producer(),
     lambda: {"c": np.array(True), "x": rand(3)}),
    ("else branch reading a value produced after its node", later_producer(),
     lambda: {"c": np.array(False), "x": rand(3)}),
    ("loop with zero trips", zero_trip_loop(),
     lambda: {"m": np.array(0, np.int64), "c": np.array(True), "x": rand(2)}),
    ("loop whose initial condition is false", zero_trip_loop(),
     lambda: {"m": np.array(5, np.int64), "c": np.array(False), "x": rand(2)}),
    ("scan whose body reads an outer weight", scan_with_outer_value(),
     lambda: {"x": rand(6, 3), "w": rand(3, 2)}),
]


@pytest.mark.parametrize("name,data,feed", ORACLE_CASES, ids=[c[0] for c in ORACLE_CASES])
def test_against_onnxruntime(name, data, feed):
    session = dovra.InferenceSession(data)
    reference = ort.InferenceSession(data, providers=["CPUExecutionProvider"])
    for _ in range(2):  # the second run reuses the child executors
        inputs = feed()
        got = session.run(None, inputs)
        want = reference.run(None, inputs)
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert g.shape == w.shape and g.dtype == w.dtype
            np.testing.assert_allclose(g, w, rtol=1e-5, atol=1e-6)


def test_scan_over_zero_rows():
    # onnxruntime refuses to slice an empty scan input; the states come back
    # as they went in and the scan output is empty, shaped from the body.
    n, projected = dovra.InferenceSession(scan_with_outer_value()).run(None, {"x": rand(0, 3), "w": rand(3, 2)})
    assert n == 0 and n.dtype == np.int64
    assert projected.shape == (0, 2) and projected.dtype == np.float32


# ---- refusals -----------------------------------------------------------------

def if_model(cond_type, cond_shape):
    then = body([h.make_node("Constant", [], ["t"], value=const("v", [1.0], np.float32))], [],
                [tensor("t", shape=[1])], "then")
    return model([h.make_node("If", ["c"], ["y"], then_branch=then, else_branch=then)],
                 [tensor("c", cond_type, cond_shape)], [tensor("y", shape=[1])])


def loop_model(m_type=T.INT64, cond_type=T.BOOL, body_nodes=None, body_outputs=None, grows=False):
    nodes = body_nodes or [h.make_node("Identity", ["c_in"], ["c_out"]),
                           (h.make_node("Concat", ["v_in", "v_in"], ["v_out"], axis=0) if grows
                            else h.make_node("Identity", ["v_in"], ["v_out"]))]
    outs = body_outputs or [tensor("c_out", T.BOOL, []), tensor("v_out")]
    b = body(nodes, [tensor("i", T.INT64, []), tensor("c_in", T.BOOL, []), tensor("v_in")], outs)
    return model([h.make_node("Loop", ["m", "c", "v0"], ["v"], body=b)],
                 [tensor("m", m_type, None), tensor("c", cond_type, None), tensor("v0", shape=[1])],
                 [tensor("v")])


def scan_model(**attrs):
    b = body([h.make_node("Add", ["s_in", "x"], ["s_out"]), h.make_node("Identity", ["x"], ["y"])],
             [tensor("s_in", shape=[2]), tensor("x", shape=[2])],
             [tensor("s_out", shape=[2]), tensor("y", shape=[2])])
    attrs.setdefault("num_scan_inputs", 1)
    if attrs["num_scan_inputs"] is None:
        del attrs["num_scan_inputs"]
    return model([h.make_node("Scan", ["s0", "xs"], ["s", "ys"], body=b, **attrs)],
                 [tensor("s0", shape=[2]), tensor("xs", shape=None)], [tensor("s", shape=[2]), tensor("ys")])


def two_scan_inputs():
    b = body([h.make_node("Add", ["a", "b"], ["c"])], [tensor("a", shape=[3]), tensor("b", shape=[3])],
             [tensor("c", shape=[3])])
    return model([h.make_node("Scan", ["p", "q"], ["r"], body=b, num_scan_inputs=2)],
                 [tensor("p", shape=[5, 3]), tensor("q", shape=[4, 3])], [tensor("r")])


def loop_with_body_inputs(inputs, outputs):
    b = body([h.make_node("Identity", ["c_in"], ["c_out"]), h.make_node("Identity", ["v_in"], ["v_out"])],
             inputs, outputs)
    return model([h.make_node("Loop", ["m", "", "v0"], ["v"], body=b)],
                 [tensor("m", T.INT64, []), tensor("v0", shape=[1])], [tensor("v")])


B = np.array(True)
F1 = np.ones(1, np.float32)
I64 = np.array(2, np.int64)

REFUSALS = [
    ("If cond not Bool", if_model(T.INT64, []), {"c": np.array(1, np.int64)},
     "input If cond: dtype mismatch (expected Bool, got Int64)"),
    ("If cond not one element", if_model(T.BOOL, [2]), {"c": np.array([True, False])},
     "control-flow op If: 'cond' must be a BOOL scalar or single-element tensor, got shape [2]"),
    ("Loop M not Int64", loop_model(m_type=T.INT32), {"m": np.array(2, np.int32), "c": B, "v0": F1},
     "input Loop M: dtype mismatch (expected Int64, got Int32)"),
    ("Loop M not one element", loop_model(), {"m": np.array([2, 3], np.int64), "c": B, "v0": F1},
     "control-flow op Loop: 'M' must be an INT64 scalar or single-element tensor, got shape [2]"),
    ("Loop cond not Bool", loop_model(cond_type=T.FLOAT), {"m": I64, "c": np.array(1.0, np.float32), "v0": F1},
     "input Loop cond: dtype mismatch (expected Bool, got Float32)"),
    ("Loop cond not one element", loop_model(), {"m": I64, "c": np.array([[True, True]]), "v0": F1},
     "control-flow op Loop: 'cond' must be a BOOL scalar or single-element tensor, got shape [1, 2]"),
    ("Loop carried value grows", loop_model(grows=True), {"m": I64, "c": B, "v0": F1},
     "control-flow op Loop: loop-carried output 0 shape mismatch: expected [1], got [2]"),
    ("Loop cond_out not a scalar",
     loop_model(body_nodes=[h.make_node("Constant", [], ["pair"], value=const("p", [1.0, 2.0], np.float32)),
                            h.make_node("Less", ["pair", "pair"], ["c_out"]),
                            h.make_node("Identity", ["v_in"], ["v_out"])],
                body_outputs=[tensor("c_out", T.BOOL), tensor("v_out")]),
     {"m": I64, "c": B, "v0": F1},
     "internal executor error: Loop: body's first output 'cond_out' must be a BOOL scalar, got dtype Bool"),
    ("Loop body with a formal input too many",
     loop_with_body_inputs([tensor("i", T.INT64, []), tensor("c_in", T.BOOL, []), tensor("v_in"), tensor("extra")],
                           [tensor("c_out", T.BOOL, []), tensor("v_out")]),
     {"m": I64, "v0": F1}, "control-flow op Loop: body declares 4 formal input(s), expected 3"),
    ("Scan without num_scan_inputs", scan_model(num_scan_inputs=None), {"s0": rand(2), "xs": rand(3, 2)},
     "control-flow op Scan: required attribute 'num_scan_inputs' is missing or not an INT"),
    ("Scan num_scan_inputs below 1", scan_model(num_scan_inputs=0), {"s0": rand(2), "xs": rand(3, 2)},
     "control-flow op Scan: 'num_scan_inputs' must be a positive INT, got 0"),
    ("Scan axes with the wrong count", scan_model(scan_input_axes=[0, 0]), {"s0": rand(2), "xs": rand(3, 2)},
     "control-flow op Scan: attribute 'scan_input_axes' has 2 value(s), expected 1"),
    ("Scan direction not 0 or 1", scan_model(scan_output_directions=[2]), {"s0": rand(2), "xs": rand(3, 2)},
     "control-flow op Scan: scan_output_directions[0] must be 0 (forward) or 1 (reverse), got 2"),
    ("Scan axis past the rank", scan_model(scan_input_axes=[2]), {"s0": rand(2), "xs": rand(3, 2)},
     "control-flow op Scan: scan_input_axes[0]=2 is out of range for input rank 2"),
    ("Scan axis below minus the rank", scan_model(scan_input_axes=[-3]), {"s0": rand(2), "xs": rand(3, 2)},
     "control-flow op Scan: scan_input_axes[0]=-3 is out of range for input rank 2"),
    ("Scan slice shape differs from the body's", scan_model(), {"s0": rand(2), "xs": rand(3, 4)},
     "control-flow op Scan: scan formal input 0 has shape [2], but slicing input shape [3, 4] along axis 0 "
     "produces [4]"),
    ("Scan input lengths differ", two_scan_inputs(), {"p": rand(5, 3), "q": rand(4, 3)},
     "control-flow op Scan: scan input 1 has scan-axis length 4, but the first scan input has 5; all scan inputs "
     "must agree"),
]


@pytest.mark.parametrize("name,data,feed,text", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusal_texts(name, data, feed, text):
    session = dovra.InferenceSession(data)
    with pytest.raises(Exception) as caught:
        session.run(None, feed)
    assert str(caught.value) == text
