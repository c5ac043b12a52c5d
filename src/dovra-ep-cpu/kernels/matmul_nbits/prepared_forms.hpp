// The prepared forms of MatMulNBits weights that the compute paths read,
// their builders, and the hand-over of each form to decode weight placement.
//
// dequant-nk and dequant-kn are plain f32 matrices (nbits_weights.hpp); the
// others keep the weights quantised:
//   packed form      B as it is, scales as f32, zero-point bytes when given
//   packed int4 form B and f32 scales, for weights without zero points
//   int8 prepack     4-bit codes minus their zero point as signed bytes,
//                    padded blocks of block_size, with per-block sums
//   u8 prepack       8-bit codes with the block padding removed, f32
//                    scales and the zero-point bytes, in tiles of eight
//                    rows
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_weights.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/prepared_buffer.hpp"

namespace dovra::ep_cpu::nbits {

// Every vector holds a whole number of values per weight row, so each can be
// placed by rows for the decode workers (prepared_buffer.hpp).
struct NbitsPackedWeights {
  PreparedBuffer<uint8_t> b;
  PreparedBuffer<float> scales;  // N * k_blocks
  std::optional<PreparedBuffer<uint8_t>> zero_points;
};

struct PackedInt4Weights {
  PreparedBuffer<uint8_t> b;
  PreparedBuffer<float> scales;
};

struct Int8PrepackedWeights {
  PreparedBuffer<int8_t> weights;      // (n*k_blocks + b)*block_size + j: q - z, 0 in padding
  PreparedBuffer<float> scales;        // N * k_blocks
  PreparedBuffer<int32_t> block_sums;  // N * k_blocks: sum of q - z over the real elements
};

// The u8 prepack is laid out in tiles of eight rows (u8_block_at with
// tiled_n = N): each block's bytes, scales and zero points of eight columns
// side by side, so the eight-column body reads one stream of each.
struct U8PrepackedWeights {
  PreparedBuffer<uint8_t> weights;  // N * K: q, tiled
  PreparedBuffer<float> scales;     // N * k_blocks, tiled
  // N * k_blocks, tiled: each block's zero point z, one byte; none: 128.
  // The bodies form a block's offset s * z (one f32 product) where they read
  // it, so a decode step streams no offsets beside the scales.
  std::optional<PreparedBuffer<uint8_t>> zero_points;
  // The offset s * z of the block at value index i (u8_block_at(...).index).
  float offset(uint64_t i) const {
    return scales[i] * (zero_points ? static_cast<float>((*zero_points)[i]) : 128.0f);
  }
};

// Builders; the caller validated the shapes. Readers' errors pass through.
ep::EpResult<NbitsPackedWeights> build_packed_weights(const NbitsWeightInputs& in);
ep::EpResult<PackedInt4Weights> build_packed_int4(const NbitsWeightInputs& in);
// 4-bit weights only.
ep::EpResult<Int8PrepackedWeights> build_int8_prepack(const NbitsGeometry& g,
                                                      const NbitsWeightInputs& in);
// 8-bit weights only.
ep::EpResult<U8PrepackedWeights> build_u8_prepack(const NbitsGeometry& g,
                                                  const NbitsWeightInputs& in);

// Decode weight placement: each form goes through its placement after it is
// built and before it is cached or used, with N, the number of weight rows.
// A thread in a decode mode gets every vector copied by rows through its
// decode pool (place_rows); any other thread gets the record as it was.
PreparedBuffer<float> place_dequant_rows(PreparedBuffer<float> rows, uint64_t n);
NbitsPackedWeights place_packed_weights(NbitsPackedWeights form, uint64_t n);
PackedInt4Weights place_int4_packed(PackedInt4Weights form, uint64_t n);
Int8PrepackedWeights place_int8_prepack(Int8PrepackedWeights form, uint64_t n);
U8PrepackedWeights place_u8_prepack(U8PrepackedWeights form, uint64_t n);

// A borrowed run of quantised blocks without a row stride (one expert's
// weights, say): block i is blob_bytes bytes at i * blob_bytes, its scale
// scales[i], its zero point the i-th packed value of `zero_points` or the
// default.
struct BlockQuantizedRows {
  std::span<const uint8_t> bytes;
  std::span<const float> scales;
  std::optional<std::span<const uint8_t>> zero_points;
  uint64_t bits = 4;
  uint64_t block_size = 0;

  struct Block {
    std::span<const uint8_t> bytes;
    float scale = 0.0f;
    uint8_t zero_point = 0;
  };
  // Indices past the spans are internal faults.
  Block block(uint64_t i) const;
  // Element i dequantised: block i / block_size, element i mod block_size.
  float element(uint64_t i) const;
};

}  // namespace dovra::ep_cpu::nbits
