// Node-level checks of a built graph: what the runtime cannot run correctly
// is refused before shape inference and execution see it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "dovra-ir/graph.hpp"
#include "dovra-loader/load_error.hpp"
#include "dovra-support/result.hpp"

namespace dovra::loader {

using OpsetImports = std::map<std::string, uint64_t>;

// Every node of the graph and its subgraphs must use an imported domain.
support::Result<void, LoadError> check_node_domains_imported(const ir::Graph& graph,
                                                             const OpsetImports& imports);
// Only If, Loop and Scan of the default domain may carry graph attributes.
support::Result<void, LoadError> check_control_flow_subgraphs(const ir::Graph& graph);
// Einsum nodes must have an equation the planner accepts.
support::Result<void, LoadError> check_einsum_nodes(const ir::Graph& graph, const OpsetImports& imports);
// Every value a main-graph node reads has a producer, is an input or an initializer.
support::Result<void, LoadError> check_tensor_refs_sourced(const ir::Graph& graph);
// No initializer of the main graph is also a node output.
support::Result<void, LoadError> check_initializers_unproduced(const ir::Graph& graph);

// All of the above, in that order, stopping at the first failure.
support::Result<void, LoadError> validate_loaded_model(const ir::Graph& graph);

}  // namespace dovra::loader
