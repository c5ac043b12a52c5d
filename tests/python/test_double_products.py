"""Float64 MatMul and Gemm are multiplied and accumulated in double."""
import numpy as np
import pytest

import dovra

RNG = np.random.default_rng(64)


def _f64(*shape):
    # Magnitudes spread over many decades, so any narrowing to f32 shows.
    return RNG.standard_normal(shape) * 10.0 ** RNG.integers(-3, 4, shape)


@pytest.mark.parametrize("a_shape,b_shape", [
    ((5, 7), (7, 3)),
    ((2, 1, 4, 6), (3, 6, 2)),
    ((6,), (6, 4)),
    ((3, 6), (6,)),
    ((3, 0), (0, 2)),
])
def test_matmul_in_double(a_shape, b_shape):
    a, b = _f64(*a_shape), _f64(*b_shape)
    (got,) = dovra.eager.dispatch("MatMul", [a, b], {})
    got = np.asarray(got)
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, np.matmul(a, b), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("trans_a,trans_b,c_shape", [
    (0, 0, (3,)), (1, 0, (5, 1)), (0, 1, ()), (1, 1, (5, 3)), (0, 0, None),
])
def test_gemm_in_double(trans_a, trans_b, c_shape):
    a = _f64(*((7, 5) if trans_a else (5, 7)))
    b = _f64(*((3, 7) if trans_b else (7, 3)))
    operands = [a, b] + ([] if c_shape is None else [np.asarray(_f64(*c_shape))])
    attrs = {"transA": trans_a, "transB": trans_b, "alpha": 0.25, "beta": 3.0}
    (got,) = dovra.eager.dispatch("Gemm", operands, attrs)
    want = 0.25 * ((a.T if trans_a else a) @ (b.T if trans_b else b))
    if c_shape is not None:
        want = want + 3.0 * operands[2]
    np.testing.assert_allclose(np.asarray(got), want, rtol=1e-12, atol=1e-12)
