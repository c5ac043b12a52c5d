// FMA bodies of the half GEMV; their portable twins in half_gemv.cpp give
// identical bits.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "dovra-ep-cpu/kernels/gemm/half_gemv.hpp"

namespace dovra::ep_cpu::gemm {

#define DOVRA_FMA __attribute__((target("avx2,fma,f16c")))

namespace {

DOVRA_FMA inline __m256 widen8(bool is_bf16, const uint16_t* p) {
  __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (is_bf16) return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  return _mm256_cvtph_ps(h);
}

DOVRA_FMA inline float widen1(bool is_bf16, uint16_t h) {
  return is_bf16 ? std::bit_cast<float>(static_cast<uint32_t>(h) << 16) : _cvtsh_ss(h);
}

}  // namespace

DOVRA_FMA void half_gemv_axpy__avx2(bool is_bf16, const float* x, const uint16_t* b, float* y,
                                   uint64_t k, uint64_t n, uint64_t j0, uint64_t len) {
  uint64_t j = 0;
  for (; j + 64 <= len; j += 64) {
    __m256 acc[8];
    for (auto& a : acc) a = _mm256_setzero_ps();
    for (uint64_t t = 0; t < k; ++t) {
      const uint16_t* row = b + t * n + j0 + j;
      __m256 xv = _mm256_set1_ps(x[t]);
      for (int v = 0; v < 8; ++v) acc[v] = _mm256_fmadd_ps(widen8(is_bf16, row + 8 * v), xv, acc[v]);
    }
    for (int v = 0; v < 8; ++v) _mm256_storeu_ps(y + j0 + j + 8 * v, acc[v]);
  }
  for (; j + 8 <= len; j += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (uint64_t t = 0; t < k; ++t)
      acc = _mm256_fmadd_ps(widen8(is_bf16, b + t * n + j0 + j), _mm256_set1_ps(x[t]), acc);
    _mm256_storeu_ps(y + j0 + j, acc);
  }
  for (; j < len; ++j) {
    float s = 0.0f;
    for (uint64_t t = 0; t < k; ++t) s = std::fma(widen1(is_bf16, b[t * n + j0 + j]), x[t], s);
    y[j0 + j] = s;
  }
}

DOVRA_FMA void half_gemv_dot__avx2(bool is_bf16, const float* x, const uint16_t* w, float* y,
                                  uint64_t k, uint64_t j0, uint64_t len) {
  for (uint64_t j = j0; j < j0 + len; ++j) {
    const uint16_t* row = w + j * k;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    uint64_t p = 0;
    for (; p + 32 <= k; p += 32) {
      a0 = _mm256_fmadd_ps(widen8(is_bf16, row + p), _mm256_loadu_ps(x + p), a0);
      a1 = _mm256_fmadd_ps(widen8(is_bf16, row + p + 8), _mm256_loadu_ps(x + p + 8), a1);
      a2 = _mm256_fmadd_ps(widen8(is_bf16, row + p + 16), _mm256_loadu_ps(x + p + 16), a2);
      a3 = _mm256_fmadd_ps(widen8(is_bf16, row + p + 24), _mm256_loadu_ps(x + p + 24), a3);
    }
    for (; p + 8 <= k; p += 8)
      a0 = _mm256_fmadd_ps(widen8(is_bf16, row + p), _mm256_loadu_ps(x + p), a0);
    alignas(32) float v[8];
    _mm256_store_ps(v, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    float s = 0.0f;
    for (float lane : v) s = s + lane;
    for (; p < k; ++p) s = std::fma(widen1(is_bf16, row[p]), x[p], s);
    y[j] = s;
  }
}

}  // namespace dovra::ep_cpu::gemm
