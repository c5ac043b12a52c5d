// The MatMulNBits drivers of few-row products (decode): each prepares what
// every column needs from an activation row once (block sums, quantised
// codes), then hands the row's columns to the decode column dispatch, which
// runs a row-range body over them.
//
//   int4_f32_gemv_driver     4-bit weights as given, f32 activations, any M:
//                            the 4-bit GEBP over column parts for M >= 2
//                            (TALVO_CPU_MM_INT4_PREFILL), else row by row
//                            with the four-column panels
//                            (TALVO_CPU_MM_INT4_NBLK) or the per-row body;
//                            both switches read at every call
//   int4_q8_gemv_driver      symmetric 4-bit weights, i8 activation codes
//                            (tiers 2 and 3 reorder them to the nibble
//                            order, tier 3 adds zero-point corrections)
//   int4_nibble_rows_driver  4-bit weights, nibble-layout activations
//   u8_gemv_driver           8-bit weights, f32 activations or i16 codes
//
// Outputs are written whole; no driver reports an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dovra-ep-cpu/kernels/gemm/sgemm_nbits.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/column_dispatch.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_cpu.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/prepared_forms.hpp"

namespace dovra::ep_cpu::nbits {

// xsum[i]: the row's values of block i below K added in order from -0.0.
std::vector<float> block_sums(std::span<const float> x, uint64_t k, uint64_t bs);

struct Int4F32Call {
  uint64_t m = 1;
  IsaTier tier = IsaTier::Scalar;
  NbitsGeometry shape;
  std::span<const float> a;
  std::span<const uint8_t> b;
  gemm::BlockScaleView scales;
  std::optional<std::span<const uint8_t>> zero_points;
  std::span<const float> bias;  // empty: none; the accumulations start from it
  std::span<float> out;
};
void int4_f32_gemv_driver(const Int4F32Call& call,
                          const DecodeRoutes& routes = DecodeRoutes::of_thread());

// Which of its three forms int4_f32_gemv_driver runs for M rows on `tier`
// with blocks of bs, the two switches read now.
enum class Int4F32Form { Prefill, Panels, Rows };
Int4F32Form int4_f32_form(uint64_t m, IsaTier tier, uint64_t bs);

// One row; bs = 32 on tiers 2 and 3.
void int4_q8_gemv_driver(std::span<const float> a, const PackedInt4Weights& w,
                         std::span<float> out, const NbitsGeometry& shape, IsaTier tier,
                         const DecodeRoutes& routes = DecodeRoutes::of_thread());

// M rows of K (a shorter tail of A is ignored).
void int4_nibble_rows_driver(std::span<const float> a, const NbitsPackedWeights& w,
                             std::span<float> out, uint64_t m, const NbitsGeometry& shape,
                             const DecodeRoutes& routes = DecodeRoutes::of_thread());

// One row.
void u8_gemv_driver(bool use_16bit_codes, std::span<const float> a, const U8PrepackedWeights& w,
                    std::span<float> out, const NbitsGeometry& shape,
                    const DecodeRoutes& routes = DecodeRoutes::of_thread());

// The prefill path's minimum task width in columns.
uint64_t int4_prefill_task_width(uint64_t m, uint64_t k, uint64_t n);

}  // namespace dovra::ep_cpu::nbits
