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
    if workers == 8:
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
