#include "dovra-session/value_shapes.hpp"

namespace dovra::session {

SessionResult<ResolvedShapes> resolve_value_shapes(const Executor& ex, const SymbolBindings& bindings) {
  ResolvedShapes out;
  for (const auto& [id, declared] : ex.declared_shapes) {
    if (ex.sequence_values.contains(id) || ex.undeclared_shapes.contains(id)) continue;
    auto dims = resolve_dims(declared, bindings);
    if (!dims) {
      const ir::Value* v = ex.graph.try_value(id);
      std::string op = v != nullptr && v->producer ? ex.graph.node(*v->producer).op_type : "<graph input>";
      return support::err(SessionError{SessionError::UnresolvedShape{value_label(ex.graph, id), std::move(op)}});
    }
    out.emplace(id, std::move(*dims));
  }
  return out;
}

ResolvedShapes resolve_value_shapes_lenient(const Executor& ex, const SymbolBindings& bindings) {
  ResolvedShapes out;
  for (const auto& [id, declared] : ex.declared_shapes)
    if (ex.undeclared_shapes.contains(id)) continue;
    else if (auto dims = resolve_dims(declared, bindings)) out.emplace(id, std::move(*dims));
  return out;
}

SessionResult<void> size_planned_buffers(Executor& ex, const ResolvedShapes& resolved,
                                         const std::unordered_set<ir::ValueId>& exclude) {
  for (ir::ValueId id : ex.planned_values) {
    if (ex.graph.initializers.contains(id) || exclude.contains(id) || ex.sequence_values.contains(id)) continue;
    auto dims = resolved.find(id);
    if (dims == resolved.end()) continue;  // keeps whatever buffer it had
    auto dtype = ex.declared_types.find(id);
    DOVRA_ASSERT(dtype != ex.declared_types.end(), "no entry found for key");
    DOVRA_TRY(ensure_value_buffer(ex.values, *ex.provider, id, dtype->second, dims->second));
  }
  return support::ok;
}

SessionResult<void> size_all_planned_buffers(Executor& ex, const ResolvedShapes& resolved) {
  return size_planned_buffers(ex, resolved, {});
}

}  // namespace dovra::session
