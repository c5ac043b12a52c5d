// Keeps provider artifacts from outliving an executor build that never
// finished: while armed, dropping the guard (a fault unwinding through the
// build) tears down what the provider made for the executor's scope.
#pragma once

#include <memory>

#include "dovra-ep-api/execution_provider.hpp"

namespace dovra::session {

// Asks the provider to drop every artifact it holds for `scope`.
ep::EpResult<void> teardown_executor_artifacts(const ep::ExecutionProvider& provider,
                                               const ep::ExecutorArtifactId& scope);

class ArtifactRollbackGuard {
 public:
  ArtifactRollbackGuard() = default;
  ~ArtifactRollbackGuard();
  ArtifactRollbackGuard(const ArtifactRollbackGuard&) = delete;
  ArtifactRollbackGuard& operator=(const ArtifactRollbackGuard&) = delete;

  // Covers `scope` from now on. A guard that still covered another scope
  // tears that one down first; when that fails the guard stays disarmed
  // with its old scope, `provider` is let go and the error is returned.
  ep::EpResult<void> arm(std::shared_ptr<ep::ExecutionProvider> provider, ep::ExecutorArtifactId scope);
  // Stops covering; true when the guard was armed.
  bool disarm() { return std::exchange(armed_, false); }
  bool armed() const { return armed_; }

 private:
  std::shared_ptr<ep::ExecutionProvider> provider_;
  ep::ExecutorArtifactId scope_;
  bool armed_ = false;
};

}  // namespace dovra::session
