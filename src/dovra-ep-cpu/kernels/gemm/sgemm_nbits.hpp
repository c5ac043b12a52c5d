// Block-quantised weights through the packed SGEMM: C[m, n] = A[m, k] * W
// (+ bias) where W is stored column by column as 4-bit or 8-bit codes in
// blocks along k, one scale (and optionally one zero point) per block and
// column.
//
// The full f32 weight matrix is never built: each column-chunk job of the
// packed SGEMM dequantises its own columns into the 16-column B panels of one
// 256-deep block at a time, (q - z) * s with one rounding, then runs the 6x16
// tile. The 4-bit panels are filled eight columns at a time (eight codes per
// 32-bit load) where the ISA tier allows; both forms give the same bits.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::gemm {

// The codes of W, column j at bytes [j*L, (j+1)*L): L = (bs/2)*nb for 4-bit
// codes (two per byte, the even index in the low nibble), bs*nb for 8-bit
// ones. Zero points, when present: 4-bit ones packed two per byte, column j
// at byte j*ceil(nb/2) + b/2 (the odd block in the high nibble); 8-bit ones
// one byte per block at j*nb + b. Without them every block uses 8 or 128.
struct NBitsWeightView {
  const uint8_t* data = nullptr;
  uint64_t len = 0;
  const uint8_t* zero_points = nullptr;  // null: none
  uint64_t zero_points_len = 0;
  uint64_t bs = 0;  // codes per block along k, at least 1
  uint64_t nb = 0;  // blocks per column
};

// The element type of a scale list.
enum class BlockScaleKind : uint8_t { F32 = 0, F16 = 1, Bf16 = 2 };

// One scale per (column j, block b) at j*nb + b, in its stored type.
struct BlockScaleView {
  BlockScaleKind kind = BlockScaleKind::F32;
  const void* data = nullptr;
  uint64_t len = 0;  // elements
};

// The scale at `index` as f32: binary16 widened exactly, bfloat16 as the
// high half (a NaN first gets bit 0x40). An index past the list is a fault.
float block_scale_at(const BlockScaleView& scales, uint64_t index);

// What the column-chunk jobs dequantise from (SgemmJobArgs::b points here).
struct NbitsPanelSource {
  NBitsWeightView weights;
  BlockScaleView scales;
  const float* bias = nullptr;  // null: none; indexed by column
  uint64_t bias_len = 0;
};

// Writes lanes [lane, lane + 8) of one B panel for depth steps kb .. kb+kc-1,
// lane l holding column `column` + (l - lane): panel[(t - kb)*16 + l].
using Nbits4Cols8Fn = void (*)(const NBitsWeightView& weights, const BlockScaleView& scales,
                               uint64_t column, uint64_t kb, uint64_t kc, uint64_t lane,
                               float* panel, uint64_t panel_len);

struct Nbits4DequantVariant {
  std::string_view name;
  support::IsaTier tier;
  Nbits4Cols8Fn cols8;
};

std::span<const Nbits4DequantVariant> nbits4_dequant_variants();

void u4_dequant_cols8__scalar(const NBitsWeightView&, const BlockScaleView&, uint64_t, uint64_t,
                              uint64_t, uint64_t, float*, uint64_t);
void u4_dequant_cols8__avx2(const NBitsWeightView&, const BlockScaleView&, uint64_t, uint64_t,
                            uint64_t, uint64_t, float*, uint64_t);

// The eight-column form the ISA tier picks; the block size must be a
// multiple of 8, so that each group of eight depth steps sits in one word.
void dequant_nbits4_cols8(const NBitsWeightView& weights, const BlockScaleView& scales,
                          uint64_t column, uint64_t kb, uint64_t kc, uint64_t lane, float* panel,
                          uint64_t panel_len);
// The same for one lane.
void dequant_nbits4_col(const NBitsWeightView& weights, const BlockScaleView& scales,
                        uint64_t column, uint64_t kb, uint64_t kc, uint64_t lane, float* panel,
                        uint64_t panel_len);

// The column-chunk jobs: job i owns columns [i*W, min((i+1)*W, n)) of C for
// all rows and adds the bias to exactly those after the last depth block.
void sgemm_nbits4_job(const SgemmJobArgs& args, uint64_t job);
void sgemm_nbits8_job(const SgemmJobArgs& args, uint64_t job);

// Packs A and runs `job` over every column chunk on the data-parallel pool:
// nothing for m = 0 or n = 0; for k = 0, C is the bias broadcast over the
// rows (zero without one).
void sgemm_nbits_columns(void (*job)(const SgemmJobArgs&, uint64_t), const float* a,
                         uint64_t a_len, const NbitsPanelSource& source, float* c, uint64_t c_len,
                         uint64_t m, uint64_t k, uint64_t n);

// C = A * W + bias for 4-bit codes; `bias` may be empty. Failures are faults.
void sgemm_nbits4(const float* a, uint64_t a_len, const NBitsWeightView& weights,
                  const BlockScaleView& scales, std::span<const float> bias, float* c,
                  uint64_t c_len, uint64_t m, uint64_t k, uint64_t n);

namespace nbits_detail {
// The first byte of column j (L bytes per column), checked against the data.
uint64_t column_start(const NBitsWeightView& w, uint64_t column, uint64_t column_bytes);
// The zero point of (column, block) for 4-bit codes, 8 without zero points.
float nbits4_zero_point(const NBitsWeightView& w, uint64_t column, uint64_t block);
}  // namespace nbits_detail

}  // namespace dovra::ep_cpu::gemm
