// Small pieces the softmax and normalisation operators share: reading an
// attribute in the one kind it is declared with (any other kind counts as
// absent), the axis rule, the shape split and the bracketed dims text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dovra-ep-api/tensor_view.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-support/axis.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"

namespace dovra::ep_cpu::norm_detail {


// The axis with the rank added once when negative; none outside [0, rank).
using support::normalize_axis;

// The product of dims[first, end); 1 when empty.
inline uint64_t dims_product(std::span<const uint64_t> dims, size_t first, size_t end) {
  uint64_t n = 1;
  for (size_t i = first; i < end; ++i) n *= dims[i];
  return n;
}

inline std::string_view type_name(ir::DataType t) { return ir::data_type_name(t); }

// Whether two byte ranges [a, a + an) and [b, b + bn) share a byte.
inline bool bytes_overlap(const void* a, uint64_t an, const void* b, uint64_t bn) {
  auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return an != 0 && bn != 0 && pa < pb + bn && pb < pa + an;
}

// A contiguous Float32 output of exactly n elements that does not overlap
// `input` (n floats), so a kernel may write its f32 result straight into it.
inline bool f32_output_is_direct(const ep::TensorViewMut& out, uint64_t n, const float* input,
                                 uint64_t input_len) {
  if (out.dtype != ir::DataType::Float32 || !out.is_contiguous() || out.element_count() != n ||
      out.data == nullptr)
    return false;
  if (out.byte_offset > out.extent || (out.extent - out.byte_offset) / 4 < n) return false;
  return !bytes_overlap(out.data + out.byte_offset, n * 4, input, input_len * 4);
}

}  // namespace dovra::ep_cpu::norm_detail
