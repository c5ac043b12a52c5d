// Reading half-precision operands of the matrix products.
#pragma once

#include <cstdint>
#include <optional>

#include "dovra-ep-api/tensor_view.hpp"

namespace dovra::ep_cpu {

// The 16-bit elements a half or bfloat16 view starts at.
inline const uint16_t* half_data(const ep::TensorView& v) {
  return reinterpret_cast<const uint16_t*>(v.data + v.byte_offset);
}

// True for a bfloat16 pair, false for a binary16 pair, nothing for a mixed or
// non-half pair (those take the f32 path).
inline std::optional<bool> same_half_kind(const ep::TensorView& a, const ep::TensorView& b) {
  if (a.dtype == ir::DataType::BFloat16 && b.dtype == ir::DataType::BFloat16) return true;
  if (a.dtype == ir::DataType::Float16 && b.dtype == ir::DataType::Float16) return false;
  return std::nullopt;
}

}  // namespace dovra::ep_cpu
