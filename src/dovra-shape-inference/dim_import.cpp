#include "dovra-shape-inference/dim_import.hpp"

#include <limits>

namespace dovra::shape_inference {
namespace {

constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

std::optional<SymbolId> mapped(const SymbolMap& map, SymbolId s) {
  auto it = map.find(s);
  return it == map.end() ? std::nullopt : std::optional(it->second);
}

}  // namespace

Shape exprs_from_dims(std::span<const ir::Dim> dims) {
  Shape out;
  out.reserve(dims.size());
  for (const ir::Dim& d : dims) out.push_back(DimExpr::from_dim(d));
  return out;
}

std::vector<ir::Dim> dims_from_exprs(InferenceState& state, std::span<const DimExpr> exprs) {
  std::vector<ir::Dim> out;
  out.reserve(exprs.size());
  for (const DimExpr& e : exprs) out.push_back(state.lower_dim(e));
  return out;
}

Shape reintern_dims(InferenceState& state, std::span<const DimExpr> exprs) {
  Shape out;
  out.reserve(exprs.size());
  for (const DimExpr& e : exprs) out.push_back(DimExpr::from_dim(state.lower_dim(e)));
  return out;
}

Shape import_graph_dims(InferenceState& state, const SymbolSet& valid, std::span<const ir::Dim> dims) {
  Shape out;
  out.reserve(dims.size());
  for (const ir::Dim& d : dims) {
    if (auto n = d.static_extent())
      out.push_back(*n <= kMaxSigned ? DimExpr::constant(static_cast<int64_t>(*n)) : state.fresh_symbol());
    else if (valid.contains(*d.symbol()))
      out.push_back(DimExpr::symbol(*d.symbol()));
    else
      out.push_back(state.fresh_symbol());
  }
  return out;
}

Shape merge_branch_dims(InferenceState& state, std::span<const ir::Dim> a, std::span<const ir::Dim> b,
                        const SymbolMap& a_map, const SymbolMap& b_map) {
  Shape out;
  const size_t n = std::min(a.size(), b.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto na = a[i].static_extent();
    auto nb = b[i].static_extent();
    if (na && nb && *na == *nb && *na <= kMaxSigned) {
      out.push_back(DimExpr::constant(static_cast<int64_t>(*na)));
      continue;
    }
    if (a[i].is_symbolic() && b[i].is_symbolic()) {
      auto ua = mapped(a_map, *a[i].symbol());
      auto ub = mapped(b_map, *b[i].symbol());
      if (ua && ub && *ua == *ub) {
        out.push_back(DimExpr::symbol(*ua));
        continue;
      }
    }
    out.push_back(state.fresh_symbol());
  }
  return out;
}

Shape merge_equal_dims(InferenceState& state, std::span<const DimExpr> a, std::span<const DimExpr> b) {
  Shape out;
  const size_t n = std::min(a.size(), b.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(a[i] == b[i] ? a[i] : state.fresh_symbol());
  return out;
}

std::vector<InferredValue> gather_input_records(std::span<const std::optional<ValueId>> inputs, const TypeMap& types,
                                                const KnownValueMap& values, const ContainerMap& containers) {
  std::vector<InferredValue> out(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i]) continue;
    const ValueId v = *inputs[i];
    if (auto it = types.find(v); it != types.end()) out[i].tensor = it->second;
    if (auto it = values.find(v); it != values.end()) out[i].value = it->second;
    if (auto it = containers.find(v); it != containers.end()) out[i].container = it->second;
  }
  return out;
}

std::vector<const ScopeMap::value_type*> entries_not_named(const ScopeMap& scope,
                                                           const std::unordered_set<std::string>& names) {
  std::vector<const ScopeMap::value_type*> out;
  for (const auto& entry : scope)
    if (!names.contains(entry.first)) out.push_back(&entry);
  return out;
}

void value_names_into_set(const ir::Graph& g, const std::unordered_set<ValueId>& ids,
                          std::unordered_set<std::string>& names) {
  g.values.for_each([&](const ir::Value& v) {
    if (!v.name) return;
    if (v.producer || ids.contains(v.id) || g.initializers.contains(v.id)) names.insert(*v.name);
  });
}

void value_shapes_into_table(const ir::Graph& g, std::span<const ValueId> ids,
                             std::unordered_map<ValueId, std::vector<ir::Dim>>& table) {
  for (ValueId id : ids)
    if (const ir::Value* v = g.try_value(id)) table.insert_or_assign(id, v->shape);
}

}  // namespace dovra::shape_inference
