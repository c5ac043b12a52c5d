#include "dovra-ep-cpu/kernels/transpose/transpose_tiles.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"

#include <algorithm>
#include <cstring>

namespace dovra::ep_cpu {
namespace {

constexpr uint64_t kTransposeTilesTile = 64;

// Fixed-width copies compile to single moves.
template <size_t W>
void tile_rows_w(const std::byte* src, std::byte* dst, uint64_t rows, uint64_t cols,
                 uint64_t first_row, uint64_t last_row) {
  for (uint64_t i0 = first_row; i0 < last_row; i0 += kTransposeTilesTile) {
    uint64_t i1 = std::min(i0 + kTransposeTilesTile, last_row);
    for (uint64_t j0 = 0; j0 < rows; j0 += kTransposeTilesTile) {
      uint64_t j1 = std::min(j0 + kTransposeTilesTile, rows);
      for (uint64_t i = i0; i < i1; ++i) {
        std::byte* d = dst + (i - first_row) * rows * W;
        const std::byte* s = src + i * W;
        for (uint64_t j = j0; j < j1; ++j) std::memcpy(d + j * W, s + j * cols * W, W);
      }
    }
  }
}

const TileRowsVariant kTransposeTilesVariants[] = {
    {"bytes_tile_rows__scalar", support::IsaTier::Scalar, &tile_rows__scalar},
    {"bytes_tile_rows__avx2", support::IsaTier::Avx2, &tile_rows__avx2},
};

}  // namespace

void tile_rows__scalar(const std::byte* src, std::byte* dst, uint64_t rows, uint64_t cols,
                       uint64_t width, uint64_t first_row, uint64_t last_row) {
  switch (width) {
    case 1: return tile_rows_w<1>(src, dst, rows, cols, first_row, last_row);
    case 2: return tile_rows_w<2>(src, dst, rows, cols, first_row, last_row);
    case 4: return tile_rows_w<4>(src, dst, rows, cols, first_row, last_row);
    case 8: return tile_rows_w<8>(src, dst, rows, cols, first_row, last_row);
    case 16: return tile_rows_w<16>(src, dst, rows, cols, first_row, last_row);
    default: break;
  }
  for (uint64_t i = first_row; i < last_row; ++i)
    for (uint64_t j = 0; j < rows; ++j)
      std::memcpy(dst + ((i - first_row) * rows + j) * width, src + (j * cols + i) * width, width);
}

std::span<const TileRowsVariant> tile_rows_variants() { return kTransposeTilesVariants; }

void tile_rows(const std::byte* src, std::byte* dst, uint64_t rows, uint64_t cols, uint64_t width,
               uint64_t first_row, uint64_t last_row) {
  // The vector body moves 4-byte elements and hands other widths on.
  pick_variant(kTransposeTilesVariants).body(src, dst, rows, cols, width, first_row, last_row);
}

}  // namespace dovra::ep_cpu
