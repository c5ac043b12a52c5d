// Row-range bodies of MatMulNBits that take one f32 activation row.
//
// A row-range body computes output columns first_column .. first_column +
// count - 1 for one activation row into out[0 .. count): the decode and
// prefill drivers hand it column ranges, on one thread or many (disjoint
// ranges, shared read-only inputs). Weights are rows of blocks: 4-bit (and
// other widths dividing 8) packed low bits first, row n at n * row_bytes;
// 8-bit ones unpadded with row stride K. Scales and zero points are per
// (column, block) at n * k_blocks + i; xsum[i] is the f32 sum of the row's
// values in block i below K. A slice shorter than the sizes need is an
// internal fault.
//
// Blocks are evaluated in the factored form (sum q*x - z*xsum) * s, each step
// rounded, except in the generic-width body, which dequantises each element.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "dovra-ep-cpu/kernels/matmul_nbits/body_tiers.hpp"

namespace dovra::ep_cpu::nbits {

struct Int4F32Env {
  std::span<const uint8_t> weights;
  uint64_t row_bytes = 0;
  ScaleView scales;
  std::span<const uint8_t> zero_points;  // empty: none (zero point 8)
  uint64_t zp_row_bytes = 0;
  std::span<const float> bias;  // empty: none
  std::span<const float> x;     // K values
  std::span<const float> xsum;  // k_blocks values
  uint64_t k = 0;
  uint64_t bs = 0;
  uint64_t k_blocks = 0;
  uint8_t tier = 0;
};

struct U8F32Env {
  std::span<const uint8_t> weights;  // n * K + k
  std::span<const float> scales;
  std::span<const float> offsets;  // scale * zero point; empty: formed (u8_block_offset)
  std::span<const float> x;
  std::span<const float> xsum;
  uint64_t k = 0;
  uint64_t bs = 0;
  uint64_t k_blocks = 0;
  std::span<const uint8_t> zero_points;  // without offsets: n * k_blocks + i; empty: 128
  uint64_t tiled_n = 0;  // non-zero: tiles of eight rows over this many columns (u8_block_at)
};

struct NbitsF32Env {
  std::span<const uint8_t> weights;
  uint64_t row_bytes = 0;  // k_blocks * bits * bs / 8
  std::span<const float> scales;
  std::span<const uint8_t> zero_points;  // empty: none
  uint64_t zp_row_bytes = 0;
  std::span<const float> x;
  uint64_t bits = 2;
  uint64_t k = 0;
  uint64_t bs = 0;
  uint64_t k_blocks = 0;
};

struct F32RowsEnv {
  std::span<const float> rows;  // n * K + k
  std::span<const float> x;
  uint64_t k = 0;
};

void gemv_int4_f32_rows(const Int4F32Env& env, uint64_t first_column, float* out, uint64_t count);
void gemv_u8_f32_rows(const U8F32Env& env, uint64_t first_column, float* out, uint64_t count);
void gemv_nbits_f32_rows(const NbitsF32Env& env, uint64_t first_column, float* out,
                         uint64_t count);
void gemv_f32_rows(const F32RowsEnv& env, uint64_t first_column, float* out, uint64_t count);

// The dot of the 8-bit and dense f32 bodies: sixteen lane sums over whole
// 16-element groups (each product rounded, then added), the lanes summed in
// index order, then the tail left to right.
template <class Weight>
inline float lane16_dot(const Weight* w, const float* x, uint64_t len) {
  float lanes[16] = {};
  uint64_t t = 0;
  for (; t + 16 <= len; t += 16)
    for (int l = 0; l < 16; ++l) lanes[l] += static_cast<float>(w[t + l]) * x[t + l];
  float c1 = lanes[0];
  for (int l = 1; l < 16; ++l) c1 += lanes[l];
  float c2 = 0.0f;
  for (; t < len; ++t) c2 += static_cast<float>(w[t]) * x[t];
  return c1 + c2;
}

// gemv_u8_f32_rows on AVX2 over whole tiles of eight rows (tiled_n set;
// first a tile's first column, count a multiple of eight): a block whose
// length is a multiple of 16 takes lane16_dot's lane sums for eight columns
// at once (eight lanes per half, summed in order after a transpose), others
// lane16_dot per column, so every output has the one-column bits. Sizes
// already checked.
void gemv_u8_f32_tiles_avx2(const U8F32Env& env, uint64_t first, float* out, uint64_t count);

// ---- the 4-bit f32 block dots -------------------------------------------------

// sum over the first `valid` elements of code * x, each product rounded and
// added left to right.
float int4_f32_block_dot_scalar(const uint8_t* bytes, const float* x, uint64_t valid);
// Whole blocks of a multiple of 32 elements. The 8-lane dot fuses four
// multiply-adds per 32-element group and folds ((l0+l4)+(l2+l6)) +
// ((l1+l5)+(l3+l7)); the 16-lane one fuses two and folds upper half onto
// lower, then 4 apart, then (h0+h2)+(h1+h3).
float int4_f32_block_dot_avx2(const uint8_t* bytes, const float* x, uint64_t bs);
float int4_f32_block_dot_avx512(const uint8_t* bytes, const float* x, uint64_t bs);
// Their twins in plain C++ (fused steps through std::fma): the same bits.
float int4_f32_block_dot_lanes8(const uint8_t* bytes, const float* x, uint64_t bs);
float int4_f32_block_dot_lanes16(const uint8_t* bytes, const float* x, uint64_t bs);

// The 32 codes of a 16-byte group in element order (low nibble first).
inline void unpack_int4_group(const uint8_t* bytes, float* codes) {
  for (int b = 0; b < 16; ++b) {
    codes[2 * b] = static_cast<float>(bytes[b] & 0x0F);
    codes[2 * b + 1] = static_cast<float>(bytes[b] >> 4);
  }
}

// The fused steps of the vector dots over whole 32-element groups, in plain
// C++: code q of a group goes onto lane q mod L, so each lane takes its
// codes in the order the 8-lane (L = 8) or 16-lane (L = 16) kernel does.
template <int L>
void int4_f32_group_fmas(const uint8_t* bytes, const float* x, uint64_t bs, float* acc) {
  float codes[32];
  for (uint64_t g = 0; g < bs / 32; ++g) {
    unpack_int4_group(bytes + 16 * g, codes);
    for (int q = 0; q < 32; ++q) acc[q % L] = std::fma(codes[q], x[32 * g + q], acc[q % L]);
  }
}

// The 8-lane fold every 4-bit AVX2 dot ends with.
inline float fold_lanes8(const float* l) {
  return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

// Whether a block of `valid` positions may take a vector dot: whole blocks
// of a multiple of 32 only.
inline bool int4_f32_takes_vector_dot(uint64_t bs, uint64_t valid) {
  return valid == bs && bs % 32 == 0;
}

using WholeBlockDot = float (*)(const uint8_t*, const float*, uint64_t);

// One column's blocks added onto `acc`: ((d - z * xsum[i]) * s) per block,
// each step rounded, d from Dot where a vector dot is allowed (none: the
// scalar dot everywhere). Inlined into each tier's column function, so the
// dot inlines too.
template <WholeBlockDot Dot>
__attribute__((always_inline)) inline float int4_f32_column(const Int4F32Env& env,
                                                            const uint8_t* row,
                                                            const uint8_t* zp, float acc) {
  const uint64_t block_bytes = env.bs / 2;
  DOVRA_ASSERT(env.k_blocks * block_bytes <= env.row_bytes, "gemv_int4_f32_rows: blocks past row");
  for (uint64_t i = 0; i < env.k_blocks; ++i) {
    const float s = env.scales.get(i);
    const float z = static_cast<float>(int4_zero_point(zp, i));
    const uint64_t start = i * env.bs;
    const uint64_t valid = block_valid(i, env.bs, env.k);
    const uint8_t* bytes = row + i * block_bytes;
    const float* x = env.x.data() + start;
    float d;
    if constexpr (Dot != nullptr) {
      d = int4_f32_takes_vector_dot(env.bs, valid) ? Dot(bytes, x, env.bs)
                                                   : int4_f32_block_dot_scalar(bytes, x, valid);
    } else {
      d = int4_f32_block_dot_scalar(bytes, x, valid);
    }
    const float zx = z * env.xsum[i];
    const float diff = d - zx;
    acc += diff * s;
  }
  return acc;
}

// The column functions of the tiers: `env.scales` starts at the column's
// first scale.
using Int4ColumnFn = float (*)(const Int4F32Env& env, const uint8_t* row, const uint8_t* zp,
                               float acc);
float int4_f32_column_scalar(const Int4F32Env&, const uint8_t*, const uint8_t*, float);
float int4_f32_column_avx2(const Int4F32Env&, const uint8_t*, const uint8_t*, float);
float int4_f32_column_avx512(const Int4F32Env&, const uint8_t*, const uint8_t*, float);

}  // namespace dovra::ep_cpu::nbits
