#include "dovra-session/executor/state/provider_artifacts.hpp"

#include <gtest/gtest.h>

#include "dovra-session/stub_provider.hpp"

namespace dovra::session {
namespace {

using State = ep::ProviderArtifactState;
using Policy = ep::RouteResidencyPolicy;

// Reports a scripted state (echoing the request unless told otherwise) and
// counts every question.
class ArtifactProvider final : public testing::StubProvider {
 public:
  ArtifactProvider() : StubProvider("art_ep") {}
  ep::EpResult<ep::ProviderArtifactReport> provider_artifact_report(ep::EpId provider, uint64_t executor,
                                                                    uint64_t generation,
                                                                    uint64_t epoch) const override {
    ++reports;
    if (refuse) return support::err(ep::EpError::kernel_failed("art_ep: no report"));
    return ep::ProviderArtifactReport{provider, executor, generation, epoch + epoch_skew, state};
  }
  ep::EpResult<std::optional<ep::ArtifactRequirement>> provider_artifact_requirement(
      ep::EpId, uint64_t, uint64_t) const override {
    ++requirement_queries;
    return requirement;
  }
  State state{State::Disabled{}};
  std::optional<ep::ArtifactRequirement> requirement;
  uint64_t epoch_skew = 0;
  bool refuse = false;
  mutable int reports = 0;
  mutable int requirement_queries = 0;
};

ep::PrivateSessionScope scope_with(Policy policy) {
  return ep::PrivateSessionScope{ep::EpId{0}, {ir::DeviceType::cpu(), 0}, policy, 9, 1};
}

ep::ArtifactRequirement requirement_for(ep::PrivateSessionScope identity, uint64_t value) {
  return ep::ArtifactRequirement{identity, [value]() -> ep::EpResult<uint64_t> { return value; }};
}

TEST(ProviderArtifacts, OutcomeTableByPolicyAndState) {
  auto scope_enabled = scope_with(Policy::Enabled);
  struct Case {
    Policy policy;
    State state;
    bool with_requirement;
    size_t outcome;  // ArtifactOutcome alternative
    const char* message;
  } cases[] = {
      {Policy::Disabled, {State::Disabled{}}, false, 0, nullptr},
      {Policy::Disabled, {State::Declined{}}, false, 5,
       "provider artifact state Declined is incompatible with immutable route-residency policy Disabled"},
      {Policy::Enabled, {State::Disabled{}}, false, 5,
       "provider artifact state Disabled is incompatible with immutable route-residency policy Enabled"},
      {Policy::Enabled, {State::Declined{}}, false, 1, nullptr},
      {Policy::Enabled, {State::Required{}}, true, 2, nullptr},
      {Policy::Enabled, {State::Required{}}, false, 5,
       "art_ep reported required artifacts for executor 9 generation 1, but retained no exact use requirement"},
      {Policy::Enabled, {State::Pending{std::string("waiting on weights")}}, false, 4, nullptr},
  };
  for (const Case& c : cases) {
    ArtifactProvider p;
    p.state = c.state;
    if (c.with_requirement) p.requirement = requirement_for(scope_enabled, 5);
    ProviderArtifactCell cell;
    auto checked = check_provider_artifact_report(cell, p, scope_with(c.policy));
    EXPECT_EQ(cell.outcome.v.index(), c.outcome);
    EXPECT_EQ(static_cast<bool>(checked), c.outcome <= 2);
    if (c.message) {
      EXPECT_EQ(std::get<ArtifactOutcome::Failed>(cell.outcome.v).message, c.message);
    }
    // Disabled under Disabled never asks for a requirement.
    if (c.outcome == 0) {
      EXPECT_EQ(p.requirement_queries, 0);
    }
  }
}

TEST(ProviderArtifacts, AskedOncePerEpochAndAgainAfterAdvance) {
  ArtifactProvider p;
  ProviderArtifactCell cell;
  advance_readiness_epoch(cell, 3);
  auto scope = scope_with(Policy::Disabled);
  ASSERT_TRUE(check_provider_artifact_report(cell, p, scope));
  ASSERT_TRUE(check_provider_artifact_report(cell, p, scope));
  EXPECT_EQ(p.reports, 1);
  for (uint64_t stale : {2u, 3u}) advance_readiness_epoch(cell, stale);
  ASSERT_TRUE(check_provider_artifact_report(cell, p, scope));
  EXPECT_EQ(p.reports, 1);
  advance_readiness_epoch(cell, 4);
  EXPECT_TRUE(std::holds_alternative<ArtifactOutcome::NotReached>(cell.outcome.v));
  ASSERT_TRUE(check_provider_artifact_report(cell, p, scope));
  EXPECT_EQ(p.reports, 2);
}

TEST(ProviderArtifacts, MismatchedEpochFailsAndStaysFailed) {
  ArtifactProvider p;
  p.epoch_skew = 1;
  ProviderArtifactCell cell;
  auto scope = scope_with(Policy::Disabled);
  auto first = check_provider_artifact_report(cell, p, scope);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(),
            "art_ep executor 9 provider-artifact finalization failed at readiness epoch 0: provider artifact report "
            "mismatch: returned provider EpId(0) executor 9 generation 1 epoch 1, expected provider EpId(0) executor 9 "
            "generation 1 epoch 0; no kernel execution or capture was started");
  auto again = check_provider_artifact_report(cell, p, scope);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), first.error().display());
  EXPECT_EQ(p.reports, 1);
}

TEST(ProviderArtifacts, OutcomeResults) {
  ProviderArtifactCell cell;
  cell.epoch = 2;
  auto reason = [&](ArtifactOutcome outcome) {
    cell.outcome = std::move(outcome);
    auto r = artifact_outcome_result(cell, "art_ep", 9);
    if (r) return std::string("ok");
    if (const auto* p = r.error().get_if<SessionError::ExecutionProviderArtifactsPending>()) return "pending: " + p->reason;
    return "failed: " + r.error().get_if<SessionError::ExecutionProviderArtifactFinalizationFailed>()->reason;
  };
  EXPECT_EQ(reason({ArtifactOutcome::NotReached{}}),
            "pending: provider artifact finalization has not reached a terminal outcome");
  EXPECT_EQ(reason({ArtifactOutcome::Pending{ir::NodeId(4)}}), "pending: producer for graph node 4 is not registered");
  EXPECT_EQ(reason({ArtifactOutcome::Pending{std::string("owner text")}}), "pending: owner text");
  EXPECT_EQ(reason({ArtifactOutcome::Failed{"boom"}}), "failed: boom");
  EXPECT_EQ(reason({ArtifactOutcome::Declined{}}), "ok");

  ArtifactProvider refusing;
  refusing.refuse = true;
  ProviderArtifactCell fresh;
  auto refused = check_provider_artifact_report(fresh, refusing, scope_with(Policy::Disabled));
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<ArtifactOutcome::Failed>(fresh.outcome.v).message, "kernel execution failed: art_ep: no report");
}

TEST(ProviderArtifacts, RequireCompleteAndBakedRequirements) {
  ArtifactProvider p;
  auto scope = scope_with(Policy::Enabled);
  ProviderArtifactCell cell;
  cell.outcome = {ArtifactOutcome::Declined{}};
  auto complete = require_complete_artifacts(cell, "art_ep", 9);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->kind, ArtifactOutcomeKind::Declined);
  auto nothing = check_baked_artifact_requirement(cell, p, scope, nullptr);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());

  cell.outcome = {ArtifactOutcome::Required{requirement_for(scope, 11)}};
  complete = require_complete_artifacts(cell, "art_ep", 9);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->kind, ArtifactOutcomeKind::Required);
  EXPECT_TRUE(complete->requirement.has_value());
  auto value = check_baked_artifact_requirement(cell, p, scope, nullptr);
  ASSERT_TRUE(value);
  EXPECT_EQ(**value, 11u);

  BakedArtifactRequirement without{BakedArtifactRequirement::CapturedWithoutRequirement{}};
  auto missing = check_baked_artifact_requirement(cell, p, scope, &without);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "internal executor error: device graph has no captured provider-artifact requirement");
  BakedArtifactRequirement none{BakedArtifactRequirement::None{}};
  auto skipped = check_baked_artifact_requirement(cell, p, scope, &none);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->has_value());

  auto other = scope;
  other.generation = 2;
  BakedArtifactRequirement stale{requirement_for(other, 1)};
  auto refused = check_baked_artifact_requirement(cell, p, scope, &stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "internal executor error: baked provider-artifact requirement names provider EpId(0) executor 9 "
            "generation 2, but the active private session scope is provider EpId(0) executor 9 generation 1");

  BakedArtifactRequirement failing{ep::ArtifactRequirement{
      scope, []() -> ep::EpResult<uint64_t> { return support::err(ep::EpError::kernel_failed("stale")); }}};
  auto check_failed = check_baked_artifact_requirement(cell, p, scope, &failing);
  ASSERT_FALSE(check_failed);
  EXPECT_NE(check_failed.error().get_if<SessionError::Ep>(), nullptr);
}

TEST(ProviderArtifacts, StepRangePolicies) {
  StepRangeTables tables;
  tables[0] = StepRangeTable{{{0, 2, false}, {1, 4, true}}, StepRangePolicy{0, {7}}};
  struct Case {
    uint64_t step;
    uint8_t first;
  } cases[] = {{0, 2}, {1, 0}, {3, 0}, {4, 2}};
  for (const Case& c : cases) {
    auto [a, b] = lookup_step_range_policies(tables, c.step);
    EXPECT_EQ(a.kind, c.first) << c.step;
    EXPECT_EQ(b.kind, 2) << c.step;
    EXPECT_EQ(a.data.empty(), c.first == 2);
  }
}

}  // namespace
}  // namespace dovra::session
