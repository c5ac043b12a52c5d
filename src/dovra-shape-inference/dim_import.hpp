// Crossing between graph dimensions (a static extent or one symbol) and
// symbolic expressions at graph and subgraph boundaries, the merge of two
// branches' shapes, a node's input records, and the small collectors the
// driver runs over its tables. Collectors visit ids in ascending order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-shape-inference/value_tables.hpp"

namespace dovra::shape_inference {

Shape exprs_from_dims(std::span<const ir::Dim> dims);
std::vector<ir::Dim> dims_from_exprs(InferenceState& state, std::span<const DimExpr> exprs);
// Constants and single symbols come back unchanged; every compound
// expression becomes the one symbol the state interns for it.
Shape reintern_dims(InferenceState& state, std::span<const DimExpr> exprs);
// Symbols outside `valid` and extents beyond the signed range become fresh
// symbols, in list order.
Shape import_graph_dims(InferenceState& state, const SymbolSet& valid, std::span<const ir::Dim> dims);
// Two branches' dimensions of equal rank: equal in-range extents stay, two
// symbols mapped to the same outer symbol become it, anything else fresh.
Shape merge_branch_dims(InferenceState& state, std::span<const ir::Dim> a, std::span<const ir::Dim> b,
                        const SymbolMap& a_map, const SymbolMap& b_map);
// Position by position: equal expressions stay, others become fresh
// symbols; the shorter list ends it.
Shape merge_equal_dims(InferenceState& state, std::span<const DimExpr> a, std::span<const DimExpr> b);

// One record per node input: nothing for an absent input, copies of the
// tables' entries otherwise.
std::vector<InferredValue> gather_input_records(std::span<const std::optional<ValueId>> inputs, const TypeMap& types,
                                                const KnownValueMap& values, const ContainerMap& containers);

// ---- collectors ---------------------------------------------------------------

// Live values in `ids` or keyed in `table`.
template <class Table>
std::vector<ValueId> live_values_where(const ir::Graph& g, const std::unordered_set<ValueId>& ids, const Table& table) {
  std::vector<ValueId> out;
  const auto& slots = g.values.slots();
  for (uint32_t i = 0; i < slots.size(); ++i)
    if (slots[i] && (ids.contains(ValueId(i)) || table.contains(ValueId(i)))) out.push_back(ValueId(i));
  return out;
}

// Live values without an entry in `table`.
template <class Table>
std::vector<ValueId> live_values_without_entry(const ir::Graph& g, const Table& table) {
  std::vector<ValueId> out;
  const auto& slots = g.values.slots();
  for (uint32_t i = 0; i < slots.size(); ++i)
    if (slots[i] && !table.contains(ValueId(i))) out.push_back(ValueId(i));
  return out;
}

// Entries of `scope` whose name is not in `names`.
std::vector<const ScopeMap::value_type*> entries_not_named(const ScopeMap& scope,
                                                           const std::unordered_set<std::string>& names);
// Names of the live values the graph owns: produced, listed in `ids`, or
// initializers. Unnamed values are skipped.
void value_names_into_set(const ir::Graph& g, const std::unordered_set<ValueId>& ids,
                          std::unordered_set<std::string>& names);
// A copy of each live listed value's current shape, declared or not.
void value_shapes_into_table(const ir::Graph& g, std::span<const ValueId> ids,
                             std::unordered_map<ValueId, std::vector<ir::Dim>>& table);

}  // namespace dovra::shape_inference
