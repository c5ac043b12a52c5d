// Scalar twins of the AVX2 bodies in nk_gemm-avx2.cpp: lane by lane the
// same fused multiply-adds and the same reduction order, so they give the
// same bits. They exist for the tests; without AVX2 the driver runs the
// portable loop instead.
#include <algorithm>
#include <cmath>
#include <vector>

#include "dovra-ep-cpu/kernels/gemm/nk_gemm.hpp"

namespace dovra::ep_cpu::gemm {
namespace {

using Lanes = float[8];

float hsum(const Lanes v) {
  float x0 = v[0] + v[4], x1 = v[1] + v[5], x2 = v[2] + v[6], x3 = v[3] + v[7];
  return (x0 + x2) + (x1 + x3);
}

void fma_step(Lanes acc, const float* a, const float* w) {
  for (int l = 0; l < 8; ++l) acc[l] = std::fma(a[l], w[l], acc[l]);
}

float dot(const float* a, const float* w, uint64_t k) {
  if (k == 0) return 0.0f;
  if (k < 8) {
    float s = a[0] * w[0] + 0.0f;
    for (uint64_t t = 1; t < k; ++t) s = s + a[t] * w[t];
    return s;
  }
  uint64_t t = 0;
  float acc0[8] = {}, s;
  if (k >= 32) {
    float acc1[8] = {}, acc2[8] = {}, acc3[8] = {};
    for (; t + 32 <= k; t += 32) {
      fma_step(acc0, a + t, w + t);
      fma_step(acc1, a + t + 8, w + t + 8);
      fma_step(acc2, a + t + 16, w + t + 16);
      fma_step(acc3, a + t + 24, w + t + 24);
    }
    for (; t + 8 <= k; t += 8) fma_step(acc0, a + t, w + t);
    float sum[8];
    for (int l = 0; l < 8; ++l) sum[l] = (acc2[l] + acc3[l]) + (acc1[l] + acc0[l]);
    s = hsum(sum);
  } else {
    for (; t + 8 <= k; t += 8) fma_step(acc0, a + t, w + t);
    s = hsum(acc0);
  }
  for (; t < k; ++t) s = s + a[t] * w[t];
  return s;
}

void tile_4x2(const float* a, const float* w, float* c, uint64_t r, uint64_t col, uint64_t k,
              uint64_t n) {
  for (uint64_t i = 0; i < 4; ++i)
    for (uint64_t j = 0; j < 2; ++j) {
      const float* ar = a + (r + i) * k;
      const float* wr = w + (col + j) * k;
      float acc[8] = {};
      uint64_t t = 0;
      for (; t + 8 <= k; t += 8) fma_step(acc, ar + t, wr + t);
      float s = hsum(acc);
      for (; t < k; ++t) s = s + ar[t] * wr[t];
      c[(r + i) * n + col + j] = s;
    }
}

}  // namespace

void gemm_nk_row_dot_scalar_twin(const float* a_row, const float* w, float* c_row, uint64_t k,
                                 uint64_t n, uint64_t start) {
  for (uint64_t j = start; j < n; ++j) c_row[j] = dot(a_row, w + j * k, k);
}

void gemm_nk_tiled_scalar_twin(const float* a, const float* w, float* c, uint64_t m, uint64_t k,
                               uint64_t n) {
  uint64_t block = nk_tiled_block_width(k);
  uint64_t even_n = n / 2 * 2, rows4 = m / 4 * 4;
  if (even_n > 0 && rows4 > 0)
    for (uint64_t g = 0; g < even_n; g += block) {
      uint64_t g_end = std::min(even_n, g + block);
      for (uint64_t r = 0; r < rows4; r += 4)
        for (uint64_t col = g; col < g_end; col += 2) tile_4x2(a, w, c, r, col, k, n);
    }
  if (n % 2 != 0)
    for (uint64_t i = 0; i < rows4; ++i)
      gemm_nk_row_dot_scalar_twin(a + i * k, w, c + i * n, k, n, n - 1);
  for (uint64_t i = rows4; i < m; ++i) gemm_nk_row_dot_scalar_twin(a + i * k, w, c + i * n, k, n, 0);
}

void gemm_nk_micro_6x16_scalar_twin(const float* a, const float* panels, float* c, uint64_t rows,
                                    uint64_t k, uint64_t ldc, uint64_t c0, uint64_t panel_count) {
  for (uint64_t r = 0; r + 6 <= rows; r += 6)
    for (uint64_t p = 0; p < panel_count; ++p) {
      float acc[6][16] = {};
      const float* pb = panels + p * k * 16;
      for (uint64_t t = 0; t < k; ++t)
        for (uint64_t i = 0; i < 6; ++i) {
          float x = a[(r + i) * k + t];
          for (uint64_t l = 0; l < 16; ++l) acc[i][l] = std::fma(pb[t * 16 + l], x, acc[i][l]);
        }
      for (uint64_t i = 0; i < 6; ++i)
        std::copy(acc[i], acc[i] + 16, c + (r + i) * ldc + c0 + p * 16);
    }
}

void gemm_nk_packed_scalar_twin(const float* a, const float* w, float* c, uint64_t m, uint64_t k,
                                uint64_t n) {
  uint64_t n16 = n / 16 * 16, m6 = m / 6 * 6;
  uint64_t block = nk_packed_block_width(k, n16);
  std::vector<float> panels(k * block, 0.0f);
  for (uint64_t b0 = 0; b0 < n16; b0 += block) {
    uint64_t b1 = std::min(n16, b0 + block);
    gemm_nk_pack_panels16(w, panels.data(), k, b0, b1);
    gemm_nk_micro_6x16_scalar_twin(a, panels.data(), c, m, k, n, b0, (b1 - b0) / 16);
  }
  if (n16 < n)
    for (uint64_t i = 0; i < m6; ++i)
      gemm_nk_row_dot_scalar_twin(a + i * k, w, c + i * n, k, n, n16);
  for (uint64_t i = m6; i < m; ++i) gemm_nk_row_dot_scalar_twin(a + i * k, w, c + i * n, k, n, 0);
}

}  // namespace dovra::ep_cpu::gemm
