#include "dovra-session/executor/run/run_signatures.hpp"

#include <cstring>

#include "dovra-session/executor/plan/node_facts.hpp"

namespace dovra::session {

std::vector<ValueSignatureEntry> value_signature(const ExecutorPlan& plan, const RunBindings& bindings) {
  std::vector<ValueSignatureEntry> out;
  out.reserve(bindings.inputs.size() + bindings.outputs.size());
  auto walk = [&](const std::unordered_map<ir::ValueId, ExternalBinding>& table, bool is_input) {
    for (const auto& [v, _] : table) {
      ir::DataType dtype = covered(plan.declared_types, v);
      out.push_back({covered(plan.declared_shapes, v), v, is_input, dtype});
    }
  };
  walk(bindings.inputs, true);
  walk(bindings.outputs, false);
  return out;
}

std::vector<BindingSignatureEntry> binding_signature(const RunBindings& bindings) {
  std::vector<BindingSignatureEntry> out;
  out.reserve(bindings.inputs.size() + bindings.outputs.size());
  auto walk = [&](const std::unordered_map<ir::ValueId, ExternalBinding>& table, bool is_input) {
    for (const auto& [v, b] : table)
      out.push_back({b.dims, {reinterpret_cast<uintptr_t>(b.data), b.capacity}, v, is_input, b.dtype});
  };
  walk(bindings.inputs, true);
  walk(bindings.outputs, false);
  return out;
}

std::optional<std::vector<double>> read_host_float_values(const Executor& ex, ir::ValueId value,
                                                          std::span<const uint64_t> dims, ir::DataType dtype) {
  if (dtype != ir::DataType::Float32) return std::nullopt;
  auto bytes = materialize_value(ex.buffers.values, *ex.identity.provider, ex.plan.graph, value, dims, dtype);
  if (!bytes || bytes->size() % 4 != 0) return std::nullopt;
  std::vector<double> out(bytes->size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    float f;
    std::memcpy(&f, bytes->data() + i * 4, 4);
    out[i] = f;
  }
  return out;
}

}  // namespace dovra::session
