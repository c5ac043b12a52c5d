#include "dovra-shape-inference/scope.hpp"

#include <algorithm>

#include "dovra-shape-inference/dim_import.hpp"

namespace dovra::shape_inference {
namespace {

Shape map_shape(const Shape& shape, InferenceState& state, SymbolMap& forward, SymbolMap& symbols) {
  Shape out;
  out.reserve(shape.size());
  for (const DimExpr& d : shape) out.push_back(map_dim(d, state, forward, symbols));
  return out;
}

InferredType map_type(const InferredType& t, InferenceState& state, SymbolMap& forward, SymbolMap& symbols) {
  if (const TensorType* x = t.as_tensor()) {
    TensorType r{x->dtype, std::nullopt};
    if (x->shape) r.shape = map_shape(*x->shape, state, forward, symbols);
    return InferredType::tensor(std::move(r));
  }
  if (auto* s = t.as_sequence()) return InferredType::sequence(map_type(*s->element, state, forward, symbols));
  if (auto* o = t.as_optional()) return InferredType::optional(map_type(*o->element, state, forward, symbols));
  const auto& m = *t.as_map();
  return InferredType::map(m.key, map_type(*m.value, state, forward, symbols));
}

bool is_free_value(const ir::Graph& g, const ir::Value& v) {
  return !v.producer && !v.is_graph_input && !g.initializers.contains(v.id);
}

}  // namespace

DimExpr map_dim(const DimExpr& e, InferenceState& state, SymbolMap& forward, SymbolMap& symbols) {
  if (auto c = e.as_constant()) return DimExpr::constant(*c);
  auto s = e.as_symbol();
  if (!s) return DimExpr::symbol(state.fresh_symbol_id());
  if (auto it = forward.find(*s); it != forward.end()) return DimExpr::symbol(it->second);
  const SymbolId f = state.fresh_symbol_id();
  symbols.emplace(f, *s);
  forward.emplace(*s, f);
  return DimExpr::symbol(f);
}

InferredValue map_inferred_value(const InferredValue& v, InferenceState& state, SymbolMap& forward,
                                 SymbolMap& symbols) {
  InferredValue r;
  if (v.tensor) {
    r.tensor = TensorType{v.tensor->dtype, std::nullopt};
    if (v.tensor->shape) r.tensor->shape = map_shape(*v.tensor->shape, state, forward, symbols);
  }
  if (v.value) {
    r.value = *v.value;
    r.value->values = map_shape(v.value->values, state, forward, symbols);
  }
  if (v.container) r.container = map_type(*v.container, state, forward, symbols);
  return r;
}

InheritedScope inherit_scope(const ir::Graph& g, const ScopeMap& enclosing, InferenceState& state) {
  InheritedScope out;
  if (enclosing.empty()) return out;
  std::unordered_set<std::string> own;
  const std::unordered_set<ValueId> inputs(g.inputs.begin(), g.inputs.end());
  value_names_into_set(g, inputs, own);
  auto entries = entries_not_named(enclosing, own);
  // Names in byte order fix which enclosing symbol gets which run symbol.
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out.scope.reserve(entries.size());
  SymbolMap forward;
  for (const auto* entry : entries)
    out.scope.emplace(entry->first, map_inferred_value(entry->second, state, forward, out.symbols));
  return out;
}

void seed_from_graph(const ir::Graph& g, TypeMap& types, KnownValueMap& values) {
  g.values.for_each([&](const ir::Value& v) {
    if (g.has_declared_dtype(v.id) && g.has_declared_shape(v.id))
      types.insert_or_assign(v.id, TensorType{v.dtype, exprs_from_dims(v.shape)});
  });
  for (const auto& [id, init] : g.initializers) {
    const ir::TensorData* t = init.inline_data();
    if (!t) continue;
    if (auto d = ShapeData::from_values(t->dtype, t->dims, t->data.span())) values.insert_or_assign(id, std::move(*d));
  }
}

void seed_free_values(const ir::Graph& g, const ScopeMap& scope, TypeMap& types, KnownValueMap& values,
                      ContainerMap& containers) {
  if (scope.empty()) return;
  g.values.for_each([&](const ir::Value& v) {
    if (!v.name || !is_free_value(g, v)) return;
    auto it = scope.find(*v.name);
    if (it == scope.end()) return;
    const InferredValue& e = it->second;
    if (e.tensor && e.tensor->shape) types.insert_or_assign(v.id, *e.tensor);
    if (e.value) values.insert_or_assign(v.id, *e.value);
    if (e.container) containers.insert_or_assign(v.id, *e.container);
  });
}

void capture_scope(const ir::Graph& g, const TypeMap& types, const KnownValueMap& values,
                   const ContainerMap& containers, std::span<const ValueId> ids, ScopeMap& scope,
                   InferenceState& state) {
  for (ValueId id : ids) {
    const ir::Value* v = g.try_value(id);
    if (!v || !v->name) continue;
    InferredValue entry;
    if (auto it = types.find(id); it != types.end())
      // Compound extents become this run's interned symbols, so a subgraph
      // sees one symbol for every occurrence of the same expression.
      entry.tensor = TensorType{it->second.dtype, reintern_dims(state, *it->second.shape)};
    if (auto it = values.find(id); it != values.end()) entry.value = it->second;
    if (auto it = containers.find(id); it != containers.end()) entry.container = it->second;
    scope.insert_or_assign(*v->name, std::move(entry));
  }
}

std::vector<ValueId> write_back_types(const TypeMap& types, ir::Graph& g, InferenceState& state) {
  std::vector<ValueId> written;
  written.reserve(types.size());
  for (const auto& [id, t] : types) {
    if (!g.try_value(id)) continue;
    ir::Value& v = g.value_mut(id);
    v.shape = dims_from_exprs(state, *t.shape);
    v.dtype = t.dtype;
    written.push_back(id);
  }
  return written;
}

}  // namespace dovra::shape_inference
