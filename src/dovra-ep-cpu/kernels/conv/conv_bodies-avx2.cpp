// AVX2 + FMA bodies of the convolution rows; their scalar twins are in
// conv_bodies.cpp and give the same bits.
#include <immintrin.h>

#include <cmath>

#include "dovra-ep-cpu/kernels/conv/conv_bodies.hpp"

namespace dovra::ep_cpu::conv {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

namespace {

// src[0], src[2], ..., src[14]: the even elements of two loads.
DOVRA_AVX2 inline __m256 load_even(const float* src) {
  __m256 a = _mm256_loadu_ps(src), b = _mm256_loadu_ps(src + 8);
  __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));  // a0 a2 b0 b2 | a4 a6 b4 b6
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), _MM_SHUFFLE(3, 1, 2, 0)));
}

}  // namespace

DOVRA_AVX2 void f32_conv_tap_row__avx2(float* acc, const float* src, uint64_t count,
                                       uint64_t stride, uint64_t readable, float w) {
  __m256 wv = _mm256_set1_ps(w);
  uint64_t o = 0;
  if (stride == 1) {
    for (; o + 8 <= count; o += 8)
      _mm256_storeu_ps(acc + o, _mm256_fmadd_ps(wv, _mm256_loadu_ps(src + o), _mm256_loadu_ps(acc + o)));
  } else if (stride == 2) {
    for (; o + 8 <= count && 2 * o + 16 <= readable; o += 8)
      _mm256_storeu_ps(acc + o, _mm256_fmadd_ps(wv, load_even(src + 2 * o), _mm256_loadu_ps(acc + o)));
  }
  for (; o < count; ++o) acc[o] = std::fma(w, src[o * stride], acc[o]);
}

DOVRA_AVX2 void f32_conv_bias_relu__avx2(float* y, uint64_t count, float bias, bool relu) {
  __m256 b = _mm256_set1_ps(bias), zero = _mm256_setzero_ps();
  uint64_t o = 0;
  for (; o + 8 <= count; o += 8) {
    __m256 v = _mm256_add_ps(_mm256_loadu_ps(y + o), b);
    // max(0, v) hands back v when v is NaN and keeps -0, as 0 > v ? 0 : v.
    _mm256_storeu_ps(y + o, relu ? _mm256_max_ps(zero, v) : v);
  }
  for (; o < count; ++o) {
    float v = y[o] + bias;
    y[o] = relu ? relu_value(v) : v;
  }
}

DOVRA_AVX2 void f32_conv_gather16__avx2(float* dst, const float* plane, const int32_t* at) {
  const __m256 zero = _mm256_setzero_ps();
  for (int h = 0; h < 16; h += 8) {
    __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + h));
    // Lanes whose index is negative are masked off: they read nothing.
    __m256 keep = _mm256_castsi256_ps(_mm256_cmpgt_epi32(idx, _mm256_set1_epi32(-1)));
    _mm256_storeu_ps(dst + h, _mm256_mask_i32gather_ps(zero, plane, idx, keep, 4));
  }
}

}  // namespace dovra::ep_cpu::conv
