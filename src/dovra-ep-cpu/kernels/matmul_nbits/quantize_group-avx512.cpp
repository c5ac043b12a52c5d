// AVX-512 forms of the group quantiser: a 16-lane maximum pass and a 16-lane
// code pass over whole steps of finite groups; the remainder, and whole
// groups holding a non-finite value, take the biased truncation one value at
// a time. Codes and scales equal the portable form's bit for bit.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/matmul_nbits/quantize_group.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::nbits {

#define DOVRA_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))

namespace {

enum class Narrow { I8, U8, I16 };

template <Narrow F, class Code>
DOVRA_AVX512 void store_codes(Code* dst, __m512i c) {
  if constexpr (F == Narrow::I16) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm512_cvtepi32_epi16(c));
  } else {
    __m128i b = _mm512_cvtepi32_epi8(c);
    if constexpr (F == Narrow::U8) b = _mm_xor_si128(b, _mm_set1_epi8(static_cast<char>(0x80)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), b);
  }
}

template <Narrow F, class Code>
Code one_code(float v, float qmax) {
  int32_t c = 0;
  if (v == v) {
    const float r = round_half_away_biased(v);
    c = static_cast<int32_t>(r < -qmax ? -qmax : (r > qmax ? qmax : r));
  }
  return stored_code<Code>(c);
}

template <Narrow F, class Code>
DOVRA_AVX512 float quantize_avx512(const float* x, uint64_t n, Code* codes, uint64_t m,
                                   float qmax) {
  DOVRA_ASSERT(n <= m, "quantize_group: fewer codes than values");
  const __m512i sign = _mm512_set1_epi32(static_cast<int32_t>(0x80000000u));
  const __m512 inf = _mm512_set1_ps(INFINITY);
  __m512 run = _mm512_setzero_ps();
  bool finite = true;
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 a = _mm512_abs_ps(_mm512_loadu_ps(x + i));
    run = _mm512_max_ps(a, run);  // a NaN lane keeps `run`
    finite = finite && _mm512_cmp_ps_mask(a, inf, _CMP_LT_OQ) == 0xFFFF;
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, run);
  float amax = 0.0f;
  for (float l : lanes) amax = l > amax ? l : amax;
  for (uint64_t j = i; j < n; ++j) {
    const float a = std::fabs(x[j]);
    if (!(a < INFINITY)) finite = false;
    if (a > amax) amax = a;
  }
  if (amax == 0.0f) {
    for (uint64_t j = 0; j < m; ++j) codes[j] = one_code<F, Code>(0.0f, qmax);
    return 0.0f;
  }
  const float inv = qmax / amax;
  const float scale = amax / qmax;
  uint64_t done = 0;
  if (finite) {
    const __m512 vinv = _mm512_set1_ps(inv);
    const __m512 hi = _mm512_set1_ps(qmax);
    const __m512 lo = _mm512_set1_ps(-qmax);
    const __m512 half = _mm512_set1_ps(0.5f);
    const __m512 one = _mm512_set1_ps(1.0f);
    for (; done + 16 <= n; done += 16) {
      const __m512 v = _mm512_mul_ps(_mm512_loadu_ps(x + done), vinv);
      __m512 t = _mm512_roundscale_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
      const __m512 frac = _mm512_abs_ps(_mm512_sub_ps(v, t));
      const __mmask16 up = _mm512_cmp_ps_mask(frac, half, _CMP_GE_OQ);
      const __m512 step = _mm512_castsi512_ps(_mm512_or_si512(
          _mm512_and_si512(_mm512_castps_si512(v), sign), _mm512_castps_si512(one)));
      t = _mm512_mask_add_ps(t, up, t, step);
      t = _mm512_min_ps(_mm512_max_ps(t, lo), hi);
      store_codes<F>(codes + done, _mm512_cvttps_epi32(t));
    }
  }
  for (; done < n; ++done) codes[done] = one_code<F, Code>(x[done] * inv, qmax);
  return scale;
}

}  // namespace

DOVRA_AVX512 float quantize_group_i8_avx512(const float* v, uint64_t n, int8_t* c, uint64_t m) {
  return quantize_avx512<Narrow::I8>(v, n, c, m, 127.0f);
}
DOVRA_AVX512 float quantize_group_u8_avx512(const float* v, uint64_t n, uint8_t* c, uint64_t m) {
  return quantize_avx512<Narrow::U8>(v, n, c, m, 127.0f);
}
DOVRA_AVX512 float quantize_group_i16_avx512(const float* v, uint64_t n, int16_t* c, uint64_t m) {
  return quantize_avx512<Narrow::I16>(v, n, c, m, 32767.0f);
}

}  // namespace dovra::ep_cpu::nbits
