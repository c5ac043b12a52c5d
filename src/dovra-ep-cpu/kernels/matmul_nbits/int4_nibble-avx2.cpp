// AVX2 kernel of the nibble-layout GEMV: each block's integer dot from
// 16-bit multiply-adds of nibbles against contiguous value runs, four
// blocks combined, corrected and scaled per 4-lane step.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/matmul_nbits/body_tiers.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/int4_nibble.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_simd.hpp"

namespace dovra::ep_cpu::nbits {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

namespace {

DOVRA_AVX2 inline __m256i values16(const int16_t* v) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
}

// A block of 32 or more: its products summed pairwise into eight i32 lanes.
__attribute__((target("avx2,fma"), always_inline)) inline __m256i block_lanes(
    const uint8_t* bytes, const int16_t* values, uint64_t bs) {
  __m256i acc = _mm256_setzero_si256();
  for (uint64_t c = 0; c < bs / 32; ++c) {
    __m128i lo8, hi8;
    simd::split_nibbles(bytes + 16 * c, lo8, hi8);
    const __m256i lo = _mm256_cvtepu8_epi16(lo8);
    const __m256i hi = _mm256_cvtepu8_epi16(hi8);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(lo, values16(values + 32 * c)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(hi, values16(values + 32 * c + 16)));
  }
  return acc;
}

// The integer dots of four consecutive blocks of 32 or more, reduced
// together (integer sums: exact in any order).
__attribute__((target("avx2,fma"), always_inline)) inline __m128i four_block_dots(
    const uint8_t* bytes, const int16_t* values, uint64_t bs) {
  const __m256i a0 = block_lanes(bytes, values, bs);
  const __m256i a1 = block_lanes(bytes + bs / 2, values + bs, bs);
  const __m256i a2 = block_lanes(bytes + bs, values + 2 * bs, bs);
  const __m256i a3 = block_lanes(bytes + 3 * bs / 2, values + 3 * bs, bs);
  const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(a0, a1), _mm256_hadd_epi32(a2, a3));
  return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

}  // namespace

DOVRA_AVX2 int32_t int4_nibble_block_dot_avx2(const uint8_t* bytes, const int16_t* values,
                                              uint64_t bs) {
  if (bs == 16) {
    const __m128i raw = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
    const __m128i lo = _mm_and_si128(raw, _mm_set1_epi16(0x0F));
    const __m128i hi = _mm_srli_epi16(raw, 4);
    const __m128i v = _mm_add_epi32(
        _mm_madd_epi16(lo, _mm_loadu_si128(reinterpret_cast<const __m128i*>(values))),
        _mm_madd_epi16(hi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 8))));
    __m128i s = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
  }
  return simd::hsum_epi32(block_lanes(bytes, values, bs));
}

DOVRA_AVX2 void int4_nibble_gemv_avx2(const NibbleEnv& env, uint64_t first, float* out,
                                      uint64_t count) {
  const NibbleActivation& a = *env.activation;
  const uint64_t bs = env.bs;
  const uint64_t row_bytes = env.k_blocks * (bs / 2);
  const uint64_t zero_row = env.k_blocks - env.k_blocks / 2;
  for (uint64_t c = 0; c < count; ++c) {
    const uint64_t n = first + c;
    const std::span<const uint8_t> zp = nibble_zero_point_row(n, zero_row, env.zero_points);
    const uint8_t* row = env.weights.data() + n * row_bytes;
    const float* ws = env.scales.data() + n * env.k_blocks;
    auto zero_point = [&](uint64_t i) -> int32_t { return zp.empty() ? 8 : int4_zero_point(zp.data(), i); };
    __m128 acc = _mm_setzero_ps();
    uint64_t i = 0;
    for (; i + 4 <= env.k_blocks; i += 4) {
      alignas(16) int32_t t[4];
      if (bs >= 32) {
        _mm_store_si128(reinterpret_cast<__m128i*>(t),
                        four_block_dots(row + i * bs / 2, a.values.data() + i * bs, bs));
      } else {
        for (int j = 0; j < 4; ++j)
          t[j] = int4_nibble_block_dot_avx2(row + (i + j) * bs / 2, a.values.data() + (i + j) * bs, bs);
      }
      for (int j = 0; j < 4; ++j) t[j] -= zero_point(i + j) * a.block_sums[i + j];
      const __m128 f = _mm_mul_ps(_mm_loadu_ps(a.scales.data() + i), _mm_loadu_ps(ws + i));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_cvtepi32_ps(d), f));
    }
    alignas(16) float l[4];
    _mm_store_ps(l, acc);
    float r = (l[0] + l[2]) + (l[1] + l[3]);
    for (; i < env.k_blocks; ++i) {
      const float f = a.scales[i] * ws[i];
      if (f == 0.0f) continue;
      const int32_t d = int4_nibble_block_dot_avx2(row + i * bs / 2, a.values.data() + i * bs, bs);
      r += f * static_cast<float>(d - zero_point(i) * a.block_sums[i]);
    }
    out[c] = r;
  }
}

}  // namespace dovra::ep_cpu::nbits
