// The four-wide 4-bit bodies: `gemv_int4_f32_panel4` takes one activation
// row and four output columns per pass (each activation group loaded once
// for four columns); `gebp_int4_f32_columns` takes one column and up to four
// activation rows per pass (each weight group unpacked once for four rows).
//
// Per output the micro-kernels keep an 8-lane accumulator of scaled vector
// blocks (fused multiply-adds: block dot, then block dot * scale onto the
// lanes), a scalar accumulator of the blocks that are not whole multiples of
// 32, and the zero-point term (z * s) * xsum[i] summed apart; the output is
// ((fold(lanes) + bias) + scalar) - zero-point term. A processor without AVX2
// and FMA runs the twin, which gives the same bits.
#pragma once

#include <cstdint>
#include <span>

#include "dovra-ep-cpu/kernels/matmul_nbits/f32_bodies.hpp"

namespace dovra::ep_cpu::nbits {

// One output of a micro-kernel: a weight column against an activation row.
struct Int4PanelOutput {
  const uint8_t* weights;  // the column's row of blocks
  const uint8_t* zp_row;   // null: zero point 8
  uint64_t first_scale;    // column * k_blocks
  float bias;
  const float* x;     // K values
  const float* xsum;  // k_blocks values
};

struct Int4PanelShape {
  ScaleView scales;
  uint64_t k = 0;
  uint64_t bs = 0;
  uint64_t k_blocks = 0;
};

// `count` outputs (1 to 4) into result[0 .. count). The panel form shares
// one activation row across its outputs, the rows form one weight column.
void int4_f32_panel4_avx2(const Int4PanelShape& shape, const Int4PanelOutput* outs, int count,
                          float* result);
void int4_f32_rows4_avx2(const Int4PanelShape& shape, const Int4PanelOutput* outs, int count,
                         float* result);
// The twin of both, in plain C++ with std::fma.
void int4_f32_panel_twin(const Int4PanelShape& shape, const Int4PanelOutput* outs, int count,
                         float* result);

// Row-range body; env.tier is not read.
void gemv_int4_f32_panel4(const Int4F32Env& env, uint64_t first_column, float* out,
                          uint64_t count);

// Range-form body over columns [start, end): weights.x holds the m rows
// (row r at r * K), weights.xsum their block sums (row r at r * k_blocks);
// row r of column a goes to y[r * n + a].
struct Int4GebpEnv {
  Int4F32Env weights;
  uint64_t m = 0;
  uint64_t n = 0;
  std::span<float> y;
};
void gebp_int4_f32_columns(const Int4GebpEnv& env, uint64_t start, uint64_t end);

}  // namespace dovra::ep_cpu::nbits
