#include "dovra-ep-cpu/kernels/matmul_nbits/column_tiles.hpp"

#include <algorithm>
#include <cstring>

#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/body_tiers.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/column_dispatch.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/row_drivers.hpp"

namespace dovra::ep_cpu::nbits {

Int8ColumnTiles build_int8_column_tiles(const Int8PrepackedWeights& w, const NbitsGeometry& shape) {
  Int8ColumnTiles t;
  t.n = shape.n;
  t.padded = shape.padded_k();
  t.bs = shape.block_size;
  t.k_blocks = shape.k_blocks();
  t.groups = gemm::div_ceil(t.n, 16);
  t.group_bytes = t.padded / 4 * 64;
  check_span(0, gemm::checked_size_mul(t.n, t.padded), w.weights.size(),
             "build_int8_column_tiles: prepack shorter than N rows");
  check_span(0, t.n * t.k_blocks, w.scales.size(), "build_int8_column_tiles: scales");
  check_span(0, t.n * t.k_blocks, w.block_sums.size(), "build_int8_column_tiles: block sums");
  std::vector<int8_t> tiles(t.groups * t.group_bytes, 0);
  std::vector<float> scales(t.groups * t.k_blocks * 16, 0.0f);
  std::vector<int32_t> offsets(t.groups * t.k_blocks * 16, 0);
  current_data_parallel_pool().parallel_for(t.groups, [&](uint64_t g) {
    int8_t* group = tiles.data() + g * t.group_bytes;
    for (uint64_t j = 0; j < 16 && 16 * g + j < t.n; ++j) {
      const uint64_t c = 16 * g + j;
      const int8_t* src = w.weights.data() + c * t.padded;
      for (uint64_t k = 0; k < t.padded; k += 4) std::memcpy(group + k / 4 * 64 + j * 4, src + k, 4);
      for (uint64_t b = 0; b < t.k_blocks; ++b) {
        scales[(g * t.k_blocks + b) * 16 + j] = w.scales[c * t.k_blocks + b];
        offsets[(g * t.k_blocks + b) * 16 + j] = 128 * w.block_sums[c * t.k_blocks + b];
      }
    }
  });
  t.tiles = std::move(tiles);
  t.scales = std::move(scales);
  t.offsets = std::move(offsets);
  return t;
}

Int8ColumnTiles place_int8_column_tiles(Int8ColumnTiles form) {
  form.tiles = place_rows(std::move(form.tiles), form.groups);
  form.scales = place_rows(std::move(form.scales), form.groups);
  form.offsets = place_rows(std::move(form.offsets), form.groups);
  return form;
}

bool int8_column_tiles_serve(IsaTier tier) {
  return body_has_avx2() && effective_tier(static_cast<uint8_t>(tier)) >= IsaTier::Avx2;
}

void int8_column_tiles_driver(std::span<const float> a, const Int8ColumnTiles& t,
                              std::span<float> out, uint64_t m, const NbitsGeometry& shape) {
  const uint64_t k = shape.k, n = shape.n;
  check_span(0, gemm::checked_size_mul(m, k), a.size(), "int8_column_tiles_driver: A");
  check_span(0, gemm::checked_size_mul(m, n), out.size(), "int8_column_tiles_driver: Y");
  // The rows' codes and block scales side by side: row r's at r * padded
  // and r * k_blocks.
  std::vector<uint8_t> codes(gemm::checked_size_mul(m, t.padded));
  std::vector<float> scales(gemm::checked_size_mul(m, t.k_blocks));
  current_data_parallel_pool().parallel_for(m, [&](uint64_t r) {
    quantize_activation_row_u8_into(a.subspan(r * k, k), k, t.padded, t.bs,
                                    codes.data() + r * t.padded, scales.data() + r * t.k_blocks);
  });
  // A group's weights (K x 16 bytes) stay in cache while its rows pass over
  // them. Few groups (a narrow N) also split the rows, in runs of four, so
  // every thread has work.
  task_runtime::WorkStealingPool& pool = current_data_parallel_pool();
  const uint64_t quads = gemm::div_ceil(m, 4);
  const uint64_t want = 2 * std::max<uint64_t>(pool.thread_count(), 1);
  const uint64_t row_blocks = std::min(quads, gemm::div_ceil(want, t.groups));
  pool.parallel_for(t.groups * row_blocks, [&](uint64_t task) {
    const uint64_t g = task / row_blocks, block = task % row_blocks;
    const uint64_t q1 = (block + 1) * quads / row_blocks;
    for (uint64_t r = block * quads / row_blocks * 4; r < std::min(m, q1 * 4); r += 4)
      int8_column_tile_rows_avx2(t, g, codes.data() + r * t.padded, scales.data() + r * t.k_blocks,
                                 std::min<uint64_t>(4, m - r), out.data() + r * n + 16 * g, n);
  });
}

}  // namespace dovra::ep_cpu::nbits
