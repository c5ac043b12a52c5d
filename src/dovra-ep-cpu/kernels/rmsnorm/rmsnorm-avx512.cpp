// AVX-512F RMS row bodies: the sum of squares with fused multiply-adds in
// four 16-lane accumulators (64 elements per step), and the scaling with 16
// lanes unrolled to 64, masked on the last partial group.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/rmsnorm/rmsnorm.hpp"

namespace dovra::ep_cpu {

#define DOVRA_AVX512 __attribute__((target("avx512f")))

namespace {

DOVRA_AVX512 inline float reduce16(__m512 v) {
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, v);
  return fold_lanes16(lanes);
}

}  // namespace

DOVRA_AVX512 float sum_squares__avx512(const float* x, uint64_t n) {
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  uint64_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m512 v0 = _mm512_loadu_ps(x + i), v1 = _mm512_loadu_ps(x + i + 16);
    __m512 v2 = _mm512_loadu_ps(x + i + 32), v3 = _mm512_loadu_ps(x + i + 48);
    a0 = _mm512_fmadd_ps(v0, v0, a0);
    a1 = _mm512_fmadd_ps(v1, v1, a1);
    a2 = _mm512_fmadd_ps(v2, v2, a2);
    a3 = _mm512_fmadd_ps(v3, v3, a3);
  }
  a2 = _mm512_add_ps(a3, a2);
  for (; i + 16 <= n; i += 16) {
    __m512 v = _mm512_loadu_ps(x + i);
    a0 = _mm512_fmadd_ps(v, v, a0);
  }
  if (i < n) {
    __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    __m512 v = _mm512_maskz_loadu_ps(m, x + i);
    a0 = _mm512_fmadd_ps(v, v, a0);
  }
  a0 = _mm512_add_ps(a1, a0);
  a0 = _mm512_add_ps(a2, a0);
  return reduce16(a0);
}

DOVRA_AVX512 void rms_scale_row__avx512(const float* src, float* dst, const float* scale,
                                        float inv, uint64_t n) {
  const __m512 vi = _mm512_set1_ps(inv);
  uint64_t j = 0;
  for (; j + 64 <= n; j += 64)
    for (uint64_t k = 0; k < 64; k += 16) {
      __m512 v = _mm512_mul_ps(_mm512_loadu_ps(src + j + k), vi);
      _mm512_storeu_ps(dst + j + k, _mm512_mul_ps(v, _mm512_loadu_ps(scale + j + k)));
    }
  for (; j + 16 <= n; j += 16) {
    __m512 v = _mm512_mul_ps(_mm512_loadu_ps(src + j), vi);
    _mm512_storeu_ps(dst + j, _mm512_mul_ps(v, _mm512_loadu_ps(scale + j)));
  }
  if (j < n) {
    __mmask16 m = static_cast<__mmask16>((1u << (n - j)) - 1);
    __m512 v = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, src + j), vi);
    _mm512_mask_storeu_ps(dst + j, m, _mm512_mul_ps(v, _mm512_maskz_loadu_ps(m, scale + j)));
  }
}

}  // namespace dovra::ep_cpu
