"""Single-row MatMulNBits on the decode pools: a decode step (the session
turns the decode pools on once its memo replays a grown sequence) gives
the bits of the same product outside decode mode, at 1, 2 and 8 decode
workers; the once-per-process switches, read in child processes of their
own, change the path and keep the product within its bound."""
import functools
import json
import os
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_matmul_nbits import _bounds, _model, _quantised, decode  # noqa: E402

# bits, block size, K, N, accuracy level, zero points
DECODE_CASES = [
    (4, 32, 512, 1024, 0, True),    # the 4-bit f32 GEMV
    (4, 128, 512, 640, 4, False),   # 8-bit activations on 4-bit weights
    (8, 32, 512, 768, 0, True),     # the 8-bit GEMV, f32 activations
    (8, 64, 512, 768, 4, False),    # the 8-bit GEMV, 16-bit activations
    (2, 32, 512, 640, 0, True),     # 2-bit rows
]

CHILD = r"""
import json, sys
import numpy as np
import onnx
from onnx import helper as h, TensorProto as T
sys.path.insert(0, sys.argv[1])
from test_matmul_nbits import _model, _quantised
import dovra

out = {}
for bits, bs, k, n, acc, zp in json.loads(sys.argv[2]):
    w = _quantised(bits, bs, k, n, zp, False, np.float32, 3)
    data, _ = _model(1, k, n, bits, bs, acc, w, None, np.float32)
    static = dovra.InferenceSession(data)
    # The same node beside a growing input: from the third run on, the
    # session replays its decode memo and runs in decode mode.
    model = onnx.load_from_string(data)
    model.graph.input.append(h.make_tensor_value_info("past", T.FLOAT, [1, "P"]))
    model.graph.node.append(h.make_node("Shape", ["past"], ["past_shape"]))
    model.graph.output.append(h.make_tensor_value_info("past_shape", T.INT64, [2]))
    growing = dovra.InferenceSession(model.SerializeToString())
    rng = np.random.default_rng(9)
    same = True
    for step in range(6):
        a = rng.standard_normal((1, k)).astype(np.float32)
        want = static.run(None, {"A": a})[0]
        got = growing.run(None, {"A": a, "past": np.zeros((1, step + 1), np.float32)})[0]
        same = same and want.tobytes() == got.tobytes()
    out[f"{bits}-{bs}-{acc}"] = same
names = []
for t in __import__("os").listdir("/proc/self/task"):
    with open(f"/proc/self/task/{t}/comm") as f:
        names.append(f.read().strip())
out["spmd_threads"] = sum(name.startswith("talvo-spmd") for name in names)
print(json.dumps(out))
"""


def _child(env, cases):
    full = dict(os.environ, **env)
    r = subprocess.run([sys.executable, "-c", CHILD, os.path.dirname(__file__), json.dumps(cases)],
                       env=full, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("workers", [1, 2, 8])
def test_decode_mode_gives_the_bits_of_the_flat_path(workers):
    got = _child({"TALVO_CPU_DECODE_THREADS": str(workers)}, DECODE_CASES)
    spmd = got.pop("spmd_threads")
    assert all(got.values()), got
    if workers == 8 and len(os.sched_getaffinity(0)) >= 4:
        assert spmd > 0, "decode steps never reached the persistent pool"


def test_flat_decode_route_gives_the_same_bits():
    got = _child({"TALVO_CPU_DECODE_THREADS": "4", "TALVO_CPU_DECODE_PERSISTENT_POOL": "0"},
                 DECODE_CASES)
    assert got.pop("spmd_threads") == 0
    assert all(got.values()), got


SWITCH_CHILD = r"""
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from test_matmul_nbits import _model, _quantised
import dovra
bits, bs, k, n, acc = json.loads(sys.argv[2])
w = _quantised(bits, bs, k, n, False, False, np.float32, 4)
data, _ = _model(1, k, n, bits, bs, acc, w, None, np.float32)
a = np.random.default_rng(2).standard_normal((1, k)).astype(np.float32)
print(json.dumps(dovra.InferenceSession(data).run(None, {"A": a})[0].tolist()))
"""


@functools.lru_cache(maxsize=None)
def _f32_run(case):
    return _switch_child({"TALVO_CPU_8BIT_ACT": "0"}, list(case))


def _switch_child(env, case):
    r = subprocess.run([sys.executable, "-c", SWITCH_CHILD, os.path.dirname(__file__),
                        json.dumps(case)], env=dict(os.environ, **env),
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return np.array(json.loads(r.stdout), dtype=np.float64)


@pytest.mark.parametrize("value,qgroup", [("FP32", None), (" off ", None), ("1", None), ("1", "48")])
def test_once_read_activation_switches(value, qgroup):
    """TALVO_CPU_8BIT_ACT (off for FP32 in any case) and the 16-bit group
    size TALVO_CPU_8BIT_ACT_QGROUP: read once per process, so each setting
    runs in a process of its own; with f32 activations the product is exact
    to f32 rounding, with 16-bit codes within their quantisation."""
    bits, bs, k, n, acc = 8, 64, 320, 96, 4
    env = {"TALVO_CPU_8BIT_ACT": value}
    if qgroup:
        env["TALVO_CPU_8BIT_ACT_QGROUP"] = qgroup
    got = _switch_child(env, [bits, bs, k, n, acc])
    w = _quantised(bits, bs, k, n, False, False, np.float32, 4)
    a = np.random.default_rng(2).standard_normal((1, k)).astype(np.float32)
    quantised = value.strip().lower() not in ("fp32", "off")
    exact, ours, _ = _bounds(a, decode(w, bits, bs, k, n), None, bs, acc if quantised else 0,
                             np.float32, bits)
    assert np.all(np.abs(got - exact) <= ours)
    f32 = _f32_run((bits, bs, k, n, acc))
    assert np.array_equal(got, f32) != quantised, "the switch did not change the path"


# ---- a small 4-bit decoder, greedy ----

def _nbits_decoder(vocab=96, hidden=64, heads=4, kv_heads=2, d=16, ffn=128, bs=32, seed=0):
    """Embedding, RMSNormalization, 4-bit MatMulNBits projections (some with
    zero points), GroupQueryAttention with rotary, a SiLU MLP, a final norm
    and a 4-bit head."""
    from onnx import TensorProto, helper
    from onnx import numpy_helper as nh
    rng = np.random.default_rng(seed)
    inits = [nh.from_array((rng.standard_normal((vocab, hidden)) * 0.5).astype(np.float32), "embed")]
    nodes = [helper.make_node("Gather", ["embed", "input_ids"], ["x"])]

    def norm(src, dst):
        gamma = f"{dst}_gamma"
        inits.append(nh.from_array((1.0 + 0.1 * rng.standard_normal(hidden)).astype(np.float32), gamma))
        nodes.append(helper.make_node("RMSNormalization", [src, gamma], [dst], axis=-1, epsilon=1e-5))

    def proj(src, dst, k, n, zero_points):
        w = _quantised(4, bs, k, n, zero_points, False, np.float32, int(rng.integers(1 << 30)))
        w["scales"] = (w["scales"] * 4 / np.sqrt(k)).astype(np.float32)
        names = [src]
        for key in ("B", "scales", "zero_points"):
            if key in w:
                inits.append(nh.from_array(w[key], f"{dst}_{key}"))
                names.append(f"{dst}_{key}")
        nodes.append(helper.make_node("MatMulNBits", names, [dst], domain="com.microsoft", K=k, N=n,
                                      bits=4, block_size=bs))

    rows = 64
    angles = np.arange(rows)[:, None] / (10000.0 ** (np.arange(d // 2) * 2.0 / d))
    inits.append(nh.from_array(np.cos(angles).astype(np.float32), "cos"))
    inits.append(nh.from_array(np.sin(angles).astype(np.float32), "sin"))
    norm("x", "h1")
    proj("h1", "q", hidden, heads * d, False)
    proj("h1", "k", hidden, kv_heads * d, True)
    proj("h1", "v", hidden, kv_heads * d, False)
    nodes.append(helper.make_node(
        "GroupQueryAttention", ["q", "k", "v", "past_key", "past_value", "seqlens_k",
                                "total_sequence_length", "cos", "sin"],
        ["attn", "present_key", "present_value"], domain="com.microsoft", num_heads=heads,
        kv_num_heads=kv_heads, do_rotary=1))
    proj("attn", "o", heads * d, hidden, True)
    nodes.append(helper.make_node("Add", ["x", "o"], ["r1"]))
    norm("r1", "h2")
    proj("h2", "gate", hidden, ffn, False)
    proj("h2", "up", hidden, ffn, True)
    nodes += [helper.make_node("Sigmoid", ["gate"], ["gs"]),
              helper.make_node("Mul", ["gate", "gs"], ["silu"]),
              helper.make_node("Mul", ["silu", "up"], ["act"])]
    proj("act", "down", ffn, hidden, False)
    nodes.append(helper.make_node("Add", ["r1", "down"], ["r2"]))
    norm("r2", "h3")
    proj("h3", "logits", hidden, vocab, False)
    vi = helper.make_tensor_value_info
    graph = helper.make_graph(
        nodes, "decoder",
        [vi("input_ids", TensorProto.INT64, [1, "seq"]),
         vi("past_key", TensorProto.FLOAT, [1, kv_heads, "past", d]),
         vi("past_value", TensorProto.FLOAT, [1, kv_heads, "past", d]),
         vi("seqlens_k", TensorProto.INT32, [1]), vi("total_sequence_length", TensorProto.INT32, [])],
        [vi("logits", TensorProto.FLOAT, None), vi("present_key", TensorProto.FLOAT, None),
         vi("present_value", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 23),
                                                    helper.make_opsetid("com.microsoft", 1)])
    model.ir_version = 10
    return model.SerializeToString(), kv_heads, d


def _greedy(session, kv_heads, d, prompt, tokens):
    empty = np.zeros((1, kv_heads, 0, d), np.float32)
    past = (empty, empty)
    ids = np.array([prompt], np.int64)
    length, out = 0, []
    for _ in range(tokens):
        length += ids.shape[1]
        logits, pk, pv = session.run(None, {
            "input_ids": ids, "past_key": past[0], "past_value": past[1],
            "seqlens_k": np.array([length - 1], np.int32),
            "total_sequence_length": np.array(length, np.int32)})
        past = (pk, pv)
        out.append(int(np.argmax(logits[0, -1])))
        ids = np.array([[out[-1]]], np.int64)
    return out


def test_4bit_decoder_generates_onnxruntimes_tokens():
    import onnxruntime as ort
    import dovra
    model, kv_heads, d = _nbits_decoder()
    prompt = [5, 17, 42, 3, 77]
    want = _greedy(ort.InferenceSession(model, providers=["CPUExecutionProvider"]), kv_heads, d,
                   prompt, 10)
    got = _greedy(dovra.InferenceSession(model), kv_heads, d, prompt, 10)
    assert got == want
    assert len(set(want)) > 1, "a decoder that repeats one token checks little"
