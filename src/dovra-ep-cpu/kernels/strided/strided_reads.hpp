// Checked reads of views of any layout (contiguous or not, zero or negative
// strides, a byte offset into the storage) into dense row-major vectors.
//
// Every read first proves that each byte the view's geometry can reach lies
// inside the storage the view carries (`check_view_addresses`); only then is
// the walk itself free of per-element checks. The failures of the reads
// carry the calling operator's name; the address check's own failure is an
// invalid view.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-api/tensor_view.hpp"

namespace dovra::ep_cpu {

// The bytes [first, end) a view of these dims and strides reaches from
// `byte_offset`, counted in 128 bits; none when even that overflows. An
// empty view (a dim of 0, rank at least 1) reaches [0, 0).
std::optional<std::pair<__int128, __int128>> view_byte_reach(std::span<const uint64_t> dims,
                                                             std::span<const int64_t> strides,
                                                             uint64_t byte_offset, uint64_t esize);

// Every byte the view can address lies inside [0, backing_bytes).
ep::EpResult<void> check_view_addresses(std::span<const uint64_t> dims, std::span<const int64_t> strides,
                                        uint64_t byte_offset, uint64_t esize, uint64_t backing_bytes);

ep::EpResult<void> require_float32_dtype(std::string_view op, std::string_view name, ir::DataType dtype);
ep::EpResult<void> require_index_dtype(std::string_view op, std::string_view name, ir::DataType dtype);
ep::EpResult<std::array<uint64_t, 4>> require_rank4(std::string_view op, std::string_view name,
                                                    std::span<const uint64_t> dims);

// The product of dims, refused when it or its byte count (times esize)
// leaves 64 bits or exceeds 2^63 - 1 bytes.
ep::EpResult<uint64_t> strided_element_count(std::string_view op, std::span<const uint64_t> dims,
                                             uint64_t esize, std::string_view name);
// The product of the given dims, refused on 64-bit overflow.
ep::EpResult<uint64_t> strided_record_count(std::string_view op, std::span<const uint64_t> dims,
                                            std::string_view name);

// A Float32 view's elements in logical row-major order.
ep::EpResult<std::vector<float>> read_strided_f32(std::string_view op, const ep::TensorView& view,
                                                  std::string_view name);
// An Int32 (sign-extended) or Int64 view's elements in logical row-major order.
ep::EpResult<std::vector<int64_t>> read_strided_index_i64(std::string_view op, const ep::TensorView& view,
                                                          std::string_view name);

}  // namespace dovra::ep_cpu
