// Checks that let an executor build fail early with a clear message instead
// of failing in the middle of a run. Neither changes the graph.
#pragma once

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-session/session_error.hpp"

namespace dovra::session {

// Every If node, through all subgraphs: both branches and the node agree on
// the output count and, where both branches declare it, each output's type.
SessionResult<void> check_if_branches(const ir::Graph& graph);
SessionResult<void> check_if_branch_outputs(const ir::Graph& graph, const ir::Node& node);

// Off CUDA, every node whose input shapes are static must be accepted by the
// provider now; nodes with symbolic inputs are compiled per run instead.
SessionResult<void> check_static_compilability(const ir::Graph& graph,
                                               const ep::ExecutionProvider& provider);

}  // namespace dovra::session
