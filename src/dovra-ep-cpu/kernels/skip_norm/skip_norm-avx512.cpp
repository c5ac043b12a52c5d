// AVX-512F fused add and sum of squares: 16-lane sums, blocks of 32 feeding
// two accumulators with fused multiply-adds, the rest feeding the first.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/rmsnorm/rmsnorm.hpp"
#include "dovra-ep-cpu/kernels/skip_norm/skip_norm.hpp"

namespace dovra::ep_cpu {

#define DOVRA_AVX512 __attribute__((target("avx512f")))

namespace {

DOVRA_AVX512 inline __m512 sum16(__mmask16 m, const float* x, const float* skip,
                                 const float* bias) {
  __m512 s = _mm512_add_ps(_mm512_maskz_loadu_ps(m, x), _mm512_maskz_loadu_ps(m, skip));
  if (bias != nullptr) s = _mm512_add_ps(s, _mm512_maskz_loadu_ps(m, bias));
  return s;
}

}  // namespace

DOVRA_AVX512 float add_skip_sum_squares__avx512(const float* x, const float* skip,
                                                const float* bias, float* dst, uint64_t n) {
  const __mmask16 all = 0xFFFF;
  __m512 b0 = _mm512_setzero_ps(), b1 = b0;
  auto at = [&](uint64_t i) { return bias != nullptr ? bias + i : nullptr; };
  uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m512 s0 = sum16(all, x + i, skip + i, at(i));
    __m512 s1 = sum16(all, x + i + 16, skip + i + 16, at(i + 16));
    _mm512_storeu_ps(dst + i, s0);
    _mm512_storeu_ps(dst + i + 16, s1);
    b0 = _mm512_fmadd_ps(s0, s0, b0);
    b1 = _mm512_fmadd_ps(s1, s1, b1);
  }
  for (; i + 16 <= n; i += 16) {
    __m512 s = sum16(all, x + i, skip + i, at(i));
    _mm512_storeu_ps(dst + i, s);
    b0 = _mm512_fmadd_ps(s, s, b0);
  }
  if (i < n) {
    auto m = static_cast<__mmask16>((1u << (n - i)) - 1);
    __m512 s = sum16(m, x + i, skip + i, at(i));
    _mm512_mask_storeu_ps(dst + i, m, s);
    b0 = _mm512_fmadd_ps(s, s, b0);
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, _mm512_add_ps(b1, b0));
  return fold_lanes16(lanes);
}

}  // namespace dovra::ep_cpu
