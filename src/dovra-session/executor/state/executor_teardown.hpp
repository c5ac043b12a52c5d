// What dropping an executor does before its fields are released: the
// provider's deferred work is settled, a pending validation is consumed,
// the device-graph owner is retired, provider artifacts are torn down and
// every buffer and workspace goes back, in that order.
//
// Nothing here fails. Each refused provider request becomes one
// "[dovra-session]" line on standard error; once the device's state is in
// doubt (deferred work not settled, validation not consumed, a graph owner
// not retired) memory is no longer handed back through the provider, whose
// device might still be using it, but dropped by its own releaser.
#pragma once

#include <ostream>

#include "dovra-session/executor/state/executor.hpp"

namespace dovra::session {

// Runs once per executor from its destructor; `warnings` is standard error
// there. Leaves the value-buffer table empty.
void teardown_executor(Executor& ex, std::ostream& warnings);

}  // namespace dovra::session
