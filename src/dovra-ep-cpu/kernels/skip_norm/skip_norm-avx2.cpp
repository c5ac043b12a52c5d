// AVX2 twin of the portable fused add and sum of squares: one lane per
// accumulator, square and sum rounded separately.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/skip_norm/skip_norm.hpp"

namespace dovra::ep_cpu {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

DOVRA_AVX2 float add_skip_sum_squares__avx2(const float* x, const float* skip, const float* bias,
                                            float* dst, uint64_t n) {
  __m256 acc = _mm256_setzero_ps();
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 s = _mm256_add_ps(_mm256_loadu_ps(skip + i), _mm256_loadu_ps(x + i));
    if (bias != nullptr) s = _mm256_add_ps(s, _mm256_loadu_ps(bias + i));
    _mm256_storeu_ps(dst + i, s);
    acc = _mm256_add_ps(acc, _mm256_mul_ps(s, s));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  float total = lanes[0];
  for (int k = 1; k < 8; ++k) total += lanes[k];
  // The tail adds its squares one by one after the fold, as the portable body does.
  for (; i < n; ++i) {
    float s = skip[i] + x[i];
    if (bias != nullptr) s += bias[i];
    dst[i] = s;
    float sq = s * s;
    total += sq;
  }
  return total;
}

}  // namespace dovra::ep_cpu
