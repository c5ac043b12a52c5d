// The byte-level transpose engine: it never looks at element values, only
// moves `width`-byte elements. The permutation is first simplified (unit
// axes dropped, runs of axes that stay together merged) so that as much as
// possible moves as whole blocks; large copies are split over the task pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dovra::ep_cpu {

// Output dims of a transpose: entry i is dims[perm[i]].
std::vector<uint64_t> permute_dims(std::span<const uint64_t> perm, std::span<const uint64_t> dims);

// The simplified problem: `dims` (every extent above 1) and `perm` over them.
struct CanonicalTranspose {
  std::vector<uint64_t> dims;
  std::vector<uint64_t> perm;
};
CanonicalTranspose canonicalize_transpose(std::span<const uint64_t> dims,
                                          std::span<const uint64_t> perm);

// Which copy scheme a canonical problem takes.
enum class TransposeScheme : uint8_t { Copy, BlockGather, Tiled2d, Batched2d, ElementGather };
TransposeScheme choose_transpose_scheme(const CanonicalTranspose& c);

// Writes the row-major bytes of the transposed tensor into dst. Callers
// guarantee src_len == dst_len == element count * width, a valid
// permutation, width > 0 and a non-empty tensor.
void transpose_bytes(const std::byte* src, uint64_t src_len, std::byte* dst, uint64_t dst_len,
                     std::span<const uint64_t> dims, std::span<const uint64_t> perm,
                     uint64_t width);

// dst = the C x R transpose of the row-major R x C matrix src.
void transpose_2d(const std::byte* src, uint64_t src_len, std::byte* dst, uint64_t dst_len,
                  uint64_t rows, uint64_t cols, uint64_t width);

// `batch` consecutive R x C matrices, each replaced by its transpose.
void transpose_batched_2d(const std::byte* src, uint64_t src_len, std::byte* dst, uint64_t dst_len,
                          uint64_t batch, uint64_t rows, uint64_t cols, uint64_t width,
                          uint64_t matrix_bytes);

// Output rows first_row.. of the C x R transpose, as many whole rows as
// dst_len holds; dst begins at output row first_row.
void transpose_tile_rows(const std::byte* src, uint64_t src_len, std::byte* dst, uint64_t dst_len,
                         uint64_t rows, uint64_t cols, uint64_t width, uint64_t first_row);

// Consecutive output blocks of `block_bytes` bytes, block j being the source
// block at sum(idx[i] * block_strides[i]) for j's position idx over
// outer_dims.
struct BlockGatherPlan {
  std::vector<uint64_t> outer_dims;
  std::vector<uint64_t> block_strides;  // in blocks
  uint64_t block_bytes = 0;
  const std::byte* src = nullptr;
  uint64_t src_len = 0;
};
void gather_blocks(const BlockGatherPlan& plan, std::byte* dst, uint64_t dst_len,
                   uint64_t first_block);

}  // namespace dovra::ep_cpu
