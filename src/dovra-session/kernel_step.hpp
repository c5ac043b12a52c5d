// Runs one plan step through its kernel: resolves output shapes, builds the
// input records, obtains the kernel for the current input shapes, decides
// each output's storage and calls the kernel.
#pragma once

#include <cstddef>

#include "dovra-session/executor.hpp"

namespace dovra::session {

SessionResult<void> execute_kernel_step(Executor& ex, size_t step_index, ResolvedShapes& resolved);

}  // namespace dovra::session
