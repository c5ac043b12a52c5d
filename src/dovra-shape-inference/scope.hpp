// Filling a run's tables before its node walk, handing enclosing values down
// to subgraphs by name, and writing results back into the graph afterwards.
// None of these fail; running out of symbol ids here is an internal fault.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-shape-inference/value_tables.hpp"

namespace dovra::shape_inference {

struct InheritedScope {
  ScopeMap scope;
  SymbolMap symbols;  // run symbol -> enclosing symbol
};

// Carries the enclosing entries this graph does not define itself into the
// run's symbols, in ascending name order: an enclosing symbol standing alone
// gets one run symbol wherever it occurs, anything compound a fresh one.
InheritedScope inherit_scope(const ir::Graph& g, const ScopeMap& enclosing, InferenceState& state);
// Declared types of fully declared values; known contents of initializers.
void seed_from_graph(const ir::Graph& g, TypeMap& types, KnownValueMap& values);
// Values the graph takes from the enclosing scope by name.
void seed_free_values(const ir::Graph& g, const ScopeMap& scope, TypeMap& types, KnownValueMap& values,
                      ContainerMap& containers);
// Adds (or replaces) one scope entry per listed live, named value.
void capture_scope(const ir::Graph& g, const TypeMap& types, const KnownValueMap& values,
                   const ContainerMap& containers, std::span<const ValueId> ids, ScopeMap& scope,
                   InferenceState& state);
// The same for the values the walk has inferred since the last capture.
inline void capture_inferred_scope(const ir::Graph& g, const TypeMap& types, const KnownValueMap& values,
                                   const ContainerMap& containers, std::span<const ValueId> ids, ScopeMap& scope,
                                   InferenceState& state) {
  capture_scope(g, types, values, containers, ids, scope, state);
}
// Lowers every inferred shape into the graph; returns the ids written.
std::vector<ValueId> write_back_types(const TypeMap& types, ir::Graph& g, InferenceState& state);

// Scope entries in the run's symbols; `forward` maps enclosing -> run.
DimExpr map_dim(const DimExpr& e, InferenceState& state, SymbolMap& forward, SymbolMap& symbols);
InferredValue map_inferred_value(const InferredValue& v, InferenceState& state, SymbolMap& forward,
                                 SymbolMap& symbols);

}  // namespace dovra::shape_inference
