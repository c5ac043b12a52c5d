// AVX2 + FMA bodies of the [N, K]-weight product. Their scalar twins in
// nk_gemm-twin.cpp compute the same chains in the same order; tests compare
// the two bit for bit.
#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "dovra-ep-cpu/kernels/gemm/nk_gemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"

namespace dovra::ep_cpu::gemm {

#define DOVRA_AVX2 __attribute__((target("avx2,fma")))

namespace {

// (v0 + v4, v1 + v5, v2 + v6, v3 + v7) = x; then (x0 + x2) + (x1 + x3).
DOVRA_AVX2 inline float hsum(__m256 v) {
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  __m128 hi = _mm_movehl_ps(x, x);            // x2 x3
  __m128 pair = _mm_add_ps(x, hi);            // x0+x2, x1+x3
  __m128 odd = _mm_shuffle_ps(pair, pair, 1);  // x1+x3
  return _mm_cvtss_f32(_mm_add_ss(pair, odd));
}

// One column's dot product, by the form K selects.
DOVRA_AVX2 inline float dot(const float* a, const float* w, uint64_t k) {
  if (k == 0) return 0.0f;
  if (k < 8) {
    float s = a[0] * w[0] + 0.0f;
    for (uint64_t t = 1; t < k; ++t) s = s + a[t] * w[t];
    return s;
  }
  uint64_t t = 0;
  __m256 acc0 = _mm256_setzero_ps();
  float s;
  if (k >= 32) {
    __m256 acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
    for (; t + 32 <= k; t += 32) {
      acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + t), _mm256_loadu_ps(w + t), acc0);
      acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + t + 8), _mm256_loadu_ps(w + t + 8), acc1);
      acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + t + 16), _mm256_loadu_ps(w + t + 16), acc2);
      acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + t + 24), _mm256_loadu_ps(w + t + 24), acc3);
    }
    for (; t + 8 <= k; t += 8)
      acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + t), _mm256_loadu_ps(w + t), acc0);
    s = hsum(_mm256_add_ps(_mm256_add_ps(acc2, acc3), _mm256_add_ps(acc1, acc0)));
  } else {
    for (; t + 8 <= k; t += 8)
      acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + t), _mm256_loadu_ps(w + t), acc0);
    s = hsum(acc0);
  }
  for (; t < k; ++t) s = s + a[t] * w[t];
  return s;
}

DOVRA_AVX2 void tile_4x2(const float* a, const float* w, float* c, uint64_t r, uint64_t col,
                         uint64_t k, uint64_t n) {
  const float* a0 = a + r * k;
  const float *a1 = a0 + k, *a2 = a1 + k, *a3 = a2 + k;
  const float* w0 = w + col * k;
  const float* w1 = w0 + k;
  __m256 s00 = _mm256_setzero_ps(), s01 = _mm256_setzero_ps();
  __m256 s10 = _mm256_setzero_ps(), s11 = _mm256_setzero_ps();
  __m256 s20 = _mm256_setzero_ps(), s21 = _mm256_setzero_ps();
  __m256 s30 = _mm256_setzero_ps(), s31 = _mm256_setzero_ps();
  uint64_t t = 0;
  for (; t + 8 <= k; t += 8) {
    __m256 v0 = _mm256_loadu_ps(w0 + t), v1 = _mm256_loadu_ps(w1 + t);
    __m256 x = _mm256_loadu_ps(a0 + t);
    s00 = _mm256_fmadd_ps(x, v0, s00);
    s01 = _mm256_fmadd_ps(x, v1, s01);
    x = _mm256_loadu_ps(a1 + t);
    s10 = _mm256_fmadd_ps(x, v0, s10);
    s11 = _mm256_fmadd_ps(x, v1, s11);
    x = _mm256_loadu_ps(a2 + t);
    s20 = _mm256_fmadd_ps(x, v0, s20);
    s21 = _mm256_fmadd_ps(x, v1, s21);
    x = _mm256_loadu_ps(a3 + t);
    s30 = _mm256_fmadd_ps(x, v0, s30);
    s31 = _mm256_fmadd_ps(x, v1, s31);
  }
  float out[4][2] = {{hsum(s00), hsum(s01)}, {hsum(s10), hsum(s11)},
                     {hsum(s20), hsum(s21)}, {hsum(s30), hsum(s31)}};
  const float* rows[4] = {a0, a1, a2, a3};
  for (uint64_t i = 0; i < 4; ++i)
    for (uint64_t tt = t; tt < k; ++tt) {
      out[i][0] = out[i][0] + rows[i][tt] * w0[tt];
      out[i][1] = out[i][1] + rows[i][tt] * w1[tt];
    }
  for (uint64_t i = 0; i < 4; ++i) {
    c[(r + i) * n + col] = out[i][0];
    c[(r + i) * n + col + 1] = out[i][1];
  }
}

}  // namespace

DOVRA_AVX2 void gemm_nk_row_dot(const float* a_row, const float* w, float* c_row, uint64_t k,
                                uint64_t n, uint64_t start) {
  for (uint64_t j = start; j < n; ++j) c_row[j] = dot(a_row, w + j * k, k);
}

DOVRA_AVX2 void gemm_nk_avx2_tiled(const float* a, const float* w, float* c, uint64_t m,
                                   uint64_t k, uint64_t n) {
  uint64_t block = nk_tiled_block_width(k);
  uint64_t even_n = n / 2 * 2, rows4 = m / 4 * 4;
  if (even_n > 0 && rows4 > 0)
    for (uint64_t g = 0; g < even_n; g += block) {
      uint64_t g_end = std::min(even_n, g + block);
      for (uint64_t r = 0; r < rows4; r += 4)
        for (uint64_t col = g; col < g_end; col += 2) tile_4x2(a, w, c, r, col, k, n);
    }
  if (n % 2 != 0)
    for (uint64_t i = 0; i < rows4; ++i) gemm_nk_row_dot(a + i * k, w, c + i * n, k, n, n - 1);
  for (uint64_t i = rows4; i < m; ++i) gemm_nk_row_dot(a + i * k, w, c + i * n, k, n, 0);
}

// Each 6-row block of A against each 16-wide panel is the packed SGEMM's
// 6x16 tile, with A read in place (row stride k) and C overwritten.
void gemm_nk_micro_6x16(const float* a, const float* panels, float* c, uint64_t rows, uint64_t k,
                        uint64_t ldc, uint64_t c0, uint64_t panel_count) {
  for (uint64_t r = 0; r + 6 <= rows; r += 6)
    for (uint64_t p = 0; p < panel_count; ++p)
      f32_sgemm_6x16_rows__avx2(a + r * k, k, panels + p * k * 16, c + r * ldc + c0 + p * 16, ldc,
                                k, 6, 16, /*overwrite=*/true);
}

DOVRA_AVX2 void gemm_nk_avx2_packed(const float* a, const float* w, float* c, uint64_t m,
                                    uint64_t k, uint64_t n) {
  uint64_t n16 = n / 16 * 16, m6 = m / 6 * 6;
  uint64_t block = nk_packed_block_width(k, n16);
  std::vector<float> panels(k * block, 0.0f);
  for (uint64_t b0 = 0; b0 < n16; b0 += block) {
    uint64_t b1 = std::min(n16, b0 + block);
    gemm_nk_pack_panels16(w, panels.data(), k, b0, b1);
    gemm_nk_micro_6x16(a, panels.data(), c, m, k, n, b0, (b1 - b0) / 16);
  }
  if (n16 < n)
    for (uint64_t i = 0; i < m6; ++i) gemm_nk_row_dot(a + i * k, w, c + i * n, k, n, n16);
  for (uint64_t i = m6; i < m; ++i) gemm_nk_row_dot(a + i * k, w, c + i * n, k, n, 0);
}

}  // namespace dovra::ep_cpu::gemm
