// The AMX int8 chunk on the tile unit: TDPBUSD of u8 activation codes by s8
// weights into 32-bit sums, one 16-column group and one block at a time.
// Reached only when the processor reports AMX-TILE and AMX-INT8 and the
// operating system granted the tile data state.
#include <immintrin.h>

#include <cstring>

#include "dovra-ep-cpu/kernels/matmul_nbits/amx_int8_steps.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/body_tiers.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

#define DOVRA_AMX __attribute__((target("amx-tile,amx-int8")))

// Palette 1; tile 0 the 16 x 16 i32 sums, tile 1 16 rows of k_step
// activation bytes, tile 2 k_step / 4 rows of 64 weight bytes.
struct alignas(64) TileConfig {
  uint8_t palette = 1;
  uint8_t start_row = 0;
  uint8_t reserved[14] = {};
  uint16_t colsb[16] = {};
  uint8_t rows[16] = {};
};

TileConfig tile_config(uint64_t k_step) {
  TileConfig cfg;
  cfg.colsb[0] = 64;
  cfg.rows[0] = 16;
  cfg.colsb[1] = static_cast<uint16_t>(k_step);
  cfg.rows[1] = 16;
  cfg.colsb[2] = 64;
  cfg.rows[2] = static_cast<uint8_t>(k_step / 4);
  return cfg;
}

DOVRA_AMX void block_product(const AmxInt8Env& env, const amx::ChunkActivations& acts, uint64_t g,
                             uint64_t b, int32_t* block) {
  _tile_zero(0);
  for (uint64_t s = 0; s < env.steps; ++s) {
    _tile_loadd(1, acts.codes.data() + amx::act_column(env, b, s), env.padded);
    _tile_loadd(2, env.tiles.data() + amx::weight_offset(env, g, b, s), 64);
    _tile_dpbusd(0, 1, 2);
  }
  _tile_stored(0, block, 64);
}

DOVRA_AMX void load_config(const TileConfig& cfg) { _tile_loadconfig(&cfg); }
DOVRA_AMX void release_tiles() { _tile_release(); }

}  // namespace

void amx_int8_chunk(const AmxInt8Env& env, uint64_t c, std::span<float> y) {
  const uint64_t rows = y.size() / env.n;
  amx::ChunkActivations acts = amx::chunk_activations(env, c, rows);
  check_span(0, env.groups * env.group_bytes, env.tiles.size(), "amx_int8_chunk: packed weights");
  const TileConfig cfg = tile_config(env.k_step);
  load_config(cfg);
  struct Release {
    ~Release() { release_tiles(); }
  } release;
  for (uint64_t g = 0; g < env.groups; ++g) {
    float out_tile[256] = {};
    for (uint64_t b = 0; b < env.k_blocks; ++b) {
      alignas(64) int32_t block[256];
      block_product(env, acts, g, b, block);
      amx::add_block(env, acts, g, b, block, out_tile);
    }
    amx::write_tile(env, g, rows, out_tile, y);
  }
}

}  // namespace dovra::ep_cpu::nbits
