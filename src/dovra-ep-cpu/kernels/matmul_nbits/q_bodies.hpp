// Row-range bodies of MatMulNBits whose activation row the driver has
// already quantised, so the inner products run on integers and f32 work is
// left to one step per block (or per activation group):
//
//   gemv_int4_q8_rows  symmetric 4-bit weights (code - 8) times i8 codes, one
//                      activation scale per block. Tiers 0 and 1 read the
//                      codes in natural order; tiers 2 and 3 read each
//                      32-element group deinterleaved (even elements, then
//                      odd ones), tier 3 also a correction of 8 * (sum of
//                      each 4 codes). bs = 32 on tiers 2 and 3.
//   gemv_i8_u8_rows    signed 8-bit weights (code - zero point) with block
//                      sums, times u8 codes (signed + 128): exact at every
//                      tier.
//   gemv_u8_q16_rows   8-bit weights times i16 codes quantised in groups of
//                      G inside each block, with group scales and xsum.
#pragma once

#include <cstdint>
#include <span>

#include "dovra-ep-cpu/kernels/matmul_nbits/body_tiers.hpp"

namespace dovra::ep_cpu::nbits {

struct Int4Q8Env {
  std::span<const uint8_t> weights;  // row n at n * row_bytes, natural nibble order
  uint64_t row_bytes = 0;
  std::span<const float> scales;        // n * k_blocks + i
  std::span<const int8_t> codes;        // k_blocks * bs, in the tier's layout
  std::span<const float> ascales;       // k_blocks
  std::span<const int32_t> corrections; // tier 3: k_blocks * bs / 4
  uint64_t bs = 0;
  uint64_t k_blocks = 0;
  uint8_t tier = 0;
};

struct I8U8Env {
  std::span<const int8_t> weights;   // (n * k_blocks + i) * bs + j
  std::span<const int32_t> wsums;    // n * k_blocks + i
  std::span<const float> wscales;    // n * k_blocks + i
  std::span<const uint8_t> codes;    // k_blocks * bs
  std::span<const float> ascales;    // k_blocks
  uint64_t bs = 0;
  uint64_t k_blocks = 0;
  uint8_t tier = 0;
};

struct U8Q16Env {
  std::span<const uint8_t> weights;  // n * K + k
  std::span<const float> scales;
  std::span<const float> offsets;    // empty: formed (u8_block_offset)
  std::span<const int16_t> codes;    // K
  std::span<const float> gscales;    // ceil(K / group)
  std::span<const float> xsum;       // k_blocks
  uint64_t k = 0;
  uint64_t bs = 0;
  uint64_t k_blocks = 0;
  uint64_t group = 0;  // at most bs
  std::span<const uint8_t> zero_points;  // without offsets: n * k_blocks + i; empty: 128
  uint64_t tiled_n = 0;  // non-zero: tiles of eight rows over this many columns (u8_block_at)
};

void gemv_int4_q8_rows(const Int4Q8Env& env, uint64_t first_column, float* out, uint64_t count);
void gemv_i8_u8_rows(const I8U8Env& env, uint64_t first_column, float* out, uint64_t count);

// gemv_i8_u8_rows for up to kI8U8RowGroup activation rows against the same
// weights (the envs differ only in codes and ascales): each weight block is
// read once for all of them, and row r's outputs (at outs[r], indexed like
// `out`) are exactly those gemv_i8_u8_rows gives it.
inline constexpr uint64_t kI8U8RowGroup = 4;
struct I8U8RowGroup {
  std::span<const I8U8Env> rows;
  std::span<float* const> outs;  // one per row, column first_column at outs[r][0]
};
void gemv_i8_u8_row_group(const I8U8RowGroup& group, uint64_t first_column, uint64_t count);
void gemv_u8_q16_rows(const U8Q16Env& env, uint64_t first_column, float* out, uint64_t count);

// ---- kernels behind gemv_int4_q8_rows: one column's row over all blocks ----------

struct Int4Q8Row {
  const uint8_t* weights;  // k_blocks * 16 bytes
  const float* wscales;
  const int8_t* codes;
  const float* ascales;
  const int32_t* corrections;  // tier 3 only
  uint64_t k_blocks;
};

// Natural order, any bs.
float int4_q8_row_dot_scalar(const Int4Q8Row& row, uint64_t bs);
// Tier 2: even blocks into accumulator A, odd into B; lanes of A + B in order.
float int4_q8_row_dot_avxvnni(const Int4Q8Row& row);
float int4_q8_row_dot_lanes8(const Int4Q8Row& row);  // its twin
// Tier 3: block pairs, four accumulators, halving fold, an odd block alone.
float int4_q8_row_dot_avx512vnni(const Int4Q8Row& row);
float int4_q8_row_dot_lanes16(const Int4Q8Row& row);  // its twin

// ---- integer block dots of gemv_i8_u8_rows: sum of a[t] * w[t] over len ----------

using U8I8Dot = int32_t (*)(const uint8_t* a, const int8_t* w, uint64_t len);
int32_t dot_u8_i8_scalar(const uint8_t* a, const int8_t* w, uint64_t len);
int32_t dot_u8_i8_avx2(const uint8_t* a, const int8_t* w, uint64_t len);
int32_t dot_u8_i8_avxvnni(const uint8_t* a, const int8_t* w, uint64_t len);
int32_t dot_u8_i8_avx512vnni(const uint8_t* a, const int8_t* w, uint64_t len);
U8I8Dot u8_i8_dot_for(IsaTier tier);

// ---- group dots of gemv_u8_q16_rows ------------------------------------------------

// One block [begin, end) of a row: its pieces of `group` elements starting at
// begin, piece j scaled by gscales[begin / group + j].
struct U8Q16Block {
  const uint8_t* w;     // the block's weights
  const int16_t* a;     // the block's codes
  const float* gscales; // from the block's first group
  uint64_t len;
  uint64_t group;
};

// sum of w[t] * a[t] over [from, to), in i32.
inline int32_t u8_q16_sum(const uint8_t* w, const int16_t* a, uint64_t from, uint64_t to) {
  int32_t s = 0;
  for (uint64_t t = from; t < to; ++t) s += int32_t{w[t]} * a[t];
  return s;
}

using U8Q16Dot = float (*)(const U8Q16Block& b);
float dot_u8_q16_groups_scalar(const U8Q16Block& b);
float dot_u8_q16_groups_avx2(const U8Q16Block& b);
float dot_u8_q16_groups_avx512bw(const U8Q16Block& b);
// Twins of the vector forms: chunk 16 (8 lanes) or 32 (16 lanes, then one
// 16-element chunk summed as integers).
float dot_u8_q16_groups_lanes(const U8Q16Block& b, uint64_t chunk);
U8Q16Dot u8_q16_dot_for_processor();

// gemv_u8_q16_rows on AVX2 for `count` columns from `first`, a multiple of
// eight (whole tiles when the weights are tiled), eight at a time: each
// column's block dot is formed as dot_u8_q16_groups_avx2 forms it (the lanes
// of eight columns summed in order together, after a transpose), so every
// output equals the one-column result bit for bit. Sizes already checked.
void gemv_u8_q16_eight_columns_avx2(const U8Q16Env& env, uint64_t first, float* out,
                                    uint64_t count);

}  // namespace dovra::ep_cpu::nbits
