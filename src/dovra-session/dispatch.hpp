// Routes one plan step: control flow, sequence operators, or a kernel.
#pragma once

#include <cstddef>

#include "dovra-session/executor.hpp"

namespace dovra::session {

SessionResult<void> dispatch_step(Executor& ex, size_t step_index, ResolvedShapes& resolved);

}  // namespace dovra::session
