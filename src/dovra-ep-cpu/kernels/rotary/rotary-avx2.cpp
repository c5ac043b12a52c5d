// AVX2 rotation, 8 values (half-split) or 8 pairs (interleaved) at a time.
// Compiled without FMA so products are rounded before they are combined.
#include <immintrin.h>

#include <algorithm>

#include "dovra-ep-cpu/kernels/rotary/rotary.hpp"

namespace dovra::ep_cpu {

#define DOVRA_AVX2 __attribute__((target("avx2")))

namespace {

// The pairs (x[2i], x[2i+1]) of 8 angles: y = x * (c, c) + swap(x) * (-s, s),
// which is a*c - b*s and b*c + a*s bit for bit.
DOVRA_AVX2 void interleaved_block(const float* x, float* y, const float* cos, const float* sin) {
  const __m256 c = _mm256_loadu_ps(cos), s = _mm256_loadu_ps(sin);
  const __m256i lo = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256i hi = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  const __m256 sign = _mm256_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f);
  for (int part = 0; part < 2; ++part) {
    const __m256i idx = part == 0 ? lo : hi;
    const __m256 cc = _mm256_permutevar8x32_ps(c, idx);
    const __m256 ss = _mm256_xor_ps(_mm256_permutevar8x32_ps(s, idx), sign);
    const __m256 v = _mm256_loadu_ps(x + 8 * part);
    const __m256 swapped = _mm256_permute_ps(v, 0xB1);
    _mm256_storeu_ps(y + 8 * part, _mm256_add_ps(_mm256_mul_ps(v, cc), _mm256_mul_ps(swapped, ss)));
  }
}

DOVRA_AVX2 void half_split_block(const float* x, float* y, uint64_t i, uint64_t half,
                                 const float* cos, const float* sin) {
  const __m256 c = _mm256_loadu_ps(cos + i), s = _mm256_loadu_ps(sin + i);
  const __m256 a = _mm256_loadu_ps(x + i), b = _mm256_loadu_ps(x + half + i);
  _mm256_storeu_ps(y + i, _mm256_sub_ps(_mm256_mul_ps(a, c), _mm256_mul_ps(b, s)));
  _mm256_storeu_ps(y + half + i, _mm256_add_ps(_mm256_mul_ps(a, s), _mm256_mul_ps(b, c)));
}

}  // namespace

DOVRA_AVX2 void f32_rotary_row__avx2(const RotaryRow& r) {
  uint64_t i = 0;
  for (; i + 8 <= r.half; i += 8) {
    if (r.interleaved) interleaved_block(r.x + 2 * i, r.y + 2 * i, r.cos + i, r.sin + i);
    else half_split_block(r.x, r.y, i, r.half, r.cos, r.sin);
  }
  for (; i < r.half; ++i) rotate_rotary_pair(r, i);
  std::copy(r.x + 2 * r.half, r.x + r.head_size, r.y + 2 * r.half);
}

}  // namespace dovra::ep_cpu
