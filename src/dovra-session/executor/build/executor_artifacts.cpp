#include "dovra-session/executor/build/executor_artifacts.hpp"

#include <fmt/format.h>

#include "dovra-session/executor/build/executor_identity.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

SessionResult<uint64_t> draw_artifact_generation(std::atomic<uint64_t>& counter) {
  return draw_unique(counter,
                     "executor artifact generation space exhausted; refusing to wrap and create an ABA collision");
}

SessionResult<uint64_t> next_artifact_generation() {
  static std::atomic<uint64_t> counter{0};
  return draw_artifact_generation(counter);
}

SessionResult<ExecutorArtifacts> acquire_executor_artifacts(const ep::ExecutionProvider& provider,
                                                            uint64_t executor) {
  ep::ArtifactConfiguration config = DOVRA_TRY(provider.executor_artifact_configuration(executor));
  // Artifacts made for one device and run on another would read memory the
  // provider does not own; DeviceId equality also compares custom ids.
  const ir::DeviceId bound = provider.device();
  if (config.device != bound)
    return support::err(SessionError::kernel_failed(fmt::format(
        "{} returned executor artifact configuration for device {}, but the provider is bound to device {}; "
        "rebuild the provider with one authoritative device",
        provider.name(), support::debug_string(config.device), support::debug_string(bound))));
  uint64_t generation = DOVRA_TRY(next_artifact_generation());
  return ExecutorArtifacts{config, executor, generation};
}

}  // namespace dovra::session
