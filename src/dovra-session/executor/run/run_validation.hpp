// Device validation around an outermost run: a scope is opened with the
// provider before any buffer is touched and, once the steps are done, the
// provider's deferred work is settled and the scope's verdict consumed. A
// failed validation fails the run even when every kernel succeeded. Child
// runs (control-flow bodies) take no part.
#pragma once

#include <memory>
#include <optional>

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-session/executor/state/executor.hpp"

namespace dovra::session {

// An open validation scope that its run has not closed yet. Dropped while
// armed (the run ended early), it settles the provider and recovers the
// scope's verdict, reporting problems on standard error; it never fails.
class ValidationScopeGuard {
 public:
  ValidationScopeGuard(std::shared_ptr<ep::ExecutionProvider> provider, ep::U64Pair token)
      : provider_(std::move(provider)), token_(token) {}
  ~ValidationScopeGuard();
  ValidationScopeGuard(ValidationScopeGuard&& other) noexcept
      : provider_(std::move(other.provider_)), token_(other.token_), armed_(std::exchange(other.armed_, false)) {}
  ValidationScopeGuard& operator=(ValidationScopeGuard&&) = delete;

  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  const ep::U64Pair& token() const { return token_; }

 private:
  std::shared_ptr<ep::ExecutionProvider> provider_;
  ep::U64Pair token_;
  bool armed_ = true;
};

// Opens and seals the run's scope; its token waits in `validation_token`.
SessionResult<ValidationScopeGuard> open_run_validation(ExecutorIdentity& identity);

// Consumes the pending token: a provider refusal keeps it for a retry,
// non-zero failure flags fail the run. Without a token only a
// route-residency boundary is an error.
SessionResult<void> consume_validation_token(ExecutorIdentity& identity, ArtifactOutcomeKind kind);

// The close after the steps: when `skip_allowed` and the provider keeps
// validation deferred, the token stays for a later consume (or the drop);
// otherwise deferred work is settled and the token consumed.
SessionResult<void> finish_run_validation(ExecutorIdentity& identity, bool skip_allowed, ArtifactOutcomeKind kind);

}  // namespace dovra::session
