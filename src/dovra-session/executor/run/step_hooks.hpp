// What the run loop does around each plan step: before it, start bringing
// in the lazily bound weights a step a few places ahead reads; after it,
// free the values this step read last (when early release is on).
#pragma once

#include <cstddef>

#include "dovra-session/executor/state/executor.hpp"
#include "dovra-session/executor/state/run_bindings.hpp"

namespace dovra::session {

// Asks the provider to prefetch the lazy weights of step
// `step + prefetch_lookahead` that this step does not read itself. A
// provider error ends the run.
SessionResult<void> prefetch_step_weights(Executor& ex, size_t step);

// Frees the buffers of the values whose last reader is `step`, except those
// the caller binds, views and their sources, and values something other
// than this run still holds. Never fails: a buffer the provider refuses to
// take back is dropped from the tables all the same.
void release_step_values(Executor& ex, size_t step, const RunBindings& bindings);

}  // namespace dovra::session
