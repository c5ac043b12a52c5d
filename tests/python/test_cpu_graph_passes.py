"""The CPU provider's own graph passes change which kernels run, never what a
model computes: exporter-form models and their near misses against
onnxruntime with the optional passes switched on and off (the always-on
passes are checked against onnxruntime with and without its own graph
optimisations)."""
import sys
from pathlib import Path

import numpy as np
import onnxruntime as ort
import pytest

import dovra

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fixtures" / "optimizer"))
import make_cpu_pass_models as cases  # noqa: E402

SWITCHES = [{}, {"TALVO_PROJECTION_FUSION": "1"}, {"DOVRA_SIBLING_MERGE": "1"},
            {"TALVO_PROJECTION_FUSION": "1", "DOVRA_SIBLING_MERGE": "1"}]


def _ort(data, feeds, level):
    opts = ort.SessionOptions()
    opts.graph_optimization_level = level
    return ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"]).run(None, feeds)


@pytest.mark.parametrize("name", sorted(cases.CASES))
@pytest.mark.parametrize("switches", SWITCHES, ids=lambda s: "+".join(s) or "default")
def test_outputs_match_onnxruntime(name, switches, monkeypatch):
    for key in ("TALVO_PROJECTION_FUSION", "DOVRA_SIBLING_MERGE"):
        monkeypatch.delenv(key, raising=False)
    for key, value in switches.items():
        monkeypatch.setenv(key, value)
    model, feeds = cases.CASES[name]()
    data = model.SerializeToString()
    session = dovra.InferenceSession(data)
    got = session.run(None, feeds)
    names = [o.name for o in model.graph.output]
    assert [o.name for o in session.get_outputs()] == names
    for level in (ort.GraphOptimizationLevel.ORT_DISABLE_ALL, ort.GraphOptimizationLevel.ORT_ENABLE_ALL):
        want = _ort(data, feeds, level)
        for out_name, g, w in zip(names, got, want):
            g = np.asarray(g)
            assert g.shape == w.shape, out_name
            scale = max(1.0, float(np.abs(w).max()))
            np.testing.assert_allclose(g, w, rtol=2e-4, atol=2e-4 * scale, err_msg=f"{name}: {out_name}")
