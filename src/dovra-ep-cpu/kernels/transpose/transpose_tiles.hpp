// The 2-D tile bodies of the transpose engine: output row i of the C x R
// result is input column i. Work goes in 64 x 64 element tiles so both the
// reads and the writes stay in cache; the AVX2 body moves 4-byte elements as
// 8 x 8 register transposes inside each tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {

// Writes output rows [first_row, last_row) of the transpose of the R x C
// matrix at src into dst (which begins at output row first_row).
using TileRowsFn = void (*)(const std::byte* src, std::byte* dst, uint64_t rows, uint64_t cols,
                            uint64_t width, uint64_t first_row, uint64_t last_row);

struct TileRowsVariant {
  std::string_view name;
  support::IsaTier tier;
  TileRowsFn body;
};

// Ordered by tier; tests run every variant the machine has.
std::span<const TileRowsVariant> tile_rows_variants();

void tile_rows__scalar(const std::byte* src, std::byte* dst, uint64_t rows, uint64_t cols,
                       uint64_t width, uint64_t first_row, uint64_t last_row);
void tile_rows__avx2(const std::byte* src, std::byte* dst, uint64_t rows, uint64_t cols,
                     uint64_t width, uint64_t first_row, uint64_t last_row);

// The best variant the ISA tier allows.
void tile_rows(const std::byte* src, std::byte* dst, uint64_t rows, uint64_t cols, uint64_t width,
               uint64_t first_row, uint64_t last_row);

}  // namespace dovra::ep_cpu
