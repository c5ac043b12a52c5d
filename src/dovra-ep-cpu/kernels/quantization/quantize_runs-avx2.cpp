// AVX2 quantisation runs: eight lanes per step, the scalar body for the tail.
#include <immintrin.h>

#include <algorithm>

#include "dovra-ep-cpu/kernels/quantization/quantize_runs.hpp"

namespace dovra::ep_cpu::quantization {

#define DOVRA_AVX2 __attribute__((target("avx2")))

DOVRA_AVX2 void u8_quantize__avx2(const ByteQuantRun& run, uint8_t* out) {
  const ByteClamp clamp = byte_clamp(run.is_signed, run.zero_point);
  const __m256 scale = _mm256_set1_ps(run.scale);
  const __m256 qlo = _mm256_set1_ps(clamp.lo);
  const __m256 qhi = _mm256_set1_ps(clamp.hi);
  const __m256i zp = _mm256_set1_epi32(run.zero_point);
  const __m256i nan_value =
      _mm256_set1_epi32(run.is_signed ? static_cast<int8_t>(run.nan_byte) : run.nan_byte);
  uint64_t i = 0;
  for (; i + 8 <= run.n; i += 8) {
    const __m256 r = _mm256_round_ps(_mm256_div_ps(_mm256_loadu_ps(run.x + i), scale),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 nan = _mm256_cmp_ps(r, r, _CMP_UNORD_Q);
    const __m256 c = _mm256_min_ps(_mm256_max_ps(_mm256_andnot_ps(nan, r), qlo), qhi);
    __m256i q = _mm256_add_epi32(_mm256_cvtps_epi32(c), zp);
    q = _mm256_blendv_epi8(q, nan_value, _mm256_castps_si256(nan));
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
    const __m128i b = run.is_signed ? _mm_packs_epi16(w, w) : _mm_packus_epi16(w, w);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), b);
  }
  ByteQuantRun tail = run;
  tail.x = run.x + i;
  tail.n = run.n - i;
  u8_quantize__scalar(tail, out + i);
}

DOVRA_AVX2 void u8_dequantize__avx2(const uint8_t* x, uint64_t n, bool is_signed,
                                    int32_t zero_point, float scale, float* out) {
  const __m256 s = _mm256_set1_ps(scale);
  const __m256i zp = _mm256_set1_epi32(zero_point);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + i));
    const __m256i v = is_signed ? _mm256_cvtepi8_epi32(raw) : _mm256_cvtepu8_epi32(raw);
    const __m256 f = _mm256_cvtepi32_ps(_mm256_sub_epi32(v, zp));
    _mm256_storeu_ps(out + i, _mm256_mul_ps(f, s));
  }
  u8_dequantize__scalar(x + i, n - i, is_signed, zero_point, scale, out + i);
}

DOVRA_AVX2 std::pair<float, float> f32_range__avx2(const float* x, uint64_t n) {
  // min/max take the second operand when the first is NaN, which skips it.
  __m256 mn = _mm256_setzero_ps(), mx = _mm256_setzero_ps();
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    mn = _mm256_min_ps(v, mn);
    mx = _mm256_max_ps(v, mx);
  }
  alignas(32) float lows[8], highs[8];
  _mm256_store_ps(lows, mn);
  _mm256_store_ps(highs, mx);
  auto [tmn, tmx] = f32_range__scalar(x + i, n - i);
  for (int l = 0; l < 8; ++l) {
    tmn = std::min(tmn, lows[l]);
    tmx = std::max(tmx, highs[l]);
  }
  return {tmn, tmx};
}

}  // namespace dovra::ep_cpu::quantization
