// The order in which a run executes a graph's nodes.
#pragma once

#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-session/session_error.hpp"

namespace dovra::session {

// The graph's topological order (smallest ready node id first) in which a
// control-flow node also waits for the producers of the outer values its
// bodies read by name, nested bodies included: a body never reads a value
// before this run has written it. A cycle is the graph's own error.
SessionResult<std::vector<ir::NodeId>> plan_order(const ir::Graph& graph);

}  // namespace dovra::session
