// The inference driver: walks a graph in topological order, runs each
// node's handler, enters subgraphs recursively, and writes element types,
// shapes and the symbol tables back into the graph.
#pragma once

#include <cstdint>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-shape-inference/control_flow.hpp"
#include "dovra-shape-inference/registry.hpp"
#include "dovra-shape-inference/value_tables.hpp"

namespace dovra::shape_inference {

struct ShapeInferenceReport {
  std::vector<ValueId> updated;     // written back, in no particular order
  std::vector<ValueId> unresolved;  // live values left without a tensor type, ascending
  ContainerMap container_types;
  uint64_t live_values = 0;
  uint64_t fresh_symbols = 0;
  SymbolMap symbol_map;  // this run's symbols -> the enclosing scope's
};

// Infers the whole graph (handlers non-strict). `strict_outputs` makes a
// disagreement between an inferred and a declared graph output an error;
// otherwise the declared static extents fill the inferred unknowns.
support::Result<ShapeInferenceReport, InferError> infer_graph_shapes(const ShapeInferenceRegistry& registry,
                                                                     ir::Graph& graph, const OpsetImports& opsets,
                                                                     bool strict_outputs = false);

// One graph level; calls itself for every subgraph.
support::Result<ShapeInferenceReport, InferError> infer_nodes_in_order(const ShapeInferenceRegistry& registry,
                                                                       ir::Graph& graph, const OpsetImports& opsets,
                                                                       const ScopeMap& enclosing,
                                                                       const ContainerMap& containers,
                                                                       bool strict_outputs = false);

// Runs one node's handler on the given input records; one record per node
// output (all empty when no handler is registered).
support::Result<std::vector<InferredValue>, InferError> infer_node(const ShapeInferenceRegistry& registry,
                                                                   const ir::Node& node, const OpsetImports& opsets,
                                                                   std::vector<InferredValue> inputs, bool strict,
                                                                   InferenceState& state);

// The node's own version when in 1..=1000, else the import of its domain
// (as stored), else 1.
uint64_t node_opset_version(const ir::Node& node, const OpsetImports& opsets);

// The first symbol id this level may create: above every symbol the graph
// or the given container types already use, and at least 2^31. 2^32 means
// none is left.
uint64_t symbol_floor(const ir::Graph& graph, const ContainerMap& containers);

}  // namespace dovra::shape_inference
