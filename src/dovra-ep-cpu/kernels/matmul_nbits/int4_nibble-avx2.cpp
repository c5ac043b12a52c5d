// AVX2 kernel of the nibble-layout GEMV: each block's integer dot from
// 16-bit multiply-adds of nibbles against contiguous value runs, four
// blocks combined, corrected and scaled per 4-lane step.
#include <immintrin.h>

#include <algorithm>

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

// The integer dots of four consecutive blocks of 32 or more from the eight
// lanes of each, reduced together (integer sums: exact in any order).
template <class T, __m256i (*Lanes)(const uint8_t*, const T*, uint64_t)>
__attribute__((target("avx2,fma"), always_inline)) inline __m128i four_dots_of_lanes(
    const uint8_t* bytes, const T* act, uint64_t bs) {
  const __m256i a0 = Lanes(bytes, act, bs);
  const __m256i a1 = Lanes(bytes + bs / 2, act + bs, bs);
  const __m256i a2 = Lanes(bytes + bs, act + 2 * bs, bs);
  const __m256i a3 = Lanes(bytes + 3 * bs / 2, act + 3 * bs, bs);
  const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(a0, a1), _mm256_hadd_epi32(a2, a3));
  return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

__attribute__((target("avx2,fma"), always_inline)) inline __m128i four_block_dots(
    const uint8_t* bytes, const int16_t* values, uint64_t bs) {
  return four_dots_of_lanes<int16_t, block_lanes>(bytes, values, bs);
}

// One 64-element unit of the byte layout: the low nibbles of 32 weight
// bytes against codes [0, 32), the high nibbles against [32, 64), as 16
// sums of adjacent products. Each sum is at most 2 * 2 * 15 * 127 = 7620 in
// magnitude, so four units add up in 16 bits without saturating.
__attribute__((target("avx2,fma"), always_inline)) inline __m256i unit_sums16(
    const uint8_t* bytes, const int8_t* codes) {
  const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_and_si256(raw, mask);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(raw, 4), mask);
  const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
  const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 32));
  return _mm256_add_epi16(_mm256_maddubs_epi16(lo, a0), _mm256_maddubs_epi16(hi, a1));
}

DOVRA_AVX2 inline __m256i widen_sums(__m256i s16) {
  return _mm256_madd_epi16(s16, _mm256_set1_epi16(1));
}

// A block of 64 or more from the byte layout: eight i32 lanes.
__attribute__((target("avx2,fma"), always_inline)) inline __m256i block_lanes_bytes(
    const uint8_t* bytes, const int8_t* codes, uint64_t bs) {
  __m256i acc = _mm256_setzero_si256();
  const uint64_t units = bs / 64;
  for (uint64_t u = 0; u < units; u += 4) {
    __m256i s = unit_sums16(bytes + 32 * u, codes + 64 * u);
    for (uint64_t v = u + 1; v < std::min<uint64_t>(units, u + 4); ++v)
      s = _mm256_add_epi16(s, unit_sums16(bytes + 32 * v, codes + 64 * v));
    acc = _mm256_add_epi32(acc, widen_sums(s));
  }
  return acc;
}

// [dot0, dot1, dot2, dot3] of four consecutive blocks from the byte layout.
// Blocks of 32 share units two by two: a unit's low four lanes belong to its
// first block, the high four to its second.
__attribute__((target("avx2,fma"), always_inline)) inline __m128i four_block_dots_bytes(
    const uint8_t* bytes, const int8_t* codes, uint64_t bs) {
  if (bs == 32) {
    const __m256i r01 = widen_sums(unit_sums16(bytes, codes));
    const __m256i r23 = widen_sums(unit_sums16(bytes + 32, codes + 64));
    __m256i h = _mm256_hadd_epi32(r01, r23);  // [0 0 2 2 | 1 1 3 3] partials
    h = _mm256_hadd_epi32(h, h);               // [0 2 0 2 | 1 3 1 3]
    return _mm_unpacklo_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  }
  return four_dots_of_lanes<int8_t, block_lanes_bytes>(bytes, codes, bs);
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

namespace {

// Weight bytes are fetched this far ahead of their use: the rows are read
// once, in order, so the next lines are always the ones wanted.
constexpr uint64_t kPrefetchAhead = 1024;

template <bool Bytes, bool ZeroPoints>
DOVRA_AVX2 void nibble_columns(const NibbleEnv& env, uint64_t first, float* out, uint64_t count) {
  const NibbleActivation& a = *env.activation;
  const uint64_t bs = env.bs, kb = env.k_blocks;
  const uint64_t row_bytes = kb * (bs / 2);
  const uint64_t zero_row = kb - kb / 2;
  const int8_t* codes = a.bytes.data();
  const int16_t* values = a.values.data();
  const int32_t* bsums = a.block_sums.data();
  const float* ascales = a.scales.data();
  for (uint64_t c = 0; c < count; ++c) {
    const uint64_t n = first + c;
    const uint8_t* zp = nullptr;
    if constexpr (ZeroPoints) zp = nibble_zero_point_row(n, zero_row, env.zero_points).data();
    const uint8_t* row = env.weights.data() + n * row_bytes;
    const float* ws = env.scales.data() + n * kb;
    auto zero_point = [&](uint64_t i) -> int32_t { return ZeroPoints ? int4_zero_point(zp, i) : 8; };
    __m128 acc = _mm_setzero_ps();
    uint64_t i = 0;
    for (; i + 4 <= kb; i += 4) {
      const uint8_t* w = row + i * bs / 2;
      for (uint64_t p = 0; p < 2 * bs; p += 64)
        _mm_prefetch(reinterpret_cast<const char*>(w + p + kPrefetchAhead), _MM_HINT_T0);
      __m128i d;
      if constexpr (Bytes) {
        d = four_block_dots_bytes(w, codes + i * bs, bs);
      } else if (bs >= 32) {
        d = four_block_dots(w, values + i * bs, bs);
      } else {
        alignas(16) int32_t t[4];
        for (int j = 0; j < 4; ++j)
          t[j] = int4_nibble_block_dot_avx2(w + j * bs / 2, values + (i + j) * bs, bs);
        d = _mm_load_si128(reinterpret_cast<const __m128i*>(t));
      }
      const __m128i sums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bsums + i));
      if constexpr (ZeroPoints) {
        const __m128i z = _mm_setr_epi32(zero_point(i), zero_point(i + 1), zero_point(i + 2),
                                         zero_point(i + 3));
        d = _mm_sub_epi32(d, _mm_mullo_epi32(z, sums));
      } else {
        d = _mm_sub_epi32(d, _mm_slli_epi32(sums, 3));
      }
      const __m128 f = _mm_mul_ps(_mm_loadu_ps(ascales + i), _mm_loadu_ps(ws + i));
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_cvtepi32_ps(d), f));
    }
    alignas(16) float l[4];
    _mm_store_ps(l, acc);
    float r = (l[0] + l[2]) + (l[1] + l[3]);
    for (; i < kb; ++i) {
      const float f = ascales[i] * ws[i];
      if (f == 0.0f) continue;
      const int32_t d = int4_nibble_block_dot_avx2(row + i * bs / 2, values + i * bs, bs);
      r += f * static_cast<float>(d - zero_point(i) * bsums[i]);
    }
    out[c] = r;
  }
}

}  // namespace

DOVRA_AVX2 void int4_nibble_gemv_avx2(const NibbleEnv& env, uint64_t first, float* out,
                                      uint64_t count) {
  const bool bytes = env.bs >= 32 && env.activation->bytes.size() == env.k_blocks * env.bs;
  const bool zp = env.zero_points.has_value();
  if (bytes && zp) return nibble_columns<true, true>(env, first, out, count);
  if (bytes) return nibble_columns<true, false>(env, first, out, count);
  if (zp) return nibble_columns<false, true>(env, first, out, count);
  nibble_columns<false, false>(env, first, out, count);
}

}  // namespace dovra::ep_cpu::nbits
