#include "dovra-session/executor/run/run_validation.hpp"

#include <fmt/format.h>

#include <iostream>

#include "dovra-support/panic.hpp"

namespace dovra::session {

namespace {

const ep::ValidationRegistration& registration_of(const ExecutorIdentity& identity) {
  DOVRA_ASSERT(identity.validation_registration.has_value(), "executor validation registration exists until Drop");
  return *identity.validation_registration;
}

}  // namespace

ValidationScopeGuard::~ValidationScopeGuard() {
  if (!armed_ || !provider_) return;
  armed_ = false;
  // Runs while a run unwinds: report and go on.
  try {
    std::string name(provider_->name());
    auto flags = [&]() -> ep::EpResult<uint32_t> {
      DOVRA_TRY(provider_->synchronize());
      return provider_->recover_deferred_validation(token_.first, token_.second);
    }();
    if (!flags)
      std::cerr << fmt::format("[dovra-session] could not recover deferred device validation while unwinding provider={}: {}\n",
                               name, flags.error().display());
    else if (*flags != 0)
      std::cerr << fmt::format("[dovra-session] recovered device validation failure while unwinding: provider={} flags=0x{:x}\n",
                               name, *flags);
  } catch (...) {
  }
}

SessionResult<ValidationScopeGuard> open_run_validation(ExecutorIdentity& identity) {
  const ep::ValidationRegistration& registration = registration_of(identity);
  ep::U64Pair token = DOVRA_TRY(identity.provider->begin_executor_validation(registration, {}));
  ValidationScopeGuard guard(identity.provider, token);
  ep::ValidationState state{{token.first, token.second}};
  if (auto sealed = identity.provider->finish_validation(state); !sealed)
    return support::err(SessionError::Ep{std::move(sealed).error()});  // the guard recovers the scope
  identity.validation_token = token;
  return SessionResult<ValidationScopeGuard>(std::move(guard));
}

SessionResult<void> consume_validation_token(ExecutorIdentity& identity, ArtifactOutcomeKind kind) {
  const ep::ExecutionProvider& provider = *identity.provider;
  std::optional<ep::U64Pair> token = std::exchange(identity.validation_token, std::nullopt);
  if (!token) {
    if (kind != ArtifactOutcomeKind::Required) return support::ok;
    return support::err(SessionError::kernel_failed(
        fmt::format("{}: route-residency boundary for executor {} is missing its owner-scoped "
                    "device-validation receipt",
                    provider.name(), identity.id)));
  }
  auto flags = provider.consume_deferred_validation(registration_of(identity), token->first, token->second);
  if (!flags) {
    identity.validation_token = token;  // a later consume, or the drop, retries it
    return support::err(SessionError::Ep{std::move(flags).error()});
  }
  if (*flags != 0)
    return support::err(
        SessionError::kernel_failed(fmt::format("{}: device validation failed (flags=0x{:x})", provider.name(), *flags)));
  return support::ok;
}

SessionResult<void> finish_run_validation(ExecutorIdentity& identity, bool skip_allowed, ArtifactOutcomeKind kind) {
  if (skip_allowed && identity.provider->run_completes_without_sync(identity.artifacts)) return support::ok;
  if (auto synced = identity.provider->synchronize(); !synced) return support::err(SessionError::Ep{std::move(synced).error()});
  return consume_validation_token(identity, kind);
}

}  // namespace dovra::session
