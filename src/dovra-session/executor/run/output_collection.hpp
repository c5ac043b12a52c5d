// Turning a run's output slots (one per graph output, in order) into what
// each caller receives. A suppressed slot is an output the run delivered
// through an output binding. The first offending slot ends the walk; on an
// error nothing of the run's outputs reaches the caller.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "dovra-session/runtime_value.hpp"
#include "dovra-session/session_error.hpp"

namespace dovra::session {

// Every subgraph output as a tensor: sequences and suppressed outputs are
// errors naming the subgraph.
SessionResult<std::vector<Tensor>> collect_control_flow_outputs(std::vector<RuntimeValue> slots,
                                                                std::string_view subgraph);
// Every output as a tensor or a sequence; a suppressed output is an error.
SessionResult<std::vector<RuntimeValue>> collect_graph_outputs(std::vector<RuntimeValue> slots);
// The unbound outputs as tensors, a gap for each bound one; sequences are
// errors.
SessionResult<std::vector<std::optional<Tensor>>> collect_unbound_outputs(std::vector<RuntimeValue> slots);

}  // namespace dovra::session
