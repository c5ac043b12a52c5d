// The eight ONNX sequence operators inside a run. They have no kernel: they
// read and write the executor's sequence table and tensor values directly.
#pragma once

#include <cstddef>

#include "dovra-session/executor/state/executor.hpp"
#include "dovra-session/executor/state/run_bindings.hpp"

namespace dovra::session {

SessionResult<void> run_sequence_op(Executor& ex, size_t step_index, ResolvedShapes& resolved,
                                    const RunBindings& bindings);

}  // namespace dovra::session
