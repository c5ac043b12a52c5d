"""dovra.eager: single operators on numpy arrays, checked against numpy."""
import subprocess
import sys

import numpy as np
import pytest

import dovra
from dovra import eager

RNG = np.random.default_rng(7)


def f32(*shape):
    return RNG.uniform(0.5, 2.0, shape).astype(np.float32)


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def softmax(x, axis):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


A, B = f32(2, 3), f32(3)
M, N = f32(4, 5), f32(5, 3)
I = np.array([[3, -7, 0], [12, 5, -1]], dtype=np.int64)
J = np.array([2, 3, 5], dtype=np.int64)

# (operator, inputs, attributes, numpy result)
CASES = [
    ("Add", [A, B], None, A + B),
    ("Sub", [A, B], None, A - B),
    ("Mul", [A, B], None, A * B),
    ("Div", [A, B], None, A / B),
    ("Add", [I, J], None, I + J),
    ("Mod", [I, J], None, np.mod(I, J)),
    ("Max", [A, B], None, np.maximum(A, B)),
    ("Pow", [A, B], None, np.power(A, B)),
    ("MatMul", [M, N], None, M @ N),
    ("Gemm", [M, N], {"alpha": 0.5}, 0.5 * (M @ N)),
    ("Relu", [A - 1], None, np.maximum(A - 1, 0)),
    ("Sigmoid", [A], None, sigmoid(A)),
    ("Tanh", [A], None, np.tanh(A)),
    ("Exp", [A], None, np.exp(A)),
    ("Sqrt", [A], None, np.sqrt(A)),
    ("Abs", [A - 1], None, np.abs(A - 1)),
    ("Neg", [I], None, -I),
    ("Softmax", [A], {"axis": 0}, softmax(A, 0)),
    ("Less", [A, B], None, A < B),
    ("Equal", [I, J], None, I == J),
    ("Cast", [A], {"to": 7}, A.astype(np.int64)),
    ("Transpose", [A], {"perm": [1, 0]}, A.T),
    ("Reshape", [A, np.array([3, 2])], None, A.reshape(3, 2)),
    ("Concat", [A, A], {"axis": 1}, np.concatenate([A, A], 1)),
    ("ReduceSum", [A, np.array([1])], {"keepdims": 0}, A.sum(1)),
    ("Where", [A > 1, A, -A], None, np.where(A > 1, A, -A)),
]


@pytest.mark.parametrize("op,inputs,attrs,expected", CASES, ids=[c[0] for c in CASES])
def test_registered_operators_match_numpy(op, inputs, attrs, expected):
    out = eager.dispatch(op, inputs, attrs)
    assert isinstance(out, list) and len(out) == 1
    assert out[0].dtype == expected.dtype
    np.testing.assert_allclose(out[0], expected, rtol=1e-5, atol=1e-6)


def test_second_identical_call_is_a_cache_hit():
    x, y = f32(7, 9), f32(7, 9)
    before = eager.cache_stats()
    eager.dispatch("Add", [x, y])
    mid = eager.cache_stats()
    out = eager.dispatch("Add", (f32(7, 9), y))  # other values, same signature
    after = eager.cache_stats()
    assert list(after) == ["entries", "hits", "misses"]
    assert mid["misses"] == before["misses"] + 1 and mid["entries"] == before["entries"] + 1
    assert after["hits"] == mid["hits"] + 1 and after["misses"] == mid["misses"]
    assert out[0].shape == (7, 9)


def test_outputs_and_multiple_results():
    x = np.arange(12, dtype=np.float32).reshape(4, 3)
    parts = eager.dispatch("Split", [x, np.array([1, 3])], {"axis": 0}, outputs=2)
    assert [p.shape for p in parts] == [(1, 3), (3, 3)]
    np.testing.assert_array_equal(np.concatenate(parts), x)


def test_nested_lists_read_as_int64():
    out = eager.dispatch("Add", [[[1, 2]], [[3, 4]]])
    assert out[0].dtype == np.int64
    np.testing.assert_array_equal(out[0], [[4, 6]])


def test_module_surface():
    assert dovra.__all__[8] == "eager"
    assert eager.__name__ == "eager"
    assert eager.__all__ == ["__doc__", "LATEST_ONNX_OPSET", "dispatch", "opset", "cache_stats"]
    assert eager.__doc__ == "Single-op eager execution over numpy-compatible arrays."
    assert eager.opset() == eager.LATEST_ONNX_OPSET == 26
    assert eager.dispatch.__text_signature__ == '(op_type, inputs, attributes=None, *, outputs=1, domain="", opset=None)'
    from dovra.eager import dispatch  # noqa: F401  importable by its dotted name


def test_opset_leaves_the_context_uncreated_and_cache_stats_creates_it():
    code = ("import dovra.eager as e; assert e.opset() == 26; "
            "print(e.cache_stats())")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "{'entries': 0, 'hits': 0, 'misses': 0}"


PREFIX = 'eager dispatch failed for operator "{}" in domain "{}": '


@pytest.mark.parametrize("call,exc,text", [
    (lambda: eager.dispatch("Add", [A, B], outputs=0), ValueError,
     PREFIX.format("Add", "") + "eager dispatch requires at least one requested output"),
    (lambda: eager.dispatch("NoSuchOp", [A]), ValueError,
     PREFIX.format("NoSuchOp", "") + "no kernel for op 'NoSuchOp' (domain \"\") on device "
     "DeviceId { device_type: Cpu, index: 0 }"),
    (lambda: eager.dispatch("", [A]), ValueError, "op_type must not be empty"),
    (lambda: eager.dispatch("Add", 3), TypeError, "eager.dispatch inputs must be a list or tuple"),
    (lambda: eager.dispatch("Add", [A], {1: 2}), TypeError, "eager attribute names must be strings"),
    (lambda: eager.dispatch("Add", [A], {"a": None}), TypeError, 'eager attribute "a" must be bool'),
    (lambda: eager.dispatch("Add", [A], {"a": {}}), TypeError, 'eager attribute "a" must be bool'),
    (lambda: eager.dispatch("Add", [A], {"a": []}), ValueError, 'eager attribute "a" is an empty sequence'),
    (lambda: eager.dispatch("Add", [A], {"a": ["x", b"y"]}), TypeError, 'eager attribute "a" has a mixed'),
    (lambda: eager.dispatch("Add", [A], [1]), TypeError, "argument 'attributes'"),
    (lambda: eager.dispatch("Add", [A], outputs=-1), OverflowError, ""),
])
def test_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(text)


def test_kernel_failure_is_a_runtime_error():
    with pytest.raises(RuntimeError) as info:
        eager.dispatch("Add", [A, A.astype(np.float64)])
    text = str(info.value)
    assert text.startswith(PREFIX.format("Add", "") + "execution provider error: kernel execution failed: ")
    assert text.endswith("Verify the operator/domain/opset is supported by dovra's CPU execution provider, "
                         "and that input dtypes and shapes satisfy the ONNX schema.")


def test_shape_failure_is_a_value_error():
    with pytest.raises(ValueError) as info:
        eager.dispatch("Reshape", [A, np.array([4, 4])])
    assert str(info.value).startswith(PREFIX.format("Reshape", "") + "shape-inference engine error: ")


def test_attribute_kinds_key_the_cache_apart():
    x = f32(3, 4)
    base = eager.cache_stats()["entries"]
    eager.dispatch("Softmax", [x], {"axis": 1})
    eager.dispatch("Softmax", [x], {"axis": True})  # bool is Int(1): same key
    assert eager.cache_stats()["entries"] == base + 1
    eager.dispatch("LeakyRelu", [x], {"alpha": 0.5})
    eager.dispatch("LeakyRelu", [x], {"alpha": np.float64(0.5)})
    assert eager.cache_stats()["entries"] == base + 2


def test_domains_resolve_their_own_opsets():
    x = f32(2, 2)
    base = eager.cache_stats()["entries"]
    r1 = eager.dispatch("Relu", [x])
    r2 = eager.dispatch("Relu", [x], domain="ai.onnx")
    r3 = eager.dispatch("Relu", [x], opset=26)
    np.testing.assert_array_equal(r1[0], r2[0])
    np.testing.assert_array_equal(r1[0], r3[0])
    assert eager.cache_stats()["entries"] == base + 2
