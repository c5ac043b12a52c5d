#include "dovra-ep-cpu/kernels/matmul_nbits/row_drivers.hpp"

#include <algorithm>
#include <array>

#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_bodies.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_dispatch.hpp"
#include "dovra-ep-cpu/task_runtime/decode_dispatch.hpp"

namespace dovra::ep_cpu::nbits {
void quantize_activation_row_u8_into(std::span<const float> row, uint64_t k, uint64_t padded,
                                     uint64_t bs, uint8_t* codes, float* scales) {
  DOVRA_ASSERT(bs != 0, "attempt to divide by zero");
  check_span(0, k, row.size(), "quantize_activation_row_u8: fewer values than K");
  const uint64_t kb = padded / bs;
  std::fill(codes, codes + padded, uint8_t{128});
  std::fill(scales, scales + kb, 0.0f);
  for (uint64_t i = 0; i < kb && i * bs < k; ++i) {
    const uint64_t len = std::min(k, (i + 1) * bs) - i * bs;
    scales[i] = quantize_group_u8(row.data() + i * bs, len, codes + i * bs, len);
  }
}

U8ActivationRow quantize_activation_row_u8(std::span<const float> row, uint64_t k, uint64_t padded,
                                           uint64_t bs) {
  DOVRA_ASSERT(bs != 0, "attempt to divide by zero");
  U8ActivationRow out{std::vector<uint8_t>(padded), std::vector<float>(padded / bs)};
  quantize_activation_row_u8_into(row, k, padded, bs, out.codes.data(), out.scales.data());
  return out;
}

bool rows_inner_split(uint64_t m, uint64_t n, uint64_t w) {
  const uint64_t threads = std::max<uint64_t>(current_data_parallel_pool().thread_count(), 1);
  if (m >= threads) return false;
  const uint64_t budget = parallel_width_override();
  return task_runtime::decode_column_split(n, w, budget != 0 ? budget : threads).has_value();
}

void nbits_spmd_gemv(std::span<const float> x, const NbitsPackedWeights& w, float* out,
                     const NbitsGeometry& shape, uint64_t bits, bool inner_split,
                     const DecodeRoutes& routes) {
  NbitsF32Env env;
  env.weights = w.b;
  env.row_bytes = shape.k_blocks() * bits * shape.block_size / 8;
  env.scales = w.scales;
  if (w.zero_points) env.zero_points = *w.zero_points;
  env.zp_row_bytes = gemm::div_ceil(shape.k_blocks() * bits, 8);
  env.x = x;
  env.bits = bits;
  env.k = shape.k;
  env.bs = shape.block_size;
  env.k_blocks = shape.k_blocks();
  if (!inner_split) return gemv_nbits_f32_rows(env, 0, out, shape.n);
  dispatch_decode_columns<NbitsF32Env>(shape.n, shape.k, &gemv_nbits_f32_rows, env, out, {},
                                       routes);
}

void i8_u8_spmd_gemv(const U8ActivationRow& row, const Int8PrepackedWeights& w, float* out,
                     const NbitsGeometry& shape, IsaTier tier, bool inner_split,
                     const DecodeRoutes& routes) {
  I8U8Env env{w.weights, w.block_sums, w.scales, row.codes, row.scales, shape.block_size,
              shape.k_blocks(), static_cast<uint8_t>(tier)};
  if (!inner_split) return gemv_i8_u8_rows(env, 0, out, shape.n);
  dispatch_decode_columns<I8U8Env>(shape.n, shape.padded_k(), &gemv_i8_u8_rows, env, out, {},
                                   routes);
}

void int8_rows_driver(std::span<const float> a, const Int8PrepackedWeights& w, std::span<float> out,
                      uint64_t m, const NbitsGeometry& shape, IsaTier tier) {
  const uint64_t k = shape.k, n = shape.n;
  auto row = [&](uint64_t r, bool inner) {
    U8ActivationRow codes = quantize_activation_row_u8(a.subspan(r * k, k), k, shape.padded_k(), shape.block_size);
    i8_u8_spmd_gemv(codes, w, out.data() + r * n, shape, tier, inner);
  };
  if (m <= 1) return row(0, true);
  // Rows go in groups that read each weight block once for the whole group
  // (the weights are K x N bytes, streamed once per group rather than once
  // per row); every row's outputs are those of its own GEMV.
  const uint64_t groups = gemm::div_ceil(m, kI8U8RowGroup);
  const bool inner = rows_inner_split(groups, n, shape.padded_k());
  current_data_parallel_pool().parallel_for(groups, [&](uint64_t g) {
    const uint64_t r0 = g * kI8U8RowGroup, r1 = std::min(m, r0 + kI8U8RowGroup);
    std::vector<U8ActivationRow> codes;
    std::vector<I8U8Env> envs;
    std::vector<float*> outs;
    codes.reserve(r1 - r0);
    for (uint64_t r = r0; r < r1; ++r) {
      codes.push_back(quantize_activation_row_u8(a.subspan(r * k, k), k, shape.padded_k(), shape.block_size));
      envs.push_back(I8U8Env{w.weights, w.block_sums, w.scales, codes.back().codes,
                             codes.back().scales, shape.block_size, shape.k_blocks(),
                             static_cast<uint8_t>(tier)});
      outs.push_back(out.data() + r * n);
    }
    const I8U8RowGroup group{envs, outs};
    if (!inner) return gemv_i8_u8_row_group(group, 0, n);
    // The column dispatch hands each range its first column; every row's
    // outputs for it start that far into the row.
    auto body = [](const I8U8RowGroup& whole, uint64_t first, float*, uint64_t count) {
      std::array<float*, kI8U8RowGroup> at{};
      for (size_t r = 0; r < whole.outs.size(); ++r) at[r] = whole.outs[r] + first;
      gemv_i8_u8_row_group(I8U8RowGroup{whole.rows, std::span<float* const>(at.data(), whole.outs.size())},
                           first, count);
    };
    dispatch_decode_columns<I8U8RowGroup>(n, shape.padded_k(), body, group, outs[0]);
  });
}

void nbits2_rows_driver(std::span<const float> a, const NbitsPackedWeights& w, std::span<float> out,
                        uint64_t m, const NbitsGeometry& shape, uint64_t bits) {
  const uint64_t k = shape.k, n = shape.n;
  const bool inner = rows_inner_split(m, n, k);
  current_data_parallel_pool().parallel_for(m, [&](uint64_t r) {
    nbits_spmd_gemv(a.subspan(r * k, k), w, out.data() + r * n, shape, bits, inner);
  });
}

// ---- AMX --------------------------------------------------------------------------

AmxInt8Env amx_int8_env(std::span<const float> a, const Int8ColumnTiles& tiles,
                        const NbitsGeometry& shape) {
  AmxInt8Env env;
  env.a = a;
  env.k = shape.k;
  env.n = shape.n;
  env.bs = shape.block_size;
  env.k_step = std::min<uint64_t>(shape.block_size, 64);
  env.steps = shape.block_size / env.k_step;
  env.k_blocks = shape.k_blocks();
  env.padded = shape.padded_k();
  env.groups = gemm::div_ceil(shape.n, 16);
  env.group_bytes = env.padded / 4 * 64;
  env.tiles = tiles.tiles.span();
  env.wscales = tiles.scales.span();
  env.offsets = tiles.offsets.span();
  return env;
}

void amx_int8_driver(std::span<const float> a, const Int8ColumnTiles& tiles, std::span<float> out,
                     const NbitsGeometry& shape) {
  const AmxInt8Env env = amx_int8_env(a, tiles, shape);
  const uint64_t chunk = 16 * shape.n;
  const uint64_t chunks = gemm::div_ceil(out.size(), chunk);
  current_data_parallel_pool().parallel_for(chunks, [&](uint64_t c) {
    const uint64_t first = c * chunk;
    std::span<float> y = out.subspan(first, std::min<uint64_t>(chunk, out.size() - first));
    if (amx_tiles_usable())
      amx_int8_chunk(env, c, y);
    else
      amx_int8_chunk_model(env, c, y);
  });
}

}  // namespace dovra::ep_cpu::nbits
