// The process-wide CPU provider on which the session makes host tensors.
#pragma once

#include <memory>

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-session/session_error.hpp"

namespace dovra::session {

// Shared by every session; created and initialised once. A failed
// initialisation is returned to every caller instead of handing out a
// provider that was never set up.
SessionResult<std::shared_ptr<ep::ExecutionProvider>> global_cpu_provider();

}  // namespace dovra::session
