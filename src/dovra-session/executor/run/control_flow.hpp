// The If, Loop and Scan drivers: each checks its node against its bodies,
// runs the body on a child executor as often as the operator says, and
// stores the results as the node's outputs.
#pragma once

#include <cstddef>

#include "dovra-session/executor/state/executor.hpp"
#include "dovra-session/executor/state/run_bindings.hpp"

namespace dovra::session {

SessionResult<void> execute_if(Executor& ex, size_t step_index, ResolvedShapes& resolved, const RunBindings& bindings);
SessionResult<void> execute_loop(Executor& ex, size_t step_index, ResolvedShapes& resolved,
                                 const RunBindings& bindings);
SessionResult<void> execute_scan(Executor& ex, size_t step_index, ResolvedShapes& resolved,
                                 const RunBindings& bindings);

// Whether the If node's memo lets this execution be skipped: the branch
// is the one last taken and every output still holds, untouched, the
// buffer that run stored.
bool if_memo_holds(const Executor& ex, ir::NodeId node, bool then_branch, const ResolvedShapes& resolved);

}  // namespace dovra::session
