// The up-front screens of ScatterND and TensorScatter: element types only,
// checked when the caller knows at least one; everything else is the
// kernel's to refuse when it runs.
#include <fmt/format.h>

#include <algorithm>

#include "dovra-ep-cpu/kernels/indexing/indexing.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;

bool in_scatter_set(DataType t) {
  static constexpr DataType kSet[] = {
      DataType::Float32, DataType::Uint8,  DataType::Int8,    DataType::Uint16,
      DataType::Int16,   DataType::Int32,  DataType::Int64,   DataType::Float16,
      DataType::Float64, DataType::Uint32, DataType::Uint64,  DataType::BFloat16};
  return std::find(std::begin(kSet), std::end(kSet), t) != std::end(kSet);
}

std::string_view name(DataType t) { return ir::data_type_name(t); }

}  // namespace

std::optional<std::string> admit_scatter_nd(const AdmissionInput& in) {
  std::span<const DataType> t = in.types;
  if (t.empty()) return std::nullopt;
  if (t.size() != 3) return fmt::format("ScatterND requires 3 inputs, got {}", t.size());
  if (!in_scatter_set(t[0]))
    return fmt::format("ScatterND: data dtype {} is not implemented by the CPU kernel", name(t[0]));
  if (t[1] != DataType::Int64)
    return fmt::format("ScatterND: indices must have Int64 dtype, got {}", name(t[1]));
  if (t[2] != t[0])
    return fmt::format("ScatterND: updates dtype {} must match data dtype {}", name(t[2]),
                       name(t[0]));
  return std::nullopt;
}

std::optional<std::string> admit_tensor_scatter(const AdmissionInput& in) {
  std::span<const DataType> t = in.types;
  // Only a node written in the empty domain is screened, not "ai.onnx".
  if (t.empty() || !in.node.domain.empty()) return std::nullopt;
  if (t.size() != 2 && t.size() != 3)
    return fmt::format("TensorScatter requires 2 or 3 inputs, got {}", t.size());
  if (!in_scatter_set(t[0]))
    return fmt::format("TensorScatter: cache dtype {} is not implemented by the CPU kernel",
                       name(t[0]));
  if (t[1] != t[0])
    return fmt::format("TensorScatter: update dtype {} must match past_cache dtype {}",
                       name(t[1]), name(t[0]));
  if (t.size() == 3 && t[2] != DataType::Int64)
    return fmt::format("TensorScatter: write_indices must have Int64 dtype, got {}", name(t[2]));
  return std::nullopt;
}

}  // namespace dovra::ep_cpu
