#include "dovra-ep-cpu/kernels/elementwise/broadcast.hpp"

#include <fmt/format.h>

#include "dovra-ir/errors.hpp"

namespace dovra::ep_cpu::elementwise {

namespace {
ep::EpError incompatible(std::span<const uint64_t> input_dims,
                         std::span<const uint64_t> output_dims) {
  return ir::IrError{ir::IrError::BroadcastIncompatible{
      std::vector<uint64_t>(input_dims.begin(), input_dims.end()),
      std::vector<uint64_t>(output_dims.begin(), output_dims.end())}};
}
}  // namespace

ep::EpResult<std::vector<uint64_t>> broadcast_input_strides(std::span<const uint64_t> input_dims,
                                                            std::span<const uint64_t> output_dims) {
  const size_t r = input_dims.size();
  const size_t big_r = output_dims.size();
  std::vector<uint64_t> strides(big_r, 0);
  if (big_r == 0) {
    // A scalar output reads element 0; surplus axes must not hide data.
    for (uint64_t d : input_dims)
      if (d != 1) return support::err(incompatible(input_dims, output_dims));
    return strides;
  }
  if (r > big_r) {
    for (size_t j = 0; j < r - big_r; ++j)
      if (input_dims[j] != 1) return support::err(incompatible(input_dims, output_dims));
  }
  uint64_t row_stride = 1;
  for (size_t i = big_r; i-- > 0;) {
    // Output axis i meets input axis j = i - (R - r), when that exists.
    if (i + r < big_r) break;
    const size_t j = i + r - big_r;
    if (input_dims[j] == output_dims[i]) {
      strides[i] = row_stride;
    } else if (input_dims[j] != 1) {
      return support::err(incompatible(input_dims, output_dims));
    }
    row_stride *= input_dims[j];
  }
  return strides;
}

uint64_t dims_element_count(std::span<const uint64_t> dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

namespace broadcast_detail {
uint64_t max_offset(std::span<const uint64_t> strides, std::span<const uint64_t> output_dims) {
  uint64_t last = 0;
  for (size_t k = 0; k < output_dims.size(); ++k) last += (output_dims[k] - 1) * strides[k];
  return last;
}

void input_too_short(uint64_t offset, uint64_t len) {
  support::panic(
      fmt::format("index out of bounds: the len is {} but the index is {}", len, offset));
}
}  // namespace broadcast_detail

}  // namespace dovra::ep_cpu::elementwise
