#include "dovra-session/executor/plan/value_shapes.hpp"

namespace dovra::session {

SessionResult<ResolvedShapes> resolve_value_shapes(const ExecutorPlan& plan, const SymbolBindings& bindings) {
  ResolvedShapes out;
  for (const auto& [id, declared] : plan.declared_shapes) {
    if (plan.sequence_values.contains(id) || plan.undeclared_shapes.contains(id)) continue;
    auto dims = resolve_dims(declared, bindings);
    if (!dims) {
      const ir::Value* v = plan.graph.try_value(id);
      std::string op = v != nullptr && v->producer ? plan.graph.node(*v->producer).op_type : "<graph input>";
      return support::err(SessionError{SessionError::UnresolvedShape{value_label(plan.graph, id), std::move(op)}});
    }
    out.emplace(id, std::move(*dims));
  }
  return out;
}

ResolvedShapes resolve_value_shapes_lenient(const ExecutorPlan& plan, const SymbolBindings& bindings) {
  ResolvedShapes out;
  for (const auto& [id, declared] : plan.declared_shapes)
    if (plan.undeclared_shapes.contains(id)) continue;
    else if (auto dims = resolve_dims(declared, bindings)) out.emplace(id, std::move(*dims));
  return out;
}

void re_resolve_value(ResolvedShapes& shapes, ir::ValueId value, std::span<const ir::Dim> declared,
                      const SymbolBindings& bindings) {
  auto it = shapes.find(value);
  if (it == shapes.end()) {
    if (auto dims = resolve_dims(declared, bindings)) shapes.emplace(value, std::move(*dims));
    return;
  }
  std::vector<uint64_t>& dims = it->second;
  dims.resize(declared.size());
  for (size_t a = 0; a < declared.size(); ++a) {
    if (std::optional<uint64_t> fixed = declared[a].static_extent()) {
      dims[a] = *fixed;
      continue;
    }
    auto bound = bindings.find(*declared[a].symbol());
    if (bound == bindings.end()) {
      shapes.erase(it);
      return;
    }
    dims[a] = bound->second;
  }
}

ResolvedShapes resolve_value_shapes_reusing(const ExecutorPlan& plan, const SymbolBindings& bindings,
                                            ResolvedShapes previous) {
  // Entries the last run's steps added for undeclared values go: the map
  // must be the one a fresh resolution gives.
  erase_if(previous, [&](const auto& entry) { return !plan.declared_shapes.contains(entry.first); });
  for (const auto& [id, declared] : plan.declared_shapes) {
    if (plan.undeclared_shapes.contains(id)) previous.erase(id);
    else re_resolve_value(previous, id, declared, bindings);
  }
  return previous;
}

SessionResult<void> size_planned_buffers(const ExecutorPlan& plan, ExecutorBuffers& buffers,
                                         const ep::ExecutionProvider& provider, const ResolvedShapes& resolved,
                                         bool skip_graph_inputs, const ResolvedShapes* unchanged) {
  for (const ExecutorPlan::SizedValue& sized : plan.sized_values) {
    const ir::ValueId id = sized.value;
    if (skip_graph_inputs && sized.graph_input) continue;
    if (unchanged != nullptr && unchanged->contains(id)) continue;
    const std::vector<uint64_t>* dims = resolved.get(id);
    if (dims == nullptr) continue;  // keeps whatever buffer it had
    const ir::DataType* dtype = plan.declared_types.get(id);
    DOVRA_ASSERT(dtype != nullptr, "no entry found for key");
    DOVRA_TRY(ensure_value_buffer(buffers.values, provider, id, *dtype, *dims));
  }
  return support::ok;
}

}  // namespace dovra::session
