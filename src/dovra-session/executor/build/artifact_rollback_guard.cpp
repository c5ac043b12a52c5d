#include "dovra-session/executor/build/artifact_rollback_guard.hpp"

#include <fmt/format.h>

#include <iostream>

namespace dovra::session {

ep::EpResult<void> teardown_executor_artifacts(const ep::ExecutionProvider& provider,
                                               const ep::ExecutorArtifactId& scope) {
  return provider.teardown_provider_artifacts(scope);
}

ep::EpResult<void> ArtifactRollbackGuard::arm(std::shared_ptr<ep::ExecutionProvider> provider,
                                              ep::ExecutorArtifactId scope) {
  // Cleared before the teardown, so a failed one is never tried again.
  if (std::exchange(armed_, false)) {
    if (auto torn = teardown_executor_artifacts(*provider_, scope_); !torn) return torn;
  }
  provider_ = std::move(provider);
  scope_ = scope;
  armed_ = true;
  return support::ok;
}

ArtifactRollbackGuard::~ArtifactRollbackGuard() {
  if (!std::exchange(armed_, false)) return;
  // Runs while a fault unwinds: report and go on, never raise again.
  try {
    if (auto torn = teardown_executor_artifacts(*provider_, scope_); !torn)
      std::cerr << fmt::format(
          "[dovra-session] panic-time provider-artifact rollback failed for executor {} generation {}: {}\n",
          scope_.executor, scope_.generation, torn.error().display());
  } catch (...) {
  }
}

}  // namespace dovra::session
