#include "dovra-session/executor/state/provider_artifacts.hpp"

#include <fmt/format.h>

#include "dovra-support/overloaded.hpp"
#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {
namespace {

const char* policy_name(ep::RouteResidencyPolicy policy) {
  return policy == ep::RouteResidencyPolicy::Enabled ? "Enabled" : "Disabled";
}

ArtifactOutcome failed(std::string message) { return {ArtifactOutcome::Failed{std::move(message)}}; }

ArtifactOutcome judge_report(const ep::ProviderArtifactReport& report, const ep::ExecutionProvider& provider,
                             const ep::PrivateSessionScope& scope) {
  using State = ep::ProviderArtifactState;
  bool disabled = std::holds_alternative<State::Disabled>(report.state.v);
  bool enabled_policy = scope.route_residency == ep::RouteResidencyPolicy::Enabled;
  if (disabled != !enabled_policy)
    return failed(fmt::format("provider artifact state {} is incompatible with immutable route-residency policy {}",
                              support::debug_string(report.state), policy_name(scope.route_residency)));
  return std::visit(
      support::overloaded{
          [](const State::Disabled&) { return ArtifactOutcome{ArtifactOutcome::NotRequired{}}; },
          [](const State::Declined&) { return ArtifactOutcome{ArtifactOutcome::Declined{}}; },
          [&](const State::Required&) {
            auto requirement = provider.provider_artifact_requirement(scope.provider, scope.executor, scope.generation);
            if (!requirement) return failed(requirement.error().display());
            if (!*requirement)
              return failed(fmt::format(
                  "{} reported required artifacts for executor {} generation {}, but retained no exact use "
                  "requirement",
                  provider.name(), scope.executor, scope.generation));
            return ArtifactOutcome{ArtifactOutcome::Required{std::move(**requirement)}};
          },
          [](const State::Pending& p) { return ArtifactOutcome{ArtifactOutcome::Pending{p.owner}}; },
      },
      report.state.v);
}

ArtifactOutcome ask_provider(const ProviderArtifactCell& cell, const ep::ExecutionProvider& provider,
                             const ep::PrivateSessionScope& scope) {
  auto answered = provider.provider_artifact_report(scope.provider, scope.executor, scope.generation, cell.epoch);
  if (!answered) return failed(answered.error().display());
  const ep::ProviderArtifactReport& report = *answered;
  if (report.provider != scope.provider || report.executor != scope.executor ||
      report.generation != scope.generation || report.epoch != cell.epoch)
    return failed(fmt::format(
        "provider artifact report mismatch: returned provider {} executor {} generation {} epoch {}, expected "
        "provider {} executor {} generation {} epoch {}",
        support::debug_string(report.provider), report.executor, report.generation, report.epoch,
        support::debug_string(scope.provider), scope.executor, scope.generation, cell.epoch));
  return judge_report(report, provider, scope);
}

// Identity of a requirement against the executor's scope; the device's
// custom number counts only for Custom devices (DeviceType's equality).
bool same_identity(const ep::PrivateSessionScope& a, const ep::PrivateSessionScope& b) {
  return a.provider == b.provider && a.device == b.device && a.route_residency == b.route_residency &&
         a.executor == b.executor && a.generation == b.generation;
}

}  // namespace

SessionResult<void> check_provider_artifact_report(ProviderArtifactCell& cell,
                                                   const ep::ExecutionProvider& provider,
                                                   const ep::PrivateSessionScope& scope) {
  // The common answer, before the provider is asked for its name.
  if (cell.outcome.complete()) return support::ok;
  if (std::holds_alternative<ArtifactOutcome::NotReached>(cell.outcome.v))
    cell.outcome = ask_provider(cell, provider, scope);
  return artifact_outcome_result(cell, provider.name(), scope.executor);
}

SessionResult<void> artifact_outcome_result(const ProviderArtifactCell& cell, std::string_view provider,
                                            uint64_t executor) {
  auto pending = [&](std::string reason) {
    return support::err(SessionError{SessionError::ExecutionProviderArtifactsPending{
        std::string(provider), executor, cell.epoch, std::move(reason)}});
  };
  if (cell.outcome.complete()) return support::ok;
  if (std::holds_alternative<ArtifactOutcome::NotReached>(cell.outcome.v))
    return pending("provider artifact finalization has not reached a terminal outcome");
  if (const auto* p = std::get_if<ArtifactOutcome::Pending>(&cell.outcome.v)) {
    if (const auto* text = std::get_if<std::string>(&p->owner)) return pending(*text);
    return pending(fmt::format("producer for graph node {} is not registered", std::get<ir::NodeId>(p->owner).value));
  }
  const auto& f = std::get<ArtifactOutcome::Failed>(cell.outcome.v);
  return support::err(SessionError{SessionError::ExecutionProviderArtifactFinalizationFailed{
      std::string(provider), executor, cell.epoch, f.message}});
}

SessionResult<CompleteArtifacts> require_complete_artifacts(const ProviderArtifactCell& cell,
                                                            std::string_view provider, uint64_t executor) {
  DOVRA_TRY(artifact_outcome_result(cell, provider, executor));
  DOVRA_ASSERT(cell.outcome.complete(), "require_complete accepted only a complete outcome");
  CompleteArtifacts out;
  out.kind = static_cast<ArtifactOutcomeKind>(cell.outcome.v.index());
  if (const auto* r = std::get_if<ArtifactOutcome::Required>(&cell.outcome.v)) out.requirement = r->requirement;
  return out;
}

SessionResult<std::optional<uint64_t>> check_baked_artifact_requirement(
    const ProviderArtifactCell& cell, const ep::ExecutionProvider& provider,
    const ep::PrivateSessionScope& scope, const BakedArtifactRequirement* baked) {
  DOVRA_TRY(artifact_outcome_result(cell, provider.name(), scope.executor));
  const ep::ArtifactRequirement* requirement = nullptr;
  if (baked == nullptr) {
    const auto* required = std::get_if<ArtifactOutcome::Required>(&cell.outcome.v);
    if (required == nullptr) return std::optional<uint64_t>();
    requirement = &required->requirement;
  } else if (std::holds_alternative<BakedArtifactRequirement::CapturedWithoutRequirement>(baked->v)) {
    return support::err(SessionError::internal("device graph has no captured provider-artifact requirement"));
  } else if (std::holds_alternative<BakedArtifactRequirement::None>(baked->v)) {
    return std::optional<uint64_t>();
  } else {
    requirement = &std::get<ep::ArtifactRequirement>(baked->v);
  }
  const ep::PrivateSessionScope& named = requirement->identity;
  if (!same_identity(named, scope))
    return support::err(SessionError::internal(fmt::format(
        "baked provider-artifact requirement names provider {} executor {} generation {}, but the active private "
        "session scope is provider {} executor {} generation {}",
        support::debug_string(named.provider), named.executor, named.generation,
        support::debug_string(scope.provider), scope.executor, scope.generation)));
  // A provider that retained a requirement without a check has nothing to verify.
  if (!requirement->check) return std::optional<uint64_t>();
  uint64_t value = DOVRA_TRY(requirement->check());
  return std::optional<uint64_t>(value);
}

std::pair<StepRangePolicy, StepRangePolicy> lookup_step_range_policies(const StepRangeTables& tables,
                                                                       uint64_t step) {
  auto policy_of = [step](const std::optional<StepRangeTable>& table) {
    if (table)
      for (const StepRange& range : table->ranges)
        if (range.active && range.start <= step && step < range.end) return table->policy;
    return StepRangePolicy{};
  };
  return {policy_of(tables[0]), policy_of(tables[1])};
}

}  // namespace dovra::session
