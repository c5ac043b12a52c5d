// The block-quantised weight matrix of MatMulNBits in its standard layout,
// and the dequantisation every compute path is measured against.
//
// W has N rows of K weights. Row n of B holds k_blocks blocks of
// block_size * bits / 8 bytes; element j of a block is in byte j / per_byte
// at bit offset (j * bits) mod 8, low bits first. One scale per (row,
// block); optional zero points packed with the weights' bit width, one row of
// ceil(k_blocks * bits / 8) bytes per weight row, else 2^(bits-1). An optional
// g_idx names, per k, the block whose scale and zero point apply; the code
// itself is always read from its natural position.
//
// w[n][k] = (q - z) * s, evaluated as float(q) - float(z), then one rounded
// product: no fused multiply-add, so every path can be checked against one
// decoder.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-api/tensor_view.hpp"

namespace dovra::ep_cpu::nbits {

// The kernel's sizes and the quantities derived from them.
struct NbitsGeometry {
  uint64_t k = 0;
  uint64_t n = 0;
  uint64_t bits = 4;
  uint64_t block_size = 0;

  uint64_t k_blocks() const { return k / block_size + (k % block_size != 0); }
  uint64_t padded_k() const { return k_blocks() * block_size; }
  uint64_t blob_bytes() const { return block_size * bits / 8; }
  uint64_t zp_row_bytes() const { return (k_blocks() * bits + 7) / 8; }
  uint64_t per_byte() const { return 8 / bits; }
  uint8_t mask() const { return static_cast<uint8_t>((1u << bits) - 1); }
  uint8_t default_zero_point() const { return static_cast<uint8_t>(1u << (bits - 1)); }
};

// The weight inputs of one call; the optional ones are null when absent.
struct NbitsWeightInputs {
  const ep::TensorView* b = nullptr;
  const ep::TensorView* scales = nullptr;
  const ep::TensorView* zero_points = nullptr;
  const ep::TensorView* g_idx = nullptr;
};

// Element `index` of a run of codes packed `bits` wide, low bits first.
inline uint8_t packed_code(const uint8_t* bytes, uint64_t index, uint64_t bits) {
  uint64_t per_byte = 8 / bits;
  return static_cast<uint8_t>((bytes[index / per_byte] >> ((index % per_byte) * bits)) &
                              ((1u << bits) - 1));
}

// A kernel error in the operator's form: "MatMulNBits: " and the text.
ep::EpError nbits_error(std::string text);

// A compute input (scales, bias, a converted activation) as f32: Float32,
// Float16 or BFloat16, strided views gathered; anything else is refused.
ep::EpResult<std::vector<float>> read_compute_input_f32(const ep::TensorView& view);

// The weights dequantised whole: [N, K] (element n*K + k) when `nk`, else
// [K, N] (element k*N + n). Fails with the readers' errors and with
// "g_idx[{}]={} is outside 0..{}" for a group index past the blocks.
ep::EpResult<std::vector<float>> dequantize_nbits_weights(const NbitsGeometry& g,
                                                          const NbitsWeightInputs& in, bool nk);

// dequantize_nbits_weights, timed under `phase` when matmul profiling is on
// (one "[mm_prepack]" line per call; `packed_bytes` is B's size).
ep::EpResult<std::vector<float>> profiled_dequant(std::string_view phase, uint64_t packed_bytes,
                                                  const NbitsGeometry& g,
                                                  const NbitsWeightInputs& in, bool nk);

// The "[mm_prepack]" line of one profiled dequantisation, after the
// process-wide counters took it in: calls, total ms, cumulative bytes.
std::string prepack_profile_line(std::string_view phase, uint64_t calls, double total_ms,
                                 uint64_t cum_bytes, double this_ms, uint64_t this_bytes);

}  // namespace dovra::ep_cpu::nbits
