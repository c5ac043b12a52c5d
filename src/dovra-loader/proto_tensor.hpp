// Small readings of TensorProto fields that every loading step shares.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dovra-ir/data_type.hpp"

namespace dovra::loader {

// The element type of a model's type code; codes outside 1..=26 (0, the
// undefined type, included) have none.
inline std::optional<ir::DataType> model_element_type(int64_t code) {
  if (code < 1 || code > ir::kMaxDataTypeCode) return std::nullopt;
  return ir::data_type_from_code(code);
}

// A tensor's dims as extents: negative entries count as 0.
inline std::vector<uint64_t> clamped_dims(const std::vector<int64_t>& dims) {
  std::vector<uint64_t> out;
  out.reserve(dims.size());
  for (int64_t d : dims) out.push_back(d < 0 ? 0 : static_cast<uint64_t>(d));
  return out;
}

}  // namespace dovra::loader
