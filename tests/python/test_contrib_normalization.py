"""The com.microsoft normalisation and GELU operators against onnxruntime.

Each case is a one-node model built with onnx.helper, run through
dovra.InferenceSession and onnxruntime.InferenceSession on the same random
inputs; every output the node names is compared (LayerNormalization too, for
the element type of its statistics). SimplifiedLayerNormalization
is registered by onnxruntime in the default domain only, so its reference
model uses that domain while dovra runs both.
"""
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

import dovra

MS = "com.microsoft"
F32, F16 = TensorProto.FLOAT, TensorProto.FLOAT16
NP = {F32: np.float32, F16: np.float16}
# (rtol, atol) per element type: f16 results may differ by one rounding of
# an intermediate (onnxruntime computes some f16 paths differently).
TOL = {F32: (1e-5, 2e-5), F16: (1e-2, 1e-2)}


def output_type(op, index, elem):
    """The statistics outputs (mean, inverse deviation) are float32 whatever X is."""
    stats = {"SkipLayerNormalization": (1, 2), "SkipSimplifiedLayerNormalization": (1, 2),
             "SimplifiedLayerNormalization": (1,), "LayerNormalization": (1, 2)}
    return F32 if index in stats.get(op, ()) else elem


def one_node_model(op, domain, inputs, n_outputs, elem, attrs):
    """inputs: [(name, shape or None for an omitted optional input)]."""
    names = [name if shape is not None else "" for name, shape in inputs]
    outputs = [f"out{i}" for i in range(n_outputs)]
    node = helper.make_node(op, names, outputs, domain=domain, **attrs)
    graph = helper.make_graph(
        [node], "g",
        [helper.make_tensor_value_info(n, elem, s) for n, s in inputs if s is not None],
        [helper.make_tensor_value_info(o, output_type(op, i, elem), None)
         for i, o in enumerate(outputs)])
    opsets = [helper.make_opsetid("", 17), helper.make_opsetid(MS, 1)]
    model = helper.make_model(graph, opset_imports=opsets)
    model.ir_version = 8
    return model


# (id, op, domain for dovra, domain for onnxruntime, inputs, outputs, attrs)
CASES = [
    ("sln_full", "SkipLayerNormalization", MS, MS,
     [("x", [2, 5, 64]), ("skip", [2, 5, 64]), ("gamma", [64]), ("beta", [64]), ("bias", [64])],
     4, {"epsilon": 1e-5}),
    ("sln_no_beta", "SkipLayerNormalization", MS, MS,
     [("x", [3, 96]), ("skip", [3, 96]), ("gamma", [96]), ("beta", None), ("bias", [96])], 1, {}),
    ("sln_plain", "SkipLayerNormalization", MS, MS,
     [("x", [1, 7, 33]), ("skip", [1, 7, 33]), ("gamma", [33])], 3, {}),
    ("ssln_full", "SkipSimplifiedLayerNormalization", MS, MS,
     [("x", [2, 5, 64]), ("skip", [2, 5, 64]), ("gamma", [64]), ("bias", [64])], 4, {}),
    ("ssln_skip_2d", "SkipSimplifiedLayerNormalization", MS, MS,
     [("x", [2, 5, 40]), ("skip", [5, 40]), ("gamma", [40])], 4, {"epsilon": 1e-6}),
    ("ssln_y_only", "SkipSimplifiedLayerNormalization", MS, MS,
     [("x", [4, 129]), ("skip", [4, 129]), ("gamma", [129])], 1, {}),
    ("simplified_ms", "SimplifiedLayerNormalization", MS, "",
     [("x", [3, 4, 72]), ("scale", [72])], 2, {"epsilon": 1e-6}),
    ("simplified_default", "SimplifiedLayerNormalization", "", "",
     [("x", [6, 17]), ("scale", [17])], 1, {}),
    ("simplified_axis", "SimplifiedLayerNormalization", "", "",
     [("x", [2, 3, 8]), ("scale", [3, 8])], 2, {"axis": 1}),
    ("ln_stats", "LayerNormalization", "", "",
     [("x", [2, 5, 16]), ("scale", [16]), ("bias", [16])], 3, {}),
    ("ln_stats_axis", "LayerNormalization", "", "",
     [("x", [2, 5, 16]), ("scale", [5, 16])], 3, {"axis": 1, "stash_type": 1}),
    ("fastgelu", "FastGelu", MS, MS, [("x", [2, 7, 50])], 1, {}),
    ("fastgelu_bias", "FastGelu", MS, MS, [("x", [4, 3, 64]), ("bias", [64])], 1, {}),
    ("fastgelu_short", "FastGelu", MS, MS, [("x", [5]), ("bias", [5])], 1, {}),
]


def random_feed(inputs, elem, seed):
    rng = np.random.default_rng(seed)
    return {n: (rng.standard_normal(s) * 1.5).astype(NP[elem]) for n, s in inputs if s is not None}


@pytest.mark.parametrize("elem", [F32, F16], ids=["f32", "f16"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_matches_onnxruntime(case, elem):
    _, op, domain, ort_domain, inputs, n_outputs, attrs = case
    if op == "SimplifiedLayerNormalization" and elem == F16:
        pytest.skip("onnxruntime's CPU kernel of this operator serves float and double only")
    ours = one_node_model(op, domain, inputs, n_outputs, elem, attrs)
    theirs = one_node_model(op, ort_domain, inputs, n_outputs, elem, attrs)
    feed = random_feed(inputs, elem, seed=len(op) + n_outputs)
    got = dovra.InferenceSession(ours.SerializeToString()).run(None, feed)
    want = ort.InferenceSession(theirs.SerializeToString(),
                                providers=["CPUExecutionProvider"]).run(None, feed)
    assert len(got) == len(want)
    rtol, atol = TOL[elem]
    for i, (g, w) in enumerate(zip(got, want)):
        g = np.asarray(g)
        assert g.size == w.size, f"output {i}"
        np.testing.assert_allclose(g.astype(np.float64).ravel(), w.astype(np.float64).ravel(),
                                   rtol=rtol, atol=atol, err_msg=f"output {i}")
        assert g.dtype == w.dtype, f"output {i}"


def test_fastgelu_special_values():
    x = np.array([-np.inf, np.inf, np.nan, 0.0, 1.0] * 8, dtype=np.float32)
    model = one_node_model("FastGelu", MS, [("x", [40])], 1, F32, {})
    (y,) = dovra.InferenceSession(model.SerializeToString()).run(None, {"x": x})
    assert y[0] == 0.0 and not np.signbit(y[0])
    assert y[1] == np.inf and np.isnan(y[2]) and y[3] == 0.0
