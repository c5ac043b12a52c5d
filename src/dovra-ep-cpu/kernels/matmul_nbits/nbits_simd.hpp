// AVX2 pieces the MatMulNBits vector kernels share. Included only by the
// kernels' own -avx2/-vnni sources; each helper carries the AVX2 target, so
// it inlines into AVX2, AVX-VNNI and AVX-512 functions alike.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace dovra::ep_cpu::nbits::simd {

#define DOVRA_NBITS_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

DOVRA_NBITS_AVX2 int32_t hsum_epi32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// The low and high nibbles of 16 bytes, one code per byte.
DOVRA_NBITS_AVX2 void split_nibbles(const uint8_t* bytes, __m128i& lo, __m128i& hi) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i mask = _mm_set1_epi8(0x0F);
  lo = _mm_and_si128(raw, mask);
  hi = _mm_and_si128(_mm_srli_epi16(raw, 4), mask);
}

// A 16-byte group's 32 codes in element order: codes 0-15 in `first`,
// 16-31 in `second`.
DOVRA_NBITS_AVX2 void unpack_element_order(const uint8_t* bytes, __m128i& first, __m128i& second) {
  __m128i lo, hi;
  split_nibbles(bytes, lo, hi);
  first = _mm_unpacklo_epi8(lo, hi);
  second = _mm_unpackhi_epi8(lo, hi);
}

// The same codes as the deinterleaved activation layout pairs them: low
// nibbles of bytes 0-15, then high nibbles.
DOVRA_NBITS_AVX2 __m256i nibbles_low_then_high(const uint8_t* bytes) {
  __m128i lo, hi;
  split_nibbles(bytes, lo, hi);
  return _mm256_set_m128i(hi, lo);
}

// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)), in registers.
DOVRA_NBITS_AVX2 float fold_lanes8(__m256 v) {
  const __m128 q = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 h = _mm_add_ps(q, _mm_movehl_ps(q, q));
  return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
}

// Lanes 0 .. 7 added one after another from lane 0.
DOVRA_NBITS_AVX2 float sum_lanes_in_order(__m256 v) {
  alignas(32) float l[8];
  _mm256_store_ps(l, v);
  float s = l[0];
  for (int i = 1; i < 8; ++i) s += l[i];
  return s;
}

}  // namespace dovra::ep_cpu::nbits::simd
