// AVX2 bodies of the flat arithmetic spans: 8 (f32) or 4 (f64) lanes, two
// vectors per step, one IEEE operation per lane and no fused forms, so each
// lane equals the scalar body; the scalar body finishes the tail.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/elementwise/fast_paths.hpp"

namespace dovra::ep_cpu::elementwise {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

// One span loop: VT the vector type, SFX the intrinsic suffix (ps or pd),
// OP the intrinsic operation name (add, sub, mul, div).
#define DOVRA_SPAN_LOOP(VT, SFX, OP)                                                  \
  {                                                                                   \
    constexpr uint64_t kLanes = sizeof(VT) / sizeof(*out);                            \
    const VT va = _mm256_set1_##SFX(a[0]);                                            \
    const VT vb = _mm256_set1_##SFX(b[0]);                                            \
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {                                    \
      VT x0 = a_scalar ? va : _mm256_loadu_##SFX(a + i);                              \
      VT x1 = a_scalar ? va : _mm256_loadu_##SFX(a + i + kLanes);                     \
      VT y0 = b_scalar ? vb : _mm256_loadu_##SFX(b + i);                              \
      VT y1 = b_scalar ? vb : _mm256_loadu_##SFX(b + i + kLanes);                     \
      _mm256_storeu_##SFX(out + i, _mm256_##OP##_##SFX(x0, y0));                      \
      _mm256_storeu_##SFX(out + i + kLanes, _mm256_##OP##_##SFX(x1, y1));             \
    }                                                                                 \
    for (; i + kLanes <= n; i += kLanes) {                                            \
      VT x = a_scalar ? va : _mm256_loadu_##SFX(a + i);                               \
      VT y = b_scalar ? vb : _mm256_loadu_##SFX(b + i);                               \
      _mm256_storeu_##SFX(out + i, _mm256_##OP##_##SFX(x, y));                        \
    }                                                                                 \
  }

DOVRA_AVX2 void arith_span_f32__avx2(ArithmeticOp op, const float* a, bool a_scalar,
                                     const float* b, bool b_scalar, float* out, uint64_t n) {
  if (n == 0) return;
  uint64_t i = 0;
  switch (op) {
    case ArithmeticOp::Sub: DOVRA_SPAN_LOOP(__m256, ps, sub) break;
    case ArithmeticOp::Mul: DOVRA_SPAN_LOOP(__m256, ps, mul) break;
    case ArithmeticOp::Div: DOVRA_SPAN_LOOP(__m256, ps, div) break;
    default: DOVRA_SPAN_LOOP(__m256, ps, add) break;
  }
  arith_span_f32__scalar(op, a_scalar ? a : a + i, a_scalar, b_scalar ? b : b + i, b_scalar,
                         out + i, n - i);
}

DOVRA_AVX2 void arith_span_f64__avx2(ArithmeticOp op, const double* a, bool a_scalar,
                                     const double* b, bool b_scalar, double* out, uint64_t n) {
  if (n == 0) return;
  uint64_t i = 0;
  switch (op) {
    case ArithmeticOp::Sub: DOVRA_SPAN_LOOP(__m256d, pd, sub) break;
    case ArithmeticOp::Mul: DOVRA_SPAN_LOOP(__m256d, pd, mul) break;
    case ArithmeticOp::Div: DOVRA_SPAN_LOOP(__m256d, pd, div) break;
    default: DOVRA_SPAN_LOOP(__m256d, pd, add) break;
  }
  arith_span_f64__scalar(op, a_scalar ? a : a + i, a_scalar, b_scalar ? b : b + i, b_scalar,
                         out + i, n - i);
}

#undef DOVRA_SPAN_LOOP

}  // namespace dovra::ep_cpu::elementwise
