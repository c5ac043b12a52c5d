// The byte dot-product kernels of the quantised-activation bodies: AVX-VNNI
// on 256-bit registers (tier 2) and AVX-512 VNNI (tier 3), and the AVX-512 BW
// group dot. Each has a plain C++ twin the tests compare it with.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_simd.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/q_bodies.hpp"

namespace dovra::ep_cpu::nbits {

#define DOVRA_AVXVNNI __attribute__((target("avx2,fma,avxvnni")))
#define DOVRA_AVX512VNNI __attribute__((target("avx2,fma,avx512f,avx512bw,avx512vl,avx512vnni")))

namespace {

DOVRA_AVXVNNI inline __m256i dpbusd_at(__m256i acc, const uint8_t* a, const int8_t* w) {
  return _mm256_dpbusd_avx_epi32(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
}

DOVRA_AVX512VNNI inline __m512i dpbusd512_at(__m512i acc, const uint8_t* a, const int8_t* w) {
  return _mm512_dpbusd_epi32(acc, _mm512_loadu_si512(a), _mm512_loadu_si512(w));
}

}  // namespace

DOVRA_AVXVNNI float int4_q8_row_dot_avxvnni(const Int4Q8Row& row) {
  const __m256i eight = _mm256_set1_epi8(8);
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  for (uint64_t j = 0; j < row.k_blocks; ++j) {
    const __m256i w = _mm256_sub_epi8(simd::nibbles_low_then_high(row.weights + 16 * j), eight);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.codes + 32 * j));
    // |w| times a with w's sign: exact, since no code is -128.
    const __m256i lanes = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), _mm256_sign_epi8(w, w),
                                                  _mm256_sign_epi8(a, w));
    const __m256 s = _mm256_set1_ps(row.wscales[j] * row.ascales[j]);
    acc[j % 2] = _mm256_add_ps(acc[j % 2], _mm256_mul_ps(_mm256_cvtepi32_ps(lanes), s));
  }
  return simd::sum_lanes_in_order(_mm256_add_ps(acc[0], acc[1]));
}

DOVRA_AVXVNNI int32_t dot_u8_i8_avxvnni(const uint8_t* a, const int8_t* w, uint64_t len) {
  __m256i acc = _mm256_setzero_si256();
  uint64_t t = 0;
  for (; t + 128 <= len; t += 128) {
    acc = dpbusd_at(acc, a + t, w + t);
    acc = dpbusd_at(acc, a + t + 32, w + t + 32);
    acc = dpbusd_at(acc, a + t + 64, w + t + 64);
    acc = dpbusd_at(acc, a + t + 96, w + t + 96);
  }
  for (; t + 32 <= len; t += 32) acc = dpbusd_at(acc, a + t, w + t);
  int32_t sum = simd::hsum_epi32(acc);
  for (; t < len; ++t) sum += int32_t{a[t]} * w[t];
  return sum;
}

DOVRA_AVX512VNNI float int4_q8_row_dot_avx512vnni(const Int4Q8Row& row) {
  const uint64_t pairs = row.k_blocks / 2;
  const uint64_t whole = pairs / 4 * 4;
  __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
  for (uint64_t p = 0; p < pairs; ++p) {
    const uint8_t* w = row.weights + 32 * p;
    _mm_prefetch(reinterpret_cast<const char*>(w + 256), _MM_HINT_T0);
    const __m512i codes = _mm512_inserti64x4(_mm512_castsi256_si512(simd::nibbles_low_then_high(w)),
                                             simd::nibbles_low_then_high(w + 16), 1);
    const __m512i a = _mm512_loadu_si512(row.codes + 64 * p);
    __m512i lanes = _mm512_dpbusd_epi32(_mm512_setzero_si512(), codes, a);
    lanes = _mm512_sub_epi32(lanes, _mm512_loadu_si512(row.corrections + 16 * p));
    const __m512 s = _mm512_mask_blend_ps(0xFF00, _mm512_set1_ps(row.wscales[2 * p] * row.ascales[2 * p]),
                                          _mm512_set1_ps(row.wscales[2 * p + 1] * row.ascales[2 * p + 1]));
    const uint64_t slot = p < whole ? p % 4 : 0;
    acc[slot] = _mm512_add_ps(acc[slot], _mm512_mul_ps(_mm512_cvtepi32_ps(lanes), s));
  }
  const __m512 all = _mm512_add_ps(_mm512_add_ps(acc[3], acc[2]), _mm512_add_ps(acc[1], acc[0]));
  alignas(64) float v[16];
  _mm512_store_ps(v, all);
  for (int width = 8; width >= 1; width /= 2)
    for (int l = 0; l < width; ++l) v[l] = v[l] + v[l + width];
  float result = v[0];
  if (row.k_blocks % 2 == 1) {
    const uint64_t j = row.k_blocks - 1;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.codes + 32 * j));
    __m256i lanes = _mm256_dpbusd_epi32(_mm256_setzero_si256(), simd::nibbles_low_then_high(row.weights + 16 * j), a);
    lanes = _mm256_sub_epi32(lanes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.corrections + 8 * j)));
    const __m256 s = _mm256_set1_ps(row.wscales[j] * row.ascales[j]);
    result += simd::sum_lanes_in_order(_mm256_mul_ps(_mm256_cvtepi32_ps(lanes), s));
  }
  return result;
}

DOVRA_AVX512VNNI int32_t dot_u8_i8_avx512vnni(const uint8_t* a, const int8_t* w, uint64_t len) {
  __m512i acc = _mm512_setzero_si512();
  uint64_t t = 0;
  for (; t + 256 <= len; t += 256) {
    acc = dpbusd512_at(acc, a + t, w + t);
    acc = dpbusd512_at(acc, a + t + 64, w + t + 64);
    acc = dpbusd512_at(acc, a + t + 128, w + t + 128);
    acc = dpbusd512_at(acc, a + t + 192, w + t + 192);
  }
  for (; t + 64 <= len; t += 64) acc = dpbusd512_at(acc, a + t, w + t);
  alignas(64) int32_t parts[16];
  _mm512_store_si512(parts, acc);
  int32_t sum = 0;
  for (int32_t part : parts) sum += part;
  if (t + 32 <= len) {
    const __m256i s = _mm256_dpbusd_epi32(_mm256_setzero_si256(),
                                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + t)),
                                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + t)));
    alignas(32) int32_t l[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), s);
    for (int i = 0; i < 8; ++i) sum += l[i];
    t += 32;
  }
  for (; t < len; ++t) sum += int32_t{a[t]} * w[t];
  return sum;
}

DOVRA_AVX512VNNI float dot_u8_q16_groups_avx512bw(const U8Q16Block& b) {
  __m512 acc = _mm512_setzero_ps();
  float tail = 0.0f;
  for (uint64_t start = 0, j = 0; start < b.len; start += b.group, ++j) {
    const uint64_t end = b.len < start + b.group ? b.len : start + b.group;
    const float g = b.gscales[j];
    __m512i lanes = _mm512_setzero_si512();
    uint64_t t = start;
    for (; t + 32 <= end; t += 32) {
      const __m512i wi = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.w + t)));
      lanes = _mm512_add_epi32(lanes, _mm512_madd_epi16(wi, _mm512_loadu_si512(b.a + t)));
    }
    acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_cvtepi32_ps(lanes), _mm512_set1_ps(g)));
    if (t + 16 <= end) {
      tail += static_cast<float>(u8_q16_sum(b.w, b.a, t, t + 16)) * g;
      t += 16;
    }
    tail += static_cast<float>(u8_q16_sum(b.w, b.a, t, end)) * g;
  }
  alignas(64) float l[16];
  _mm512_store_ps(l, acc);
  float s = l[0];
  for (int i = 1; i < 16; ++i) s += l[i];
  return s + tail;
}

}  // namespace dovra::ep_cpu::nbits
