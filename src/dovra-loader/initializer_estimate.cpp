#include "dovra-loader/initializer_estimate.hpp"
#include "dovra-loader/proto_tensor.hpp"

#include <optional>
#include <vector>

#include "dovra-ir/data_type.hpp"
#include "dovra-loader/external_data.hpp"

namespace dovra::loader {
namespace {

std::optional<uint64_t> computed_size(const onnx_std::TensorProto& t) {
  auto dtype = model_element_type(t.data_type);
  if (!dtype) return std::nullopt;
  return ir::checked_storage_bytes(*dtype, clamped_dims(t.dims));
}

// An estimate, not a load: the first "length" entry decides, and one that is
// not a number falls back to the size the dims give.
uint64_t external_size(const onnx_std::TensorProto& t) {
  for (const auto& entry : t.external_data) {
    if (entry.key != "length") continue;
    if (auto stated = parse_unsigned_decimal(entry.value)) return *stated;
    break;
  }
  return computed_size(t).value_or(0);
}

uint64_t inline_size(const onnx_std::TensorProto& t) {
  if (!t.raw_data.empty()) return t.raw_data.size();
  return computed_size(t).value_or(0);
}

void add_saturating(uint64_t& total, uint64_t n) {
  if (__builtin_add_overflow(total, n, &total)) total = UINT64_MAX;
}

}  // namespace

InitializerByteEstimate estimate_initializer_bytes(const onnx_std::ModelProto& model) {
  InitializerByteEstimate estimate;
  if (!model.graph) return estimate;
  for (const auto& t : model.graph->initializer) {
    if (t.data_location == onnx_std::TensorProto::EXTERNAL)
      add_saturating(estimate.external_bytes, external_size(t));
    else
      add_saturating(estimate.inline_bytes, inline_size(t));
  }
  return estimate;
}

}  // namespace dovra::loader
