// AVX2 bodies of the transform: eight butterflies of a stage, or eight bins
// of the direct sum, at once. Products and sums are separate instructions
// in the scalar bodies' order (no fused multiply-add), so the two agree bit
// for bit.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/dft/dft.hpp"

namespace dovra::ep_cpu {

#define DOVRA_AVX2 __attribute__((target("avx2")))

DOVRA_AVX2 void f32_dft_stage__avx2(float* re, float* im, uint64_t n, uint64_t half, const float* sines,
                                    const float* cosines) {
  if (half < 8) return f32_dft_stage__scalar(re, im, n, half, sines, cosines);
  for (uint64_t b = 0; b < n; b += 2 * half)
    for (uint64_t k = 0; k < half; k += 8) {
      const __m256 s = _mm256_loadu_ps(sines + k), c = _mm256_loadu_ps(cosines + k);
      float *ur = re + b + k, *ui = im + b + k, *vr = ur + half, *vi = ui + half;
      const __m256 v_re = _mm256_loadu_ps(vr), v_im = _mm256_loadu_ps(vi);
      const __m256 t_re = _mm256_sub_ps(_mm256_mul_ps(c, v_re), _mm256_mul_ps(s, v_im));
      const __m256 t_im = _mm256_add_ps(_mm256_mul_ps(c, v_im), _mm256_mul_ps(s, v_re));
      const __m256 u_re = _mm256_loadu_ps(ur), u_im = _mm256_loadu_ps(ui);
      _mm256_storeu_ps(vr, _mm256_sub_ps(u_re, t_re));
      _mm256_storeu_ps(vi, _mm256_sub_ps(u_im, t_im));
      _mm256_storeu_ps(ur, _mm256_add_ps(t_re, u_re));
      _mm256_storeu_ps(ui, _mm256_add_ps(t_im, u_im));
    }
}

DOVRA_AVX2 void f32_dft_direct__avx2(uint64_t n, const float* sines, const float* cosines, const float* x_re,
                                     const float* x_im, float* re, float* im) {
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 acc_re = _mm256_setzero_ps(), acc_im = _mm256_setzero_ps();
    for (uint64_t j = 0; j < n; ++j) {
      const __m256 s = _mm256_loadu_ps(sines + j * n + i), c = _mm256_loadu_ps(cosines + j * n + i);
      const __m256 xr = _mm256_set1_ps(x_re[j]), xi = _mm256_set1_ps(x_im[j]);
      acc_re = _mm256_add_ps(acc_re, _mm256_sub_ps(_mm256_mul_ps(xr, c), _mm256_mul_ps(s, xi)));
      acc_im = _mm256_add_ps(acc_im, _mm256_add_ps(_mm256_mul_ps(c, xi), _mm256_mul_ps(xr, s)));
    }
    _mm256_storeu_ps(re + i, acc_re);
    _mm256_storeu_ps(im + i, acc_im);
  }
  dft_direct_bins(i, n, sines, cosines, x_re, x_im, re, im);
}

}  // namespace dovra::ep_cpu
