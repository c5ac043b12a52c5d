// How the rest of the system obtains a CPU provider.
#pragma once

#include <memory>

#include "dovra-ep-api/execution_provider.hpp"

namespace dovra::ep_cpu {

// The process-wide CPU provider, created and initialised on first use. An
// initialize failure is kept and returned to every caller.
ep::EpResult<std::shared_ptr<ep::ExecutionProvider>> shared_cpu_provider();

// A new, initialised provider on every call; a failure goes to the caller.
ep::EpResult<std::shared_ptr<ep::ExecutionProvider>> create_cpu_provider();

}  // namespace dovra::ep_cpu
