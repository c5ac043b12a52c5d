// The AVX2 element-wise pass of layer normalisation: the scalar form's
// roundings, eight elements per instruction, no fused multiply-add.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/layernorm/layernorm.hpp"

namespace dovra::ep_cpu {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

DOVRA_AVX2 void layer_norm_scale_row__avx2(const float* x, float* y, uint64_t n, float mean,
                                           float inv, const float* scale, const float* bias) {
  const __m256 vm = _mm256_set1_ps(mean), vi = _mm256_set1_ps(inv);
  uint64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + j), vm), vi);
    v = _mm256_mul_ps(v, _mm256_loadu_ps(scale + j));
    if (bias != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + j));
    _mm256_storeu_ps(y + j, v);
  }
  layer_norm_scale_row__scalar(x + j, y + j, n - j, mean, inv, scale + j,
                               bias != nullptr ? bias + j : nullptr);
}

}  // namespace dovra::ep_cpu
