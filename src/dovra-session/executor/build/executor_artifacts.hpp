// The provider-side configuration an executor is bound to, checked against
// the provider's device and stamped with a process-unique generation.
#pragma once

#include <atomic>
#include <cstdint>

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-session/session_error.hpp"

namespace dovra::session {

struct ExecutorArtifacts {
  ep::ArtifactConfiguration config;
  uint64_t executor = 0;
  // Never reused in a process, so an artifact of a dropped executor cannot
  // pass for one of a new executor that drew the same id.
  uint64_t generation = 0;
};

// The provider's configuration for `executor`, refused when it names
// another device than the one the provider is bound to.
SessionResult<ExecutorArtifacts> acquire_executor_artifacts(const ep::ExecutionProvider& provider,
                                                            uint64_t executor);

// The next generation of the process-wide counter, whose first is 0.
SessionResult<uint64_t> next_artifact_generation();
// The same rule over any counter (tests start one near the top).
SessionResult<uint64_t> draw_artifact_generation(std::atomic<uint64_t>& counter);

}  // namespace dovra::session
