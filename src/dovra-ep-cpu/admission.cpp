#include "dovra-ep-cpu/admission.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>


namespace dovra::ep_cpu {
namespace {

using ir::DataType;
constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

uint64_t admission_saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kSaturated : r;
}

// Bytes of `count` elements; packed types round up per tensor.
uint64_t tensor_bytes(DataType t, uint64_t count) {
  switch (t) {
    case DataType::Float32: case DataType::Int32: case DataType::Uint32: return admission_saturating_mul(count, 4);
    case DataType::Uint16: case DataType::Int16: case DataType::Float16: case DataType::BFloat16:
      return admission_saturating_mul(count, 2);
    case DataType::Int64: case DataType::Float64: case DataType::Uint64: case DataType::Complex64:
      return admission_saturating_mul(count, 8);
    case DataType::Complex128: return admission_saturating_mul(count, 16);
    case DataType::String: return 0;
    case DataType::Uint4: case DataType::Int4: case DataType::Float4E2M1: return count / 2 + count % 2;
    case DataType::Uint2: case DataType::Int2: return count / 4 + (count % 4 != 0);
    case DataType::Undefined: return kSaturated;
    default: return count;
  }
}

std::optional<std::string> registry_refusal(const KernelRegistry& registry,
                                            const AdmissionInput& in) {
  const ir::Node& node = in.node;
  if (registry.supports(node.op_type, node.domain, in.opset)) return std::nullopt;
  std::string_view domain = display_domain(node.domain);
  if (auto first = registry.first_since_version(node.op_type, node.domain))
    return fmt::format(
        "no handler for {}::{} at opset {} — this EP registers {} since opset {} (or: add a "
        "claim+handler)",
        domain, node.op_type, in.opset, node.op_type, *first);
  return fmt::format("no handler for {}::{} at opset {} — add a claim+handler", domain,
                     node.op_type, in.opset);
}

// The row with the greatest since-version not above the node's opset, as
// the registry chooses it.
const FamilyRow* serving_row(std::span<const FamilyRow> rows, const AdmissionInput& in) {
  std::string_view domain = normalize_domain(in.node.domain);
  const FamilyRow* best = nullptr;
  for (const FamilyRow& row : rows) {
    if (row.op_type != in.node.op_type || row.domain != domain || row.since_version > in.opset)
      continue;
    if (best == nullptr || row.since_version > best->since_version) best = &row;
  }
  return best;
}

}  // namespace

std::string_view display_domain(std::string_view domain) {
  return domain.empty() ? std::string_view("ai.onnx") : domain;
}

uint64_t estimate_input_bytes(std::span<const std::vector<ir::Dim>> shapes,
                              std::span<const DataType> types) {
  uint64_t total = 0;
  size_t n = std::min(shapes.size(), types.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t count = 1;  // symbolic dimensions count as 1
    for (const ir::Dim& d : shapes[i])
      if (auto e = d.static_extent()) count = admission_saturating_mul(count, *e);
    total = saturating_add(total, tensor_bytes(types[i], count));
  }
  return total;
}

ep::CompileOutcome admit_node(const KernelRegistry& registry, std::span<const FamilyRow> rows,
                              const AdmissionInput& input) {
  if (auto refusal = registry_refusal(registry, input)) return support::err(std::move(*refusal));
  if (const FamilyRow* row = serving_row(rows, input); row != nullptr && row->check != nullptr)
    if (auto refusal = row->check(input)) return support::err(std::move(*refusal));
  ep::KernelClaim claim;
  claim.outputs.resize(input.node.outputs.size());
  claim.estimated_input_bytes = estimate_input_bytes(input.shapes, input.types);
  return claim;
}

}  // namespace dovra::ep_cpu
