"""GroupQueryAttention (com.microsoft) against onnxruntime and a numpy reference.

One-node models built with onnx.helper run through dovra.InferenceSession and
onnxruntime's CPU provider on the same random inputs: packed and separate
Q/K/V, prefill and decode, rotary embedding, local windows, soft-capping,
head sinks, f32 and f16. The attention paths and the cache strategies are
forced in child processes (their switches are read once per process) and
must give the same outputs. A small decoder block runs five decode steps,
feeding present back as past. What onnxruntime does not cover (NaN logits,
key sequences shorter than the query's, the refusals) goes against
gqa_reference.py or the expected texts.
"""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

import dovra
import gqa_reference

MS = "com.microsoft"
F32, F16 = TensorProto.FLOAT, TensorProto.FLOAT16
NP = {F32: np.float32, F16: np.float16}
TOL = {F32: (2e-5, 2e-5), F16: (2e-2, 2e-2)}
INPUTS = ["query", "key", "value", "past_key", "past_value", "seqlens_k", "total_sequence_length",
          "cos_cache", "sin_cache", "position_ids", "attention_bias", "head_sink"]
INT_INPUTS = {"seqlens_k": TensorProto.INT32, "total_sequence_length": TensorProto.INT32,
              "position_ids": TensorProto.INT64}


def gqa_model(feed, elem, n_outputs=3, **attrs):
    """A one-node model over the inputs `feed` names (the others left empty)."""
    last = max(i for i, name in enumerate(INPUTS) if name in feed)
    names = [name if name in feed else "" for name in INPUTS[:last + 1]]
    outputs = ["output", "present_key", "present_value"][:n_outputs]
    node = helper.make_node("GroupQueryAttention", names, outputs, domain=MS, **attrs)
    inputs = [helper.make_tensor_value_info(n, INT_INPUTS.get(n, elem), feed[n].shape) for n in names if n]
    graph = helper.make_graph([node], "gqa", inputs,
                              [helper.make_tensor_value_info(o, elem, None) for o in outputs])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                    helper.make_opsetid(MS, 1)])
    model.ir_version = 8
    return model.SerializeToString()


def make_feed(*, batch=1, s=1, past=0, past_cap=None, n=4, nk=2, d=16, packed=False, elem=F32,
              seqlens=None, rotary=None, position_ids=False, sink=False, seed=0):
    """Random inputs; seqlens defaults to past + s for every batch row; `rotary`
    is the rotary_dim (cos/sin caches of rotary_dim / 2 columns)."""
    rng = np.random.default_rng(seed)
    t = NP[elem]
    seqlens = np.full(batch, past + s) if seqlens is None else np.asarray(seqlens)
    total = int(seqlens.max())
    feed = {}
    if packed:
        feed["query"] = rng.standard_normal((batch, s, (n + 2 * nk) * d)).astype(t)
    else:
        feed["query"] = rng.standard_normal((batch, s, n * d)).astype(t)
        feed["key"] = rng.standard_normal((batch, s, nk * d)).astype(t)
        feed["value"] = rng.standard_normal((batch, s, nk * d)).astype(t)
    cap = past if past_cap is None else past_cap
    if cap is not False:  # an empty past still gives the present its shape
        feed["past_key"] = rng.standard_normal((batch, nk, cap, d)).astype(t)
        feed["past_value"] = rng.standard_normal((batch, nk, cap, d)).astype(t)
    feed["seqlens_k"] = (seqlens - 1).astype(np.int32)
    feed["total_sequence_length"] = np.array(total, np.int32)
    if rotary:
        rows = max(total, cap or 0) + 4
        angles = np.arange(rows)[:, None] / (10000.0 ** (np.arange(rotary // 2) * 2.0 / rotary))
        feed["cos_cache"] = np.cos(angles).astype(t)
        feed["sin_cache"] = np.sin(angles).astype(t)
        if position_ids:
            feed["position_ids"] = (seqlens[:, None] - s + np.arange(s)).astype(np.int64)
    if sink:
        feed["head_sink"] = rng.standard_normal(n).astype(t)
    return feed


def run_ours(model, feed):
    return dovra.InferenceSession(model).run(None, feed)


def run_ort(model, feed):
    return ort.InferenceSession(model, providers=["CPUExecutionProvider"]).run(None, feed)


def assert_close(got, want, elem, what=""):
    assert len(got) == len(want), what
    rtol, atol = TOL[elem]
    for i, (g, w) in enumerate(zip(got, want)):
        g = np.asarray(g)
        assert g.shape == w.shape, f"{what} output {i}: {g.shape} vs {w.shape}"
        assert g.dtype == w.dtype, f"{what} output {i}"
        np.testing.assert_allclose(g.astype(np.float64), w.astype(np.float64), rtol=rtol, atol=atol,
                                   err_msg=f"{what} output {i}")


# (id, make_feed arguments, attributes besides the head counts)
CASES = [
    ("prefill_s1", dict(s=1), {}),
    ("prefill_s7_mha", dict(s=7, n=4, nk=4), {}),
    ("prefill_s7_mqa", dict(s=7, n=8, nk=1), {}),
    ("prefill_s512_h8", dict(s=512, n=8, nk=8, d=32), {}),
    ("prefill_packed", dict(s=7, packed=True), {}),
    ("prefill_batch2", dict(batch=2, s=5), {}),
    ("decode_past0", dict(s=1, past=0), {}),
    ("decode_past1", dict(s=1, past=1), {}),
    ("decode_past2048", dict(s=1, past=2048, n=8, nk=4, d=64), {}),
    ("decode_packed_h1", dict(s=1, past=9, n=1, nk=1, packed=True), {}),
    ("decode_batch2_ragged", dict(batch=2, s=1, past=12, seqlens=[6, 13]), {}),
    ("decode_cap_longer", dict(s=1, past=5, past_cap=16, seqlens=[6]), {}),
    ("rotary_half", dict(s=7, rotary=16), {"do_rotary": 1}),
    ("rotary_interleaved", dict(s=7, rotary=16), {"do_rotary": 1, "rotary_interleaved": 1}),
    ("rotary_partial_decode", dict(s=1, past=6, d=32, rotary=16), {"do_rotary": 1}),
    ("rotary_packed", dict(s=3, packed=True, rotary=16), {"do_rotary": 1, "rotary_interleaved": 1}),
    ("rotary_position_ids", dict(s=4, past=3, rotary=16, position_ids=True), {"do_rotary": 1}),
    ("window_prefill", dict(s=9), {"local_window_size": 3}),
    ("window_decode", dict(s=1, past=20), {"local_window_size": 4}),
    ("window_one", dict(s=6), {"local_window_size": 1}),
    ("softcap", dict(s=7, past=0), {"softcap": 2.5}),
    ("softcap_decode", dict(s=1, past=30), {"softcap": 1.0, "scale": 0.4}),
    ("scale", dict(s=5), {"scale": 0.7}),
    ("sink_prefill", dict(s=7, sink=True), {}),
    ("sink_decode", dict(s=1, past=40, n=8, nk=2, sink=True), {}),
    ("everything", dict(batch=2, s=1, past=30, n=8, nk=4, d=32, rotary=32, sink=True),
     {"do_rotary": 1, "local_window_size": 8, "softcap": 3.0}),
]


@pytest.mark.parametrize("elem", [F32, F16], ids=["f32", "f16"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_matches_onnxruntime(case, elem):
    name, args, attrs = case
    if elem == F16 and name == "prefill_s512_h8":
        pytest.skip("the f32 run covers this size; f16 rounding grows with 512 keys")
    feed = make_feed(elem=elem, **args)
    heads = {"num_heads": args.get("n", 4), "kv_num_heads": args.get("nk", 2)}
    model = gqa_model(feed, elem, **heads, **attrs)
    assert_close(run_ours(model, feed), run_ort(model, feed), elem, name)


def test_fewer_outputs():
    """One or two outputs give the first outputs of three (onnxruntime itself
    refuses two outputs and leaves a single output unwritten)."""
    feed = make_feed(s=1, past=9)
    full = run_ours(gqa_model(feed, F32, num_heads=4, kv_num_heads=2), feed)
    one = run_ours(gqa_model(feed, F32, 1, num_heads=4, kv_num_heads=2), feed)
    np.testing.assert_array_equal(one[0], full[0])
    two = run_ours(gqa_model(feed, F32, 2, num_heads=4, kv_num_heads=2), feed)
    np.testing.assert_array_equal(two[0], full[0])
    np.testing.assert_array_equal(two[1], full[1])


def test_f16_past_with_f32_query():
    """A Float16 past is read in place and widened; the present follows the query's type."""
    feed = make_feed(s=1, past=11)
    half = dict(feed, past_key=feed["past_key"].astype(np.float16),
                past_value=feed["past_value"].astype(np.float16))
    names = ["query", "key", "value", "past_key", "past_value", "seqlens_k", "total_sequence_length"]
    node = helper.make_node("GroupQueryAttention", names, ["o", "pk", "pv"], domain=MS,
                            num_heads=4, kv_num_heads=2)
    types = {"past_key": F16, "past_value": F16}
    graph = helper.make_graph(
        [node], "g",
        [helper.make_tensor_value_info(n, INT_INPUTS.get(n, types.get(n, F32)), half[n].shape)
         for n in names],
        [helper.make_tensor_value_info(o, F32, None) for o in ["o", "pk", "pv"]])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                    helper.make_opsetid(MS, 1)])
    model.ir_version = 8
    got = run_ours(model.SerializeToString(), half)
    widened = dict(half, past_key=half["past_key"].astype(np.float32),
                   past_value=half["past_value"].astype(np.float32))
    want = run_ort(gqa_model(widened, F32, num_heads=4, kv_num_heads=2), widened)
    assert_close(got, want, F32)


# ---- Forced attention paths and cache strategies give the same outputs ----

FORCED_SCRIPT = r"""
import os, sys, numpy as np
cpus = int(sys.argv[3])
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
import dovra
data = np.load(sys.argv[1], allow_pickle=True).item()
outs = dovra.InferenceSession(data["model"]).run(None, data["feed"])
np.save(sys.argv[2], np.concatenate([np.asarray(o, np.float32).ravel() for o in outs]))
"""

SPLIT = {"TALVO_ATTENTION_SPLIT": "on", "TALVO_GQA_GROUP_FUSED": "off"}
GROUPED = {"TALVO_ATTENTION_SPLIT": "false", "TALVO_GQA_GROUP_FUSED": "true",
           "TALVO_GQA_GROUP_FUSED_MIN_KV_BYTES": "0"}
PER_ROW = {"TALVO_ATTENTION_SPLIT": "0", "TALVO_GQA_GROUP_FUSED": "0"}


def run_child(tmp_path, model, feed, env, cpus):
    """The model's outputs, flattened, in a child process whose workers are
    the first `cpus` CPUs (the attention path depends on the worker count)."""
    data, out = tmp_path / "in.npy", tmp_path / "out.npy"
    np.save(data, {"model": model, "feed": feed}, allow_pickle=True)
    subprocess.run([sys.executable, "-c", FORCED_SCRIPT, str(data), str(out), str(cpus)],
                   env=dict(os.environ, **env), check=True, timeout=120)
    return np.load(out)


# (id, heads, KV heads, switches, CPUs): a decode step after 1,600 keys. One
# row with two workers splits the keys in two; two heads of one KV head on a
# single worker take grouped decode once it is switched on.
PATH_CASES = [("split", 1, 1, SPLIT, 2), ("grouped", 2, 1, GROUPED, 1)]


@pytest.mark.parametrize("sink", [False, True], ids=["plain", "sink"])
@pytest.mark.parametrize("case", PATH_CASES, ids=[c[0] for c in PATH_CASES])
def test_attention_paths_agree(tmp_path, case, sink):
    _, n, nk, switches, cpus = case
    if len(os.sched_getaffinity(0)) < cpus:
        pytest.skip(f"needs {cpus} CPUs")
    feed = make_feed(s=1, past=1600, n=n, nk=nk, d=32, sink=sink, seed=3)
    model = gqa_model(feed, F32, num_heads=n, kv_num_heads=nk, softcap=4.0)
    got = run_child(tmp_path, model, feed, switches, cpus)
    per_row = run_child(tmp_path, model, feed, PER_ROW, cpus)
    want = run_ort(model, feed)
    size = want[0].size
    np.testing.assert_allclose(got[:size], want[0].ravel(), rtol=2e-5, atol=2e-5)
    np.testing.assert_allclose(per_row[:size], want[0].ravel(), rtol=2e-5, atol=2e-5)
    np.testing.assert_array_equal(got[size:], per_row[size:])


def test_per_row_results_do_not_depend_on_the_worker_count(tmp_path):
    cpus = min(4, len(os.sched_getaffinity(0)))
    feed = make_feed(batch=2, s=5, past=300, n=8, nk=2, d=32, seed=5)
    model = gqa_model(feed, F32, num_heads=8, kv_num_heads=2, local_window_size=200)
    one = run_child(tmp_path, model, feed, PER_ROW, 1)
    np.testing.assert_array_equal(run_child(tmp_path, model, feed, PER_ROW, cpus), one)


# ---- Edge cases against the numpy reference ----

def reference(feed, **attrs):
    get = feed.get
    return gqa_reference.gqa(
        get("query"), get("key"), get("value"), get("past_key"), get("past_value"),
        feed["seqlens_k"], feed["total_sequence_length"], num_heads=attrs["num_heads"],
        kv_num_heads=attrs["kv_num_heads"], scale=attrs.get("scale"),
        softcap=attrs.get("softcap", 0.0), local_window_size=attrs.get("local_window_size", -1),
        do_rotary=bool(attrs.get("do_rotary")), interleaved=bool(attrs.get("rotary_interleaved")),
        cos=get("cos_cache"), sin=get("sin_cache"), position_ids=get("position_ids"),
        head_sink=get("head_sink"))


def edit(feed, **changes):
    out = dict(feed)
    for k, v in changes.items():
        if v is None:
            out.pop(k, None)
        else:
            out[k] = v
    return out


def shorter_kv(feed):
    """Q of 3 tokens, K/V of 1 (t_b = 5): the query rows sit at 2, 3 and 4."""
    return edit(feed, key=feed["key"][:, :1], value=feed["value"][:, :1])


def nan_key(feed):
    k = feed["key"].copy()
    k[0, 1, :16] = np.nan  # key 1 of KV head 0
    return edit(feed, key=k)


def huge_sink(feed):
    return edit(feed, head_sink=np.full(4, 1e4, np.float32))


def minus_inf_sink(feed):
    return edit(feed, head_sink=np.full(4, -np.inf, np.float32))


EDGE = [
    # (id, make_feed arguments, attributes, feed edit)
    ("window_1", dict(s=5), {"local_window_size": 1}, None),
    ("window_3_decode", dict(s=1, past=1), {"local_window_size": 3}, None),
    ("kv_shorter_than_q", dict(s=3, past=2, past_cap=4), {}, shorter_kv),
    ("nan_logit", dict(s=3), {}, nan_key),
    ("huge_sink", dict(s=3, past=4), {}, huge_sink),
    ("minus_inf_sink", dict(s=3, past=4), {}, minus_inf_sink),
    ("past_cap_rows_zero", dict(s=1, past=9, past_cap=16), {}, None),
    ("rotary_32_of_64", dict(s=2, d=64, rotary=32), {"do_rotary": 1}, None),
    ("batch_ragged_prefill", dict(batch=2, s=2, seqlens=[3, 5], past_cap=4), {}, shorter_kv),
]


@pytest.mark.parametrize("case", EDGE, ids=[c[0] for c in EDGE])
def test_edge_cases_match_numpy(case):
    name, args, attrs, change = case
    attrs = {"num_heads": 4, "kv_num_heads": 2, **attrs}
    feed = make_feed(**args)
    if change is not None:
        feed = change(feed)
    got = run_ours(gqa_model(feed, F32, **attrs), feed)
    want = reference(feed, **attrs)
    for i, (g, w) in enumerate(zip(got, want)):
        assert g.shape == w.shape, f"output {i}"
        np.testing.assert_allclose(g, w, rtol=2e-5, atol=2e-5, err_msg=f"output {i}")
    if name == "nan_logit":
        # Key 1 is visible to rows 1 and 2 of heads 0 and 1 only.
        out = got[0].reshape(1, 3, 4, 16)
        assert np.isnan(out[0, 1:, :2]).all() and not np.isnan(out[0, 0]).any()
        assert not np.isnan(out[0, :, 2:]).any()
    if name == "huge_sink":
        assert np.abs(got[0]).max() < 1e-30
    if name == "past_cap_rows_zero":
        assert not got[1][:, :, 10:].any() and not got[2][:, :, 10:].any()


# ---- Refusals ----

def refusal(feed, n_outputs=3, **attrs):
    attrs = {"num_heads": 4, "kv_num_heads": 2, **attrs}
    with pytest.raises(Exception) as err:
        dovra.InferenceSession(gqa_model(feed, F32, n_outputs, **attrs)).run(None, feed)
    return str(err.value)


@pytest.mark.parametrize("attrs,text", [
    ({"softcap": -0.5}, "softcap must be non-negative"),
    ({"qk_output": 1}, "qk_output is not yet supported"),
    ({"smooth_softmax": 1}, "smooth_softmax is not yet supported"),
    ({"kv_cache_bit_width": 4}, "quantized KV cache is not yet supported"),
    ({"k_quant_type": "PER_TENSOR"}, "`k_quant_type` other than NONE is not yet supported by the f32 CPU kernel"),
    ({"num_heads": 6, "kv_num_heads": 4}, "num_heads 6 must be a multiple of kv_num_heads 4"),
], ids=["softcap", "qk_output", "smooth_softmax", "bit_width", "quant_type", "heads"])
def test_attribute_refusals_at_compile_time(attrs, text):
    feed = make_feed(s=2)
    message = refusal(feed, **attrs)
    assert f"kernel execution failed: GroupQueryAttention: {text}" in message


@pytest.mark.parametrize("change,text", [
    (lambda f: edit(f, attention_bias=np.zeros((1, 1, 2, 2), np.float32)),
     "attention_bias is not yet supported"),
    (lambda f: edit(f, head_sink=np.zeros((4, 1), np.float32)),
     "head_sink must have shape [4], got [4, 1]"),
    (lambda f: edit(f, seqlens_k=np.array([0], np.int32), total_sequence_length=np.array(1, np.int32)),
     "seqlens_k + 1 is shorter than current key sequence"),
    (lambda f: edit(f, seqlens_k=np.array([4], np.int32), total_sequence_length=np.array(5, np.int32)),
     "effective past length exceeds past cache extent"),
    (lambda f: edit(f, seqlens_k=np.array([3], np.int32), total_sequence_length=np.array(5, np.int32)),
     "total_sequence_length 5 must equal max(seqlens_k + 1)"),
], ids=["bias", "sink_shape", "short_total", "past_extent", "total_mismatch"])
def test_execution_refusals(change, text):
    message = refusal(change(make_feed(s=2)))
    assert f"GroupQueryAttention: {text}" in message


def test_right_padded_batch_shorter_than_query_is_refused():
    """Query rows 0 and 1 of batch row 1 would sit before position 0."""
    feed = shorter_kv(make_feed(batch=2, s=4, seqlens=[4, 2], past_cap=4))
    assert "GroupQueryAttention: total sequence is shorter than query sequence" in refusal(feed)


# ---- A decoder block over five decode steps ----

def decoder_block(hidden, n, nk, d, ffn, seed=0):
    rng = np.random.default_rng(seed)

    def w(*shape):
        return helper.make_tensor(f"w{len(inits)}", F32, shape,
                                  (rng.standard_normal(shape) / np.sqrt(shape[0])).astype(np.float32).ravel())
    inits = []
    names = {}
    for key, shape in [("norm1", (hidden,)), ("wq", (hidden, n * d)), ("wk", (hidden, nk * d)),
                       ("wv", (hidden, nk * d)), ("wo", (n * d, hidden)), ("norm2", (hidden,)),
                       ("up", (hidden, ffn)), ("down", (ffn, hidden))]:
        t = w(*shape)
        if key.startswith("norm"):
            t = helper.make_tensor(t.name, F32, shape, (1.0 + 0.1 * rng.standard_normal(shape)).astype(np.float32))
        inits.append(t)
        names[key] = t.name
    rows = 64
    angles = np.arange(rows)[:, None] / (10000.0 ** (np.arange(d // 2) * 2.0 / d))
    inits.append(helper.make_tensor("cos", F32, (rows, d // 2), np.cos(angles).astype(np.float32).ravel()))
    inits.append(helper.make_tensor("sin", F32, (rows, d // 2), np.sin(angles).astype(np.float32).ravel()))
    nodes = [
        helper.make_node("RMSNormalization", ["x", names["norm1"]], ["h1"], axis=-1, epsilon=1e-5),
        helper.make_node("MatMul", ["h1", names["wq"]], ["q"]),
        helper.make_node("MatMul", ["h1", names["wk"]], ["k"]),
        helper.make_node("MatMul", ["h1", names["wv"]], ["v"]),
        helper.make_node("GroupQueryAttention",
                         ["q", "k", "v", "past_key", "past_value", "seqlens_k", "total_sequence_length",
                          "cos", "sin"], ["attn", "present_key", "present_value"], domain=MS,
                         num_heads=n, kv_num_heads=nk, do_rotary=1),
        helper.make_node("MatMul", ["attn", names["wo"]], ["proj"]),
        helper.make_node("Add", ["x", "proj"], ["r1"]),
        helper.make_node("RMSNormalization", ["r1", names["norm2"]], ["h2"], axis=-1, epsilon=1e-5),
        helper.make_node("MatMul", ["h2", names["up"]], ["u"]),
        helper.make_node("Sigmoid", ["u"], ["us"]),
        helper.make_node("Mul", ["u", "us"], ["act"]),
        helper.make_node("MatMul", ["act", names["down"]], ["m"]),
        helper.make_node("Add", ["r1", "m"], ["y"]),
    ]
    vi = helper.make_tensor_value_info
    graph = helper.make_graph(
        nodes, "block",
        [vi("x", F32, ["batch", "seq", hidden]), vi("past_key", F32, ["batch", nk, "past", d]),
         vi("past_value", F32, ["batch", nk, "past", d]), vi("seqlens_k", TensorProto.INT32, ["batch"]),
         vi("total_sequence_length", TensorProto.INT32, [])],
        [vi("y", F32, None), vi("present_key", F32, None), vi("present_value", F32, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 23),
                                                    helper.make_opsetid(MS, 1)])
    model.ir_version = 10
    return model.SerializeToString()


def test_decoder_block_decode_steps_match_onnxruntime():
    hidden, n, nk, d = 64, 4, 2, 16
    model = decoder_block(hidden, n, nk, d, ffn=128)
    ours = dovra.InferenceSession(model)
    theirs = ort.InferenceSession(model, providers=["CPUExecutionProvider"])
    rng = np.random.default_rng(7)
    prompt = 6
    x = rng.standard_normal((1, prompt, hidden)).astype(np.float32)
    empty = np.zeros((1, nk, 0, d), np.float32)
    state = {"ours": (empty, empty), "theirs": (empty, empty)}
    length = 0
    for step in range(6):  # the prompt, then five decode steps
        length += x.shape[1]
        feed = {"x": x, "seqlens_k": np.array([length - 1], np.int32),
                "total_sequence_length": np.array(length, np.int32)}
        got = ours.run(None, dict(feed, past_key=state["ours"][0], past_value=state["ours"][1]))
        want = theirs.run(None, dict(feed, past_key=state["theirs"][0], past_value=state["theirs"][1]))
        for i in range(3):
            np.testing.assert_allclose(got[i], want[i], rtol=1e-4, atol=1e-4, err_msg=f"step {step} output {i}")
        state = {"ours": (got[1], got[2]), "theirs": (want[1], want[2])}
        x = got[0][:, -1:] * 0.5
