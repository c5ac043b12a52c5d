// The double-precision error function the scalar GELU and Erf paths share.
#pragma once

namespace dovra::ep_cpu {

// erf(x) by the classic fdlibm ranges (|x| split at 2^-28, 0.84375, 1.25 and
// 6, tested on the high word): erf(+-0) = +-0, erf(+-inf) = +-1, NaN stays
// NaN and |x| >= 6 gives exactly +-1. Pure, allocation-free, reentrant.
double erf_f64(double x);

}  // namespace dovra::ep_cpu
