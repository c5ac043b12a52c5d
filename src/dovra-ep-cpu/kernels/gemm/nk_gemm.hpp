// Single-precision products against a weight stored [N, K] row-major, one
// row of K values per output column: C[M, N] = A[M, K] * W^T. This is how
// expert and linear-layer weights are laid out, so the mixture-of-experts
// kernels multiply by them without transposing anything.
//
// The driver splits C by column ranges (fewer rows than threads), runs a
// parallel packed path for large shapes, or cuts row chunks; each piece runs
// gemm_nk_chunk, which takes the AVX2/FMA kernels below when the ISA tier
// allows and a portable loop otherwise. Unlike matmul_parallel_rows it
// never consults the back-end switch and records no ledger entry.
//
// The AVX2 bodies each have a scalar twin computing the same fused chains in
// the same order (identical bits); the twins exist so tests can check the
// SIMD bodies on any machine. Without AVX2 the portable loop runs instead,
// which rounds every product and is bit-identical for any split.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::gemm {

struct NkSizes {
  uint64_t c_len = 0;  // must equal m * n
  uint64_t m = 0, k = 0, n = 0;
};

// C = A * W^T with a_len >= m*k, w_len >= n*k. Every element of C is written
// once (zero when k = 0); nothing is written when m or n is 0. Always
// succeeds; the status is there for callers to propagate.
ep::EpResult<void> matmul_nk_parallel(const float* a, uint64_t a_len, const float* w,
                                      uint64_t w_len, float* c, const NkSizes& sizes);

// C = A * W^T for `m` rows (also the column-range kernel, with n the range
// width and W the range's rows).
void gemm_nk_chunk(const float* a, uint64_t a_len, const float* w, uint64_t w_len, float* c,
                   uint64_t c_len, uint64_t m, uint64_t k, uint64_t n);

// The portable loop: groups of four separately rounded products per step;
// every row of A, W and C is bounds-checked.
void gemm_nk_portable(const float* a, uint64_t a_len, const float* w, uint64_t w_len, float* c,
                      uint64_t c_len, uint64_t m, uint64_t k, uint64_t n);

// Packs W rows [c0, c1) into whole 16-column panels, k-major: element
// (p, t, j) at (p*k + t)*16 + j receives W(c0 + 16p + j, t). Columns past
// the last whole panel are not packed; fewer than 16 packs nothing.
void gemm_nk_pack_panels16(const float* w, float* panels, uint64_t k, uint64_t c0, uint64_t c1);

// The register-tile and dot bodies. None of them checks a length.
using NkMatrixFn = void (*)(const float* a, const float* w, float* c, uint64_t m, uint64_t k,
                            uint64_t n);
using NkMicroFn = void (*)(const float* a, const float* panels, float* c, uint64_t rows,
                           uint64_t k, uint64_t ldc, uint64_t c0, uint64_t panel_count);
using NkRowDotFn = void (*)(const float* a_row, const float* w, float* c_row, uint64_t k,
                            uint64_t n, uint64_t start);

struct NkGemmVariant {
  std::string_view name;
  support::IsaTier tier;
  NkMatrixFn tiled;   // 4x2 dot tiles over blocks of W rows
  NkMatrixFn packed;  // 6x16 tiles over packed panels; needs k >= 8, m >= 72, n >= 16
  NkMicroFn micro_6x16;
  NkRowDotFn row_dot;
};

std::span<const NkGemmVariant> nk_gemm_variants();

void gemm_nk_avx2_tiled(const float* a, const float* w, float* c, uint64_t m, uint64_t k,
                        uint64_t n);
void gemm_nk_avx2_packed(const float* a, const float* w, float* c, uint64_t m, uint64_t k,
                         uint64_t n);
void gemm_nk_micro_6x16(const float* a, const float* panels, float* c, uint64_t rows, uint64_t k,
                        uint64_t ldc, uint64_t c0, uint64_t panel_count);
void gemm_nk_row_dot(const float* a_row, const float* w, float* c_row, uint64_t k, uint64_t n,
                     uint64_t start);

void gemm_nk_tiled_scalar_twin(const float* a, const float* w, float* c, uint64_t m, uint64_t k,
                               uint64_t n);
void gemm_nk_packed_scalar_twin(const float* a, const float* w, float* c, uint64_t m, uint64_t k,
                                uint64_t n);
void gemm_nk_micro_6x16_scalar_twin(const float* a, const float* panels, float* c, uint64_t rows,
                                    uint64_t k, uint64_t ldc, uint64_t c0, uint64_t panel_count);
void gemm_nk_row_dot_scalar_twin(const float* a_row, const float* w, float* c_row, uint64_t k,
                                 uint64_t n, uint64_t start);

// Shared by both forms of the packed kernel: the 16-column block width that
// keeps a block of packed weights within 512 KiB while k <= 8192.
uint64_t nk_packed_block_width(uint64_t k, uint64_t n16);
// The tiled kernel's block of W rows: at most 256 KiB while k <= 32768.
uint64_t nk_tiled_block_width(uint64_t k);

}  // namespace dovra::ep_cpu::gemm
