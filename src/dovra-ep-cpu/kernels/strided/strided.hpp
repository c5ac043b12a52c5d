// Index arithmetic shared by the byte-moving manipulation kernels: stepping
// a row-major multi-index, row-major strides, checked shape products and the
// dims lists their messages print.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-api/tensor_view.hpp"

namespace dovra::ep_cpu {

// Advances `index` by one over `dims`, last axis fastest; false once every
// position has been passed (the index is then all zeros) and at once for
// empty dims.
bool strided_index_increment(std::span<const uint64_t> dims, std::span<uint64_t> index);

// Row-major element strides; products wrap, callers pass dims of existing
// tensors.
std::vector<uint64_t> row_major_strides(std::span<const uint64_t> dims);

// The product of `dims` (1 for none), or empty on 64-bit overflow.
std::optional<uint64_t> checked_product(std::span<const uint64_t> dims);

// "[2, 3]": a dims or value list as messages print it.
std::string dims_text(std::span<const uint64_t> dims);

// Same rank and extents.
inline bool same_dims(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}
std::string ints_text(std::span<const int64_t> values);

// Two byte ranges share a byte (ranges that only touch do not); an empty
// range overlaps nothing.
bool byte_ranges_overlap(const std::byte* a, uint64_t a_len, const std::byte* b, uint64_t b_len);

}  // namespace dovra::ep_cpu

namespace dovra::ep_cpu {

// An input's elements, in logical order, stored into an output with the
// checks and messages of read_input_bytes then write_output_bytes. When both
// views are contiguous the bytes move once, straight between the buffers.
ep::EpResult<void> copy_elements_as_bytes(const ep::TensorView& in, const ep::TensorViewMut& out);

// Copies, in row-major order of `dims`, the `width`-byte elements at element
// offsets sum(idx[k] * strides[k]) from `first` into the contiguous `dst`.
// Trailing axes that are contiguous in the source move as one run. The
// caller guarantees every offset lies inside the source and that no dim is 0.
// Where a kernel builds the bytes of an output: straight in the output's
// memory when it is contiguous and does not overlap the source, otherwise in
// a zero-filled staging buffer that finish() stores through the output's
// strides. open() runs the checks of write_output_bytes (layout, fixed
// width, byte count) up front, so nothing is built for an output that
// would be refused; the caller then fills all `bytes` bytes at data().
class OutputBytes {
 public:
  static ep::EpResult<OutputBytes> open(const ep::TensorViewMut& out, uint64_t bytes,
                                        const std::byte* source, uint64_t source_len);
  std::byte* data() {
    return direct_ != nullptr ? direct_ : reinterpret_cast<std::byte*>(staging_.data());
  }
  ep::EpResult<void> finish();

 private:
  explicit OutputBytes(const ep::TensorViewMut& out) : out_(&out) {}
  const ep::TensorViewMut* out_;
  std::byte* direct_ = nullptr;
  std::vector<uint8_t> staging_;
};

// Refusal of a shape whose element or byte count leaves 64 bits.
ep::EpError shape_overflow_error(std::string_view op, std::string_view what);
// The product of dims, 0 as soon as a dim is 0, or shape_overflow_error.
ep::EpResult<uint64_t> guarded_shape_product(std::span<const uint64_t> dims, std::string_view op,
                                             std::string_view what);

void gather_strided(const std::byte* first, std::span<const uint64_t> dims,
                    std::span<const int64_t> strides, uint64_t width, std::byte* dst);

}  // namespace dovra::ep_cpu
