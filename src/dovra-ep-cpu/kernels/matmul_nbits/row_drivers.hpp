// The MatMulNBits drivers that take quantised activations or 2-bit weights
// row by row, and the AMX int8 tile path.
//
//   nbits_spmd_gemv      one row of 2-bit (or other packed) weights, f32
//                        activations, over the decode column dispatch
//   i8_u8_spmd_gemv      one row of u8 activation codes against the int8
//                        prepack, over the decode column dispatch
//   int8_rows_driver     4-bit weights at accuracy level 4: each row
//                        quantised to u8 codes, then i8_u8_spmd_gemv; rows in
//                        groups of four on the data-parallel pool for M > 1
//                        (with AVX2, several rows take the column tiles of
//                        column_tiles.hpp instead, with the same bits)
//   nbits2_rows_driver   2-bit weights, M > 1: rows in parallel, each through
//                        nbits_spmd_gemv
//   amx_int8_driver      the int8 prepack in the column tiles' layout; chunks
//                        of 16 rows on the data-parallel pool, each on the
//                        processor's tile unit
//
// With several rows, a row splits its columns again only while there are
// fewer rows than the pool's threads and the column split rule says so.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dovra-ep-cpu/kernels/matmul_nbits/column_tiles.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/decode_drivers.hpp"

namespace dovra::ep_cpu::nbits {

// Kp codes (signed + 128, 128 at or past K) and one scale per block.
struct U8ActivationRow {
  std::vector<uint8_t> codes;
  std::vector<float> scales;
};
U8ActivationRow quantize_activation_row_u8(std::span<const float> row, uint64_t k, uint64_t padded,
                                           uint64_t bs);
// The same into the caller's storage: `codes` holds padded bytes and
// `scales` padded / bs values, every one written.
void quantize_activation_row_u8_into(std::span<const float> row, uint64_t k, uint64_t padded,
                                     uint64_t bs, uint8_t* codes, float* scales);

// Whether one of m rows splits its n columns of cost w again.
bool rows_inner_split(uint64_t m, uint64_t n, uint64_t w);

void nbits_spmd_gemv(std::span<const float> x, const NbitsPackedWeights& w, float* out,
                     const NbitsGeometry& shape, uint64_t bits, bool inner_split,
                     const DecodeRoutes& routes = DecodeRoutes::of_thread());
void i8_u8_spmd_gemv(const U8ActivationRow& row, const Int8PrepackedWeights& w, float* out,
                     const NbitsGeometry& shape, IsaTier tier, bool inner_split,
                     const DecodeRoutes& routes = DecodeRoutes::of_thread());

void int8_rows_driver(std::span<const float> a, const Int8PrepackedWeights& w, std::span<float> out,
                      uint64_t m, const NbitsGeometry& shape, IsaTier tier);
void nbits2_rows_driver(std::span<const float> a, const NbitsPackedWeights& w, std::span<float> out,
                        uint64_t m, const NbitsGeometry& shape, uint64_t bits);

// ---- the AMX int8 path ------------------------------------------------------------

// What every 16-row chunk reads: the column tiles (column_tiles.hpp), whose
// weights are the tile rows (group g of 16 columns at g * group_bytes; byte
// (k / 4) * 64 + (column mod 16) * 4 + k mod 4 within it; 0 past N), with
// each block's scales and offsets of a group side by side.
struct AmxInt8Env {
  std::span<const float> a;  // M rows of K
  uint64_t k = 0;
  uint64_t n = 0;
  uint64_t bs = 0;
  uint64_t k_step = 0;  // min(bs, 64)
  uint64_t steps = 0;   // bs / k_step
  uint64_t k_blocks = 0;
  uint64_t padded = 0;
  uint64_t groups = 0;  // ceil(N / 16)
  uint64_t group_bytes = 0;
  std::span<const int8_t> tiles;
  std::span<const float> wscales;   // (g * k_blocks + b) * 16 + column mod 16
  std::span<const int32_t> offsets; // the same: 128 * block sum
};

AmxInt8Env amx_int8_env(std::span<const float> a, const Int8ColumnTiles& tiles,
                        const NbitsGeometry& shape);

// Chunk c of Y (up to 16 rows of N): the tile kernel, and the same steps
// with each tile product done in scalar code (its model, runnable anywhere).
void amx_int8_chunk(const AmxInt8Env& env, uint64_t c, std::span<float> y);
void amx_int8_chunk_model(const AmxInt8Env& env, uint64_t c, std::span<float> y);

void amx_int8_driver(std::span<const float> a, const Int8ColumnTiles& tiles, std::span<float> out,
                     const NbitsGeometry& shape);

}  // namespace dovra::ep_cpu::nbits
