// AVX2 + F16C bodies of the conversions; each handles the tail with the
// scalar body, so every length is served.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"

namespace dovra::ep_cpu {

#define DOVRA_AVX2 __attribute__((target("avx2,f16c,fma")))

DOVRA_AVX2 void f16_to_f32__avx2(const uint16_t* in, float* out, uint64_t n) {
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));  // quiets NaNs, keeps payloads
  }
  f16_to_f32__scalar(in + i, out + i, n - i);
}

DOVRA_AVX2 void f32_to_f16__avx2(const float* in, uint16_t* out, uint64_t n) {
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(in + i);
    __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  f32_to_f16__scalar(in + i, out + i, n - i);
}

DOVRA_AVX2 void bf16_to_f32__avx2(const uint16_t* in, float* out, uint64_t n) {
  const __m256i quiet = _mm256_set1_epi32(0x00400000);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m256 v = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    __m256 nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
    v = _mm256_or_ps(v, _mm256_and_ps(nan, _mm256_castsi256_ps(quiet)));
    _mm256_storeu_ps(out + i, v);
  }
  bf16_to_f32__scalar(in + i, out + i, n - i);
}

DOVRA_AVX2 void f32_to_bf16__avx2(const float* in, uint16_t* out, uint64_t n) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i bias = _mm256_set1_epi32(0x7fff);
  const __m256i nan_bit = _mm256_set1_epi32(0x40);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(in + i);
    __m256i u = _mm256_castps_si256(v);
    __m256i high = _mm256_srli_epi32(u, 16);
    // Round to nearest, ties to even: add 0x7fff plus the lowest kept bit.
    __m256i rounded =
        _mm256_srli_epi32(_mm256_add_epi32(u, _mm256_add_epi32(bias, _mm256_and_si256(high, one))), 16);
    __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    __m256i r = _mm256_blendv_epi8(rounded, _mm256_or_si256(high, nan_bit), nan);
    // Pack the 32-bit lanes (all below 0x10000) to 16 bits in order.
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(r, r), 0xd8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(packed));
  }
  f32_to_bf16__scalar(in + i, out + i, n - i);
}

}  // namespace dovra::ep_cpu
