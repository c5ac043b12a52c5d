// AVX2 twins of the portable RMS row bodies: the same arithmetic in the
// same order, eight positions per instruction.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/rmsnorm/rmsnorm.hpp"

namespace dovra::ep_cpu {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

DOVRA_AVX2 float sum_squares__avx2(const float* x, uint64_t n) {
  __m256 acc = _mm256_setzero_ps();
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(x + i);
    acc = _mm256_add_ps(acc, _mm256_mul_ps(v, v));  // no FMA: the square is rounded first
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  float total = lanes[0];
  for (int k = 1; k < 8; ++k) total += lanes[k];
  for (; i < n; ++i) {
    float sq = x[i] * x[i];
    total += sq;
  }
  return total;
}

DOVRA_AVX2 void rms_scale_row__avx2(const float* src, float* dst, const float* scale, float inv,
                                    uint64_t n) {
  const __m256 vi = _mm256_set1_ps(inv);
  uint64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    __m256 v = _mm256_mul_ps(_mm256_loadu_ps(src + j), vi);
    _mm256_storeu_ps(dst + j, _mm256_mul_ps(v, _mm256_loadu_ps(scale + j)));
  }
  rms_scale_row__scalar(src + j, dst + j, scale + j, inv, n - j);
}

}  // namespace dovra::ep_cpu
