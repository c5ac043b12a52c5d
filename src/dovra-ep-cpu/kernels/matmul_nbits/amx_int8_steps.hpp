// The steps of one AMX int8 chunk that are not tile products, shared by
// the tile kernel and its scalar model so the two differ only there.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dovra-ep-cpu/kernels/matmul_nbits/row_drivers.hpp"

namespace dovra::ep_cpu::nbits::amx {

// The chunk's activations: 16 rows of Kp u8 codes (128 where no row or
// position is), 16 rows of k_blocks scales (0 where no row is).
struct ChunkActivations {
  std::vector<uint8_t> codes;
  std::vector<float> scales;
  uint64_t rows = 0;
};

// Rows of chunk c: y holds rows * N values.
ChunkActivations chunk_activations(const AmxInt8Env& env, uint64_t c, uint64_t rows);

// Adds block b's 16 x 16 integer products of column group g onto the f32
// output tile: (wscale * ascale) * (v - offset), for the chunk's rows
// and the group's real columns.
void add_block(const AmxInt8Env& env, const ChunkActivations& acts, uint64_t g, uint64_t b,
               const int32_t* block, float* out_tile);

// The output tile of group g into Y's rows.
void write_tile(const AmxInt8Env& env, uint64_t g, uint64_t rows, const float* out_tile,
                std::span<float> y);

// Where step s of block b starts: in an activation row, and in the group's
// weights.
inline uint64_t act_column(const AmxInt8Env& env, uint64_t b, uint64_t s) {
  return b * env.bs + s * env.k_step;
}
inline uint64_t weight_offset(const AmxInt8Env& env, uint64_t g, uint64_t b, uint64_t s) {
  return g * env.group_bytes + (b * env.bs / 4) * 64 + s * (env.k_step / 4) * 64;
}

}  // namespace dovra::ep_cpu::nbits::amx
