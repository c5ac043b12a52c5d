// AVX2 forms of the group quantiser, for processors without the AVX-512
// ones: an 8-lane maximum pass (maxps keeps the running maximum where |x| is
// NaN, as the portable comparison does) and an 8-lane code pass with the
// portable rounding (truncate, then one unit away from zero when the part cut
// off is at least 0.5); the fewer than eight values left take the portable
// step. Codes and scales equal the portable form's bit for bit.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/matmul_nbits/quantize_group.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::nbits {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

namespace {

enum class Narrow { I8, U8, I16 };

// Eight signed codes, clamped and converted.
DOVRA_AVX2 inline __m256i codes8(__m256 x, __m256 inv, __m256 qmax) {
  const __m256 v = _mm256_mul_ps(x, inv);
  const __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 cut = _mm256_and_ps(_mm256_sub_ps(v, t), abs_mask);
  const __m256 away = _mm256_or_ps(_mm256_andnot_ps(abs_mask, v), _mm256_set1_ps(1.0f));
  const __m256 up = _mm256_cmp_ps(cut, _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  __m256 r = _mm256_add_ps(t, _mm256_and_ps(up, away));
  r = _mm256_and_ps(r, _mm256_cmp_ps(v, v, _CMP_ORD_Q));  // NaN: 0
  r = _mm256_min_ps(_mm256_max_ps(r, _mm256_sub_ps(_mm256_setzero_ps(), qmax)), qmax);
  return _mm256_cvttps_epi32(r);
}

template <Narrow F, class Code>
DOVRA_AVX2 inline void store8(Code* dst, __m256i c) {
  const __m128i lo = _mm256_castsi256_si128(c), hi = _mm256_extracti128_si256(c, 1);
  const __m128i w = _mm_packs_epi32(lo, hi);  // codes stay inside [-32767, 32767]
  if constexpr (F == Narrow::I16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), w);
  } else {
    __m128i b = _mm_packs_epi16(w, w);
    if constexpr (F == Narrow::U8) b = _mm_xor_si128(b, _mm_set1_epi8(static_cast<char>(0x80)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), b);
  }
}

template <Narrow F, class Code>
DOVRA_AVX2 float quantize_avx2(const float* x, uint64_t n, Code* codes, uint64_t m, float qmax) {
  DOVRA_ASSERT(n <= m, "quantize_group: fewer codes than values");
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 run = _mm256_setzero_ps();
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) run = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + i), abs_mask), run);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, run);
  float amax = 0.0f;
  for (float l : lanes)
    if (l > amax) amax = l;
  for (; i < n; ++i) {
    const float a = std::fabs(x[i]);
    if (a > amax) amax = a;
  }
  if (amax == 0.0f) {
    for (uint64_t j = 0; j < m; ++j) codes[j] = stored_code<Code>(0);
    return 0.0f;
  }
  const float inv = qmax / amax;
  const float scale = amax / qmax;
  const __m256 inv8 = _mm256_set1_ps(inv), qmax8 = _mm256_set1_ps(qmax);
  i = 0;
  for (; i + 8 <= n; i += 8) store8<F>(codes + i, codes8(_mm256_loadu_ps(x + i), inv8, qmax8));
  for (; i < n; ++i) codes[i] = stored_code<Code>(activation_code(x[i] * inv, qmax));
  return scale;
}

}  // namespace

DOVRA_AVX2 float quantize_group_i8_avx2(const float* v, uint64_t n, int8_t* c, uint64_t m) {
  return quantize_avx2<Narrow::I8>(v, n, c, m, 127.0f);
}
DOVRA_AVX2 float quantize_group_u8_avx2(const float* v, uint64_t n, uint8_t* c, uint64_t m) {
  return quantize_avx2<Narrow::U8>(v, n, c, m, 127.0f);
}
DOVRA_AVX2 float quantize_group_i16_avx2(const float* v, uint64_t n, int16_t* c, uint64_t m) {
  return quantize_avx2<Narrow::I16>(v, n, c, m, 32767.0f);
}

}  // namespace dovra::ep_cpu::nbits
