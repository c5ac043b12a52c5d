// Buffers that earlier work handed back to an executor, and the tables a
// scoped run starts afresh.
#pragma once

#include "dovra-session/executor/state/executor.hpp"

namespace dovra::session {

// Puts every pending buffer back under its value, newest first. A value
// that already holds memory keeps it, and the pending buffer goes back to
// the provider; a provider failure stops the walk and leaves the rest
// pending.
SessionResult<void> return_pending_buffers(Executor& ex);

// Forgets the views the previous run made: each run's steps make their own
// (the decode memo restores the ones it skips), so a view left from an
// earlier run never stands for a value this run owns.
void reset_run_tables(Executor& ex);

}  // namespace dovra::session
