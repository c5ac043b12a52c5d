// Products of two binary16 or two bfloat16 matrices, computed in f32.
//
// Operands are read through element strides (row stride, column stride), so
// a transposed operand needs no copy. Each row chunk widens a 128-deep block
// of A and a 128 x 64 block of B into f32 panels once, then sweeps them
// with 4x8 register tiles; every output is the sum, in block order, of
// per-block partial sums added to the zero-filled C.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::gemm {

// Widens min(src_len, dst_len) 16-bit values to f32 with the best body the
// ISA tier allows (all exact; NaNs come out quiet).
void widen_half_slice(bool is_bf16, const uint16_t* src, uint64_t src_len, float* dst,
                      uint64_t dst_len);

// One 4x8 tile over a k block: out[(row0 + r) * n + col + j] += sum over t
// of A panel[(tile_row + r) * kc + t] * B panel[t * nc + tile_col + j].
struct HalfTile {
  const float* a_panel;
  const float* b_panel;
  float* out;  // the first element of the tile in C
  uint64_t n, kc, nc, tile_row, tile_col, rows, width;
};
using HalfTileFn = void (*)(const HalfTile& tile);

struct HalfGemmVariant {
  std::string_view name;
  support::IsaTier tier;
  HalfTileFn tile;  // used for full 8-wide tiles; narrower ones run the scalar tile
  void (*widen_f16)(const uint16_t* in, float* out, uint64_t n);
  void (*widen_bf16)(const uint16_t* in, float* out, uint64_t n);
};

std::span<const HalfGemmVariant> half_gemm_variants();
const HalfGemmVariant& best_half_gemm_variant();

// Separately rounded multiply and add (the portable tile).
void half_gemm_tile__scalar(const HalfTile& tile);
// One fused multiply-add per term.
void half_gemm_tile__avx2(const HalfTile& tile);

struct HalfOperand {
  const uint16_t* data;
  uint64_t len;
  uint64_t row_stride;
  uint64_t col_stride;
};

// out[m * n] = A[m, k] * B[k, n] in f32; out_len must be m * n. m or n of 0
// leaves `out` untouched; k of 0 gives zeros.
void half_gemm(bool is_bf16, const HalfOperand& a, const HalfOperand& b, float* out,
               uint64_t out_len, uint64_t m, uint64_t k, uint64_t n);
void half_gemm_with(const HalfGemmVariant& v, bool is_bf16, const HalfOperand& a,
                    const HalfOperand& b, float* out, uint64_t out_len, uint64_t m, uint64_t k,
                    uint64_t n);

}  // namespace dovra::ep_cpu::gemm
