// The AMX chunk's shared steps and its scalar model.
#include <algorithm>

#include "dovra-ep-cpu/kernels/matmul_nbits/amx_int8_steps.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/body_tiers.hpp"

namespace dovra::ep_cpu::nbits {
namespace amx {

ChunkActivations chunk_activations(const AmxInt8Env& env, uint64_t c, uint64_t rows) {
  ChunkActivations acts{std::vector<uint8_t>(16 * env.padded, 128),
                        std::vector<float>(16 * env.k_blocks, 0.0f), rows};
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t row = 16 * c + r;
    check_span(row * env.k, env.k, env.a.size(), "amx_int8_chunk: activation row outside A");
    quantize_activation_row_u8_into(env.a.subspan(row * env.k, env.k), env.k, env.padded, env.bs,
                                    acts.codes.data() + r * env.padded,
                                    acts.scales.data() + r * env.k_blocks);
  }
  return acts;
}

void add_block(const AmxInt8Env& env, const ChunkActivations& acts, uint64_t g, uint64_t b,
               const int32_t* block, float* out_tile) {
  const uint64_t cols = std::min<uint64_t>(16, env.n - 16 * g);
  for (uint64_t r = 0; r < acts.rows; ++r)
    for (uint64_t j = 0; j < cols; ++j) {
      const uint64_t at = (g * env.k_blocks + b) * 16 + j;
      const int32_t v = block[r * 16 + j] - env.offsets[at];
      out_tile[r * 16 + j] +=
          (env.wscales[at] * acts.scales[r * env.k_blocks + b]) * static_cast<float>(v);
    }
}

void write_tile(const AmxInt8Env& env, uint64_t g, uint64_t rows, const float* out_tile,
                std::span<float> y) {
  const uint64_t cols = std::min<uint64_t>(16, env.n - 16 * g);
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t j = 0; j < cols; ++j) y[r * env.n + 16 * g + j] = out_tile[r * 16 + j];
}

}  // namespace amx

void amx_int8_chunk_model(const AmxInt8Env& env, uint64_t c, std::span<float> y) {
  const uint64_t rows = y.size() / env.n;
  amx::ChunkActivations acts = amx::chunk_activations(env, c, rows);
  check_span(0, env.groups * env.group_bytes, env.tiles.size(), "amx_int8_chunk: packed weights");
  for (uint64_t g = 0; g < env.groups; ++g) {
    float out_tile[256] = {};
    for (uint64_t b = 0; b < env.k_blocks; ++b) {
      int32_t block[256] = {};
      for (uint64_t s = 0; s < env.steps; ++s) {
        const uint8_t* a = acts.codes.data() + amx::act_column(env, b, s);
        const int8_t* w = env.tiles.data() + amx::weight_offset(env, g, b, s);
        // tile 0 += tile 1 (16 rows of k_step bytes) x tile 2 (k_step / 4
        // rows of 16 columns x 4 bytes).
        for (uint64_t r = 0; r < 16; ++r)
          for (uint64_t j = 0; j < 16; ++j)
            for (uint64_t t = 0; t < env.k_step; ++t)
              block[r * 16 + j] += int32_t{a[r * env.padded + t]} * w[t / 4 * 64 + j * 4 + t % 4];
      }
      amx::add_block(env, acts, g, b, block, out_tile);
    }
    amx::write_tile(env, g, rows, out_tile, y);
  }
}

}  // namespace dovra::ep_cpu::nbits
