// AVX2 kernels of the quantised-activation bodies: 16-bit multiply-adds.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_simd.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/q_bodies.hpp"

namespace dovra::ep_cpu::nbits {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

namespace {

// Eight i32 lanes, lane l the products of positions 2l and 2l + 1.
DOVRA_AVX2 inline __m256i madd16(const uint8_t* w, const int16_t* a) {
  const __m256i wi = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
  return _mm256_madd_epi16(wi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)));
}

}  // namespace

DOVRA_AVX2 int32_t dot_u8_i8_avx2(const uint8_t* a, const int8_t* w, uint64_t len) {
  __m256i acc = _mm256_setzero_si256();
  uint64_t t = 0;
  for (; t + 16 <= len; t += 16) {
    const __m256i av = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + t)));
    const __m256i wv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + t)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(av, wv));
  }
  int32_t sum = simd::hsum_epi32(acc);
  for (; t < len; ++t) sum += int32_t{a[t]} * w[t];
  return sum;
}

DOVRA_AVX2 float dot_u8_q16_groups_avx2(const U8Q16Block& b) {
  __m256 acc = _mm256_setzero_ps();
  float tail = 0.0f;
  for (uint64_t start = 0, j = 0; start < b.len; start += b.group, ++j) {
    const uint64_t end = b.len < start + b.group ? b.len : start + b.group;
    const float g = b.gscales[j];
    __m256i lanes = _mm256_setzero_si256();
    uint64_t t = start;
    for (; t + 16 <= end; t += 16) lanes = _mm256_add_epi32(lanes, madd16(b.w + t, b.a + t));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(g)));
    tail += static_cast<float>(u8_q16_sum(b.w, b.a, t, end)) * g;
  }
  return simd::sum_lanes_in_order(acc) + tail;
}

}  // namespace dovra::ep_cpu::nbits
