// Provider artifacts at the kernel and run boundaries: the provider's answer
// is obtained once per readiness epoch, judged against the executor's
// route-residency policy, and turned into a run's go-ahead or its error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-session/executor/state/artifact_readiness.hpp"
#include "dovra-session/session_error.hpp"

namespace dovra::session {

// Asks the provider when the cell has no answer for its epoch yet, stores
// the outcome (failures included), then returns `artifact_outcome_result`.
SessionResult<void> check_provider_artifact_report(ProviderArtifactCell& cell,
                                                   const ep::ExecutionProvider& provider,
                                                   const ep::PrivateSessionScope& scope);

// Success for a complete outcome; otherwise the pending or failed error.
SessionResult<void> artifact_outcome_result(const ProviderArtifactCell& cell, std::string_view provider,
                                            uint64_t executor);

struct CompleteArtifacts {
  ArtifactOutcomeKind kind = ArtifactOutcomeKind::NotRequired;
  std::optional<ep::ArtifactRequirement> requirement;  // with Required only
};
SessionResult<CompleteArtifacts> require_complete_artifacts(const ProviderArtifactCell& cell,
                                                            std::string_view provider, uint64_t executor);

// Runs the check of the requirement that applies to this run: `baked` (a
// captured device graph's) or, without one, the cell's own Required
// requirement. A requirement made for another identity is refused.
SessionResult<std::optional<uint64_t>> check_baked_artifact_requirement(
    const ProviderArtifactCell& cell, const ep::ExecutionProvider& provider,
    const ep::PrivateSessionScope& scope, const BakedArtifactRequirement* baked);

// The two tables' policies for `step`: the first active range holding it
// decides; a table without one (or absent) gives kind 2 (none).
std::pair<StepRangePolicy, StepRangePolicy> lookup_step_range_policies(const StepRangeTables& tables,
                                                                       uint64_t step);

}  // namespace dovra::session
