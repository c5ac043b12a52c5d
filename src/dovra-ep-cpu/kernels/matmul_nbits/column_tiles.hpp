// The int8 prepack as column tiles, for products of several activation
// rows on AVX2.
//
// The row-by-row body forms each output's block dots one column at a time,
// and every dot ends in a reduction across the vector. Here the weights of
// 16 columns sit side by side, four positions per column (the layout of
// repack_amx_tiles), so one step multiplies four positions of an activation
// row by all 16 columns and the block dot of each column builds up in its own
// lane. The block's scales and offsets are stored the same way. Each lane
// then runs the row body's chain for its column, acc + ((ascale * wscale) *
// (dot - 128 * block sum)) block by block, so an output has the bits
// gemv_i8_u8_rows gives it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_cpu.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/prepared_forms.hpp"

namespace dovra::ep_cpu::nbits {

struct Int8ColumnTiles {
  uint64_t n = 0;
  uint64_t padded = 0;  // K rounded up to whole blocks
  uint64_t bs = 0;
  uint64_t k_blocks = 0;
  uint64_t groups = 0;       // ceil(N / 16)
  uint64_t group_bytes = 0;  // padded / 4 * 64
  // Group g at g * group_bytes: byte (k / 4) * 64 + (column mod 16) * 4 +
  // k mod 4; 0 past N.
  PreparedBuffer<int8_t> tiles;
  // (g * k_blocks + b) * 16 + column mod 16: the block's weight scale, and
  // 128 times its block sum; 0 past N.
  PreparedBuffer<float> scales;
  PreparedBuffer<int32_t> offsets;
};

// From the prepack, building the groups on the data-parallel pool.
Int8ColumnTiles build_int8_column_tiles(const Int8PrepackedWeights& w, const NbitsGeometry& shape);
// Decode weight placement (prepared_forms.hpp), a group of 16 columns for a
// weight row.
Int8ColumnTiles place_int8_column_tiles(Int8ColumnTiles form);

// Whether the tiles serve products at this tier on this processor: they
// need AVX2, and give the same bits as every tier's row body.
bool int8_column_tiles_serve(IsaTier tier);

// rows (1 to 4) activation rows against the 16 columns of group g: row r's
// output for column 16g + j goes to out[r * ld + j], for the columns below N.
void int8_column_tile_rows_avx2(const Int8ColumnTiles& t, uint64_t g, const uint8_t* codes,
                                const float* ascales, uint64_t rows, float* out, uint64_t ld);

// Y (M x N) = A (M x K) times the weights: the rows quantised as the row
// body quantises them, then every column group on the data-parallel pool.
void int8_column_tiles_driver(std::span<const float> a, const Int8ColumnTiles& t,
                              std::span<float> out, uint64_t m, const NbitsGeometry& shape);

}  // namespace dovra::ep_cpu::nbits
