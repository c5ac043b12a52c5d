// The AVX2 residual sum: (x + skip) + bias eight elements at a time, each
// sum rounded as the scalar loop rounds it.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/contrib_fused/contrib_fused.hpp"

namespace dovra::ep_cpu {

#define DOVRA_AVX2 __attribute__((target("avx2")))

DOVRA_AVX2 void skip_bias_rows__avx2(const float* x, const float* skip, const float* bias,
                                     float* dst, uint64_t n, uint64_t period) {
  if (bias == nullptr) {
    const __m256 zero = _mm256_setzero_ps();
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      __m256 t = _mm256_add_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(skip + i));
      _mm256_storeu_ps(dst + i, _mm256_add_ps(t, zero));
    }
    skip_bias_rows__scalar(x + i, skip + i, nullptr, dst + i, n - i, period);
    return;
  }
  for (uint64_t r = 0; r < n; r += period) {
    uint64_t j = 0;
    for (; j + 8 <= period; j += 8) {
      __m256 t = _mm256_add_ps(_mm256_loadu_ps(x + r + j), _mm256_loadu_ps(skip + r + j));
      _mm256_storeu_ps(dst + r + j, _mm256_add_ps(t, _mm256_loadu_ps(bias + j)));
    }
    skip_bias_rows__scalar(x + r + j, skip + r + j, bias + j, dst + r + j, period - j,
                           period);
  }
}

}  // namespace dovra::ep_cpu
