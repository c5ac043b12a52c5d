// Places the executor's graph on its one provider: checks the graph, asks
// the provider to admit every statically shaped node, and applies the
// provider's own graph passes.
#pragma once

#include <vector>

#include "dovra-session/executor.hpp"

namespace dovra::session {

// Leaves the placed graph in the executor and returns its topological order.
SessionResult<std::vector<ir::NodeId>> place_on_provider(Executor& ex);

// Runs the provider's passes; an empty list leaves the graph untouched.
SessionResult<void> apply_provider_graph_passes(ir::Graph& graph, const loader::WeightStore& weights,
                                                const ep::ExecutionProvider& provider);

// Re-infers types and shapes on a copy and installs it. A graph that no
// longer infers after a rewrite is an error of that rewrite: building on
// stale shapes would only fail later, inside a run, far from the cause.
SessionResult<void> refresh_inferred_shapes(ir::Graph& graph);

}  // namespace dovra::session
