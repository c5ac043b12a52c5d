// AVX2 body of the f32 clip: the same two comparisons as the scalar body,
// as blends, so both give the same bits; the tail goes through the scalar
// body.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/clip/clip.hpp"

namespace dovra::ep_cpu {

__attribute__((target("avx2"))) void clip_f32__avx2(const float* in, float* out, uint64_t n,
                                                    float lower, float upper) {
  const __m256 lo = _mm256_set1_ps(lower);
  const __m256 hi = _mm256_set1_ps(upper);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 x = _mm256_loadu_ps(in + i);
    // Ordered, non-signalling: false whenever either side is NaN.
    __m256 t = _mm256_blendv_ps(x, lo, _mm256_cmp_ps(lo, x, _CMP_GT_OQ));
    __m256 r = _mm256_blendv_ps(t, hi, _mm256_cmp_ps(hi, t, _CMP_LT_OQ));
    _mm256_storeu_ps(out + i, r);
  }
  clip_f32__scalar(in + i, out + i, n - i, lower, upper);
}

}  // namespace dovra::ep_cpu
