// Routes one plan step: control flow, sequence operators, or a kernel.
#pragma once

#include <cstddef>

#include "dovra-session/executor/state/executor.hpp"
#include "dovra-session/executor/state/run_bindings.hpp"

namespace dovra::session {

SessionResult<void> dispatch_step(Executor& ex, size_t step_index, ResolvedShapes& resolved,
                                  const RunBindings& bindings = no_run_bindings());

}  // namespace dovra::session
