#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dovra-support/event.hpp"
#include "talvo-scheduler/governor.hpp"

namespace talvo::scheduler {
namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
constexpr uint64_t kMax = UINT64_MAX;

struct FakeProvider final : CapacityProvider {
  std::optional<uint64_t> total, available;
  mutable int calls = 0;
  FakeProvider(std::optional<uint64_t> t, std::optional<uint64_t> a) : total(t), available(a) {}
  std::optional<uint64_t> measure_total() const override { return ++calls, total; }
  std::optional<uint64_t> measure_available() const override { return ++calls, available; }
};

std::shared_ptr<FakeProvider> measured(uint64_t total, uint64_t available) {
  return std::make_shared<FakeProvider>(total, available);
}
std::shared_ptr<FakeProvider> unmeasured() { return std::make_shared<FakeProvider>(std::nullopt, std::nullopt); }

ResourceLimit bytes(uint64_t b) { return {ResourceLimit::Bytes{b}}; }
ResourceLimit fraction(float f) { return {ResourceLimit::Fraction{f}}; }
const ResourceLimit kAuto{ResourceLimit::Auto{}};

struct Captured final : dovra::support::EventSubscriber {
  std::vector<dovra::support::Event> events;
  bool enabled(dovra::support::EventLevel l, std::string_view) const override {
    return l <= dovra::support::EventLevel::Warn;
  }
  void on_event(const dovra::support::Event& e) override { events.push_back(e); }
};

struct Governor : ::testing::Test {
  std::shared_ptr<Captured> events = std::make_shared<Captured>();
  std::shared_ptr<dovra::support::EventSubscriber> previous;
  void SetUp() override { previous = dovra::support::set_event_subscriber(events); }
  void TearDown() override { dovra::support::set_event_subscriber(previous); }
};

TEST_F(Governor, LimitsResolveToBytes) {
  auto p = measured(64 * GiB, 10 * GiB);
  EXPECT_EQ(*resolve_limit(bytes(5), *p, kVramTier), 5u);
  EXPECT_EQ(*resolve_limit(kAuto, *p, kHostRamTier), 16 * GiB);
  EXPECT_EQ(*resolve_limit(fraction(0.0f), *p, kVramTier), 0u);
  EXPECT_EQ(*resolve_limit(fraction(1.0f), *p, kVramTier), 64 * GiB);
  auto ten = measured(10'000'000'000, 0);
  EXPECT_EQ(*resolve_limit(kAuto, *ten, kVramTier), 8'999'999'762u);  // 0.9 held as f32
  EXPECT_EQ(*resolve_limit(kAuto, *ten, kDiskSpillTier), 10'000'000'000u);
  EXPECT_EQ(resolve_limit(kAuto, *unmeasured(), kVramTier)->has_value(), false);
  auto half = measured(3, 3);
  EXPECT_EQ(*resolve_limit(fraction(0.5f), *half, kVramTier), 2u);  // 1.5 rounds away from zero
  EXPECT_EQ(*resolve_limit(fraction(1.0f), *measured(kMax, 0), kVramTier), kMax);
  for (float bad : {1.5f, -0.1f, NAN, INFINITY}) {
    auto r = resolve_limit(fraction(bad), *p, kVramTier);
    ASSERT_TRUE(r.is_err()) << bad;
    EXPECT_NE(std::get_if<GovernorError::InvalidFraction>(&r.error().v), nullptr);
  }
  EXPECT_EQ(resolve_limit(fraction(1.5f), *p, kVramTier).error().display(),
            "invalid vram resource fraction 1.5: expected a finite value in [0, 1]; use "
            "ResourceLimit::Bytes, a valid fraction, or ResourceLimit::Auto");
}

GovernorResult<ResourceGovernor> build(ResourceLimits limits, CapacityProviders providers,
                                       FixedReservations fixed = {},
                                       KvPageCost cost = {2 * MiB, 16, true}) {
  return ResourceGovernor::create(std::move(limits), std::move(providers), fixed, cost);
}

TEST_F(Governor, TheCeilingIsVramWhenResolvedElseHostRam) {
  auto g = build({kAuto, kAuto, std::nullopt}, {unmeasured(), measured(64 * GiB, 8 * GiB), nullptr});
  ASSERT_TRUE(g.is_ok());
  EXPECT_FALSE(g->tiers().vram_bytes.has_value());
  EXPECT_EQ(g->tiers().host_ram_bytes, 16 * GiB);
  EXPECT_EQ(g->derivation().kv_budget_bytes, 16 * GiB);
  EXPECT_EQ(g->derivation().pages, 8192u);
  EXPECT_EQ(g->kv_budget().effective_limit(), 16 * GiB);
  auto v = build({bytes(3 * GiB), kAuto, std::nullopt}, {unmeasured(), measured(64 * GiB, 0), nullptr});
  EXPECT_EQ(v->derivation().kv_budget_bytes, 3 * GiB);
}

TEST_F(Governor, TierResolutionFailures) {
  auto no_disk = build({fraction(NAN), kAuto, bytes(1)}, {unmeasured(), unmeasured(), nullptr});
  EXPECT_EQ(no_disk.error().display(),
            "disk spill was enabled but no disk capacity provider was supplied; provide a "
            "filesystem capacity provider or set disk_spill_limit to None");
  auto disk = build({kAuto, kAuto, kAuto}, {unmeasured(), measured(GiB, GiB), unmeasured()});
  EXPECT_EQ(disk.error().debug(), "UnmeasuredCapacity { tier: \"disk spill\" }");
  auto host = build({bytes(GiB), kAuto, std::nullopt}, {unmeasured(), unmeasured(), nullptr});
  EXPECT_EQ(host.error().display(),
            "cannot resolve the host RAM budget: it was requested as a fraction of capacity but the "
            "host RAM capacity could not be measured on this platform; set an explicit byte limit "
            "so the runtime is sized against a real number instead of a fabricated one");
  auto host_bytes = build({bytes(GiB), bytes(GiB), std::nullopt}, {unmeasured(), unmeasured(), nullptr});
  EXPECT_TRUE(host_bytes.is_ok());  // explicit bytes need no measurement
}

struct Derivation {
  uint64_t X;
  FixedReservations fixed;
  KvPageCost cost;
  KvBudgetDerivation want;
  size_t warnings;
};

TEST_F(Governor, KvBudgetDerivations) {
  const std::vector<Derivation> cases = {
      {10 * GiB, {std::nullopt, std::nullopt, 6 * GiB}, {2 * MiB, 16, true}, {4 * GiB, 2048, 32768, 6 * GiB, true}, 0},
      {5 * GiB, {std::nullopt, std::nullopt, 6 * GiB}, {2 * MiB, 16, true}, {5 * GiB, 2560, 40960, 0, false}, 1},
      {10 * GiB, {GiB, 2 * GiB, GiB}, {3 * MiB, 4, true}, {6 * GiB, 2048, 8192, 4 * GiB, true}, 0},
      {10 * GiB, {}, {std::nullopt, 16, false}, {10 * GiB, 0, 0, 0, false}, 0},
      {10 * GiB, {std::nullopt, std::nullopt, GiB}, {std::nullopt, 16, false}, {9 * GiB, 0, 0, GiB, true}, 0},
      {GiB, {std::nullopt, std::nullopt, 2 * GiB}, {std::nullopt, 16, false}, {GiB, 0, 0, 0, false}, 1},
  };
  for (const Derivation& c : cases) {
    events->events.clear();
    auto d = derive_kv_budget(c.X, c.fixed, c.cost);
    ASSERT_TRUE(d.is_ok()) << d.error().display();
    EXPECT_EQ(d->kv_budget_bytes, c.want.kv_budget_bytes);
    EXPECT_EQ(d->pages, c.want.pages);
    EXPECT_EQ(d->tokens, c.want.tokens);
    EXPECT_EQ(d->fixed_bytes, c.want.fixed_bytes);
    EXPECT_EQ(d->fixed_applied, c.want.fixed_applied);
    EXPECT_EQ(events->events.size(), c.warnings);
  }
}

TEST_F(Governor, TheDroppedReservationIsAWarningEvent) {
  ASSERT_TRUE(derive_kv_budget(5 * GiB, {std::nullopt, std::nullopt, 6 * GiB}, {2 * MiB, 16, true}).is_ok());
  ASSERT_EQ(events->events.size(), 1u);
  const dovra::support::Event& e = events->events[0];
  EXPECT_EQ(e.target, "talvo_scheduler::governor");
  EXPECT_EQ(e.level, dovra::support::EventLevel::Warn);
  EXPECT_EQ(*e.field("reserved_bytes"), std::to_string(6 * GiB));
  EXPECT_EQ(*e.field("resolved_vram_bytes"), std::to_string(5 * GiB));
  EXPECT_EQ(*e.field("page_size_bytes"), std::to_string(2 * MiB));
  EXPECT_EQ(e.message,
            "fixed memory reservation does not fit under the resolved ceiling; deriving the KV "
            "budget without it. Raise the VRAM limit (--vram-limit / serving.memory.limits.vram_limit) "
            "so the KV cache is sized against real capacity.");
}

TEST_F(Governor, KvBudgetRefusals) {
  auto small = derive_kv_budget(MiB, {}, {2 * MiB, 16, true});
  EXPECT_EQ(small.error().display(),
            "cannot satisfy lowered resource limit: requested 1048576 B, but at least 2097152 B is "
            "required; the remaining 1048576 B cannot hold one 2097152 B KV page; raise the limit to "
            "at least 2097152 B or reduce the model's fixed memory/KV page requirements");
  auto zero_page = derive_kv_budget(GiB, {}, {0, 16, true});
  EXPECT_EQ(std::get<GovernorError::CannotSatisfyLoweredLimit>(zero_page.error().v).reason,
            "the model reports a zero-byte KV page, so no valid page budget can be derived");
  auto zero_below = derive_kv_budget(GiB, {std::nullopt, std::nullopt, 2 * GiB}, {0, 16, true});
  EXPECT_EQ(zero_below.error().debug(),
            "CannotSatisfyLoweredLimit { requested_bytes: 1073741824, minimum_bytes: 2147483648, "
            "reason: \"fixed model weights, activations, and runtime overhead reserve 2147483648 B\" }");
  auto unknown = derive_kv_budget(GiB, {}, {std::nullopt, 16, true});
  EXPECT_EQ(unknown.error().display(),
            "cannot derive the KV memory budget because per-layer KV page geometry is unknown (16 "
            "token(s) per page but no byte size); fix by declaring the decoder's KV ports at "
            "pipeline.workflow.serving.state_service.groups so the runtime can inspect the model's "
            "real KV head geometry");
  auto fixed_sum = derive_kv_budget(GiB, {kMax, 1, 0}, {MiB, 16, true});
  EXPECT_EQ(fixed_sum.error().display(),
            "cannot derive a valid resource budget because summing model weights, activations, and "
            "runtime overhead overflowed u64; the fixed VRAM reservations exceed the representable "
            "byte range; reduce the configured ceiling, fixed reservations, KV page size, or tokens "
            "per page");
  auto one_page = derive_kv_budget(kMax, {std::nullopt, std::nullopt, kMax - 1}, {2, 16, true});
  EXPECT_EQ(std::get<GovernorError::BudgetArithmeticOverflow>(one_page.error().v).operation,
            "adding one KV page to the fixed VRAM reservations");
  auto tokens = derive_kv_budget(kMax, {}, {1, 2, true});
  EXPECT_EQ(std::get<GovernorError::BudgetArithmeticOverflow>(tokens.error().v).reason,
            "18446744073709551615 pages at 2 tokens per page exceed the representable token range");
}

TEST_F(Governor, SnapshotsReportTheBudgetAndEachTiersHeadroom) {
  auto host = measured(64 * GiB, 60 * GiB);
  auto disk = measured(100 * GiB, 99 * GiB);
  auto g = build({kAuto, kAuto, bytes(50 * GiB)}, {unmeasured(), host, disk},
                 {std::nullopt, std::nullopt, GiB}, {MiB, 16, true});
  ASSERT_TRUE(g.is_ok());
  KvByteBudget budget = g->kv_budget();
  ASSERT_TRUE(budget.reserve_exact(100).is_ok());
  GovernorSnapshot s = g->snapshot();
  EXPECT_EQ(s.kv_budget.used, 100u);
  EXPECT_EQ(s.kv_budget.limit, 15 * GiB);
  EXPECT_EQ(s.kv.kv_budget_bytes, 15 * GiB);
  EXPECT_EQ(s.host.external_usage, 4 * GiB);
  EXPECT_EQ(s.host.budget, 16 * GiB);
  EXPECT_EQ(s.host.headroom, 12 * GiB);
  EXPECT_TRUE(s.disk_present);
  EXPECT_EQ(s.disk.external_usage, GiB);
  EXPECT_EQ(s.disk.headroom, 49 * GiB);
  EXPECT_EQ(s.tiers.disk_spill_bytes, 50 * GiB);
  EXPECT_EQ(s.fixed.model_weights_bytes, GiB);
  auto none = build({kAuto, bytes(GiB), std::nullopt}, {unmeasured(), unmeasured(), nullptr});
  GovernorSnapshot t = none->snapshot();
  EXPECT_FALSE(t.disk_present);
  EXPECT_EQ(t.host.external_usage, 0u);  // unmeasured
  EXPECT_EQ(t.host.headroom, GiB);
}

TEST(GovernorErrorTexts, HostPressureVariants) {
  EXPECT_EQ((GovernorError{GovernorError::HostQuotaDenied{10, 5}}).display(),
            "host quota denied: requested 10 B but the machine-wide reclaimable host budget is only "
            "5 B; this request can never be satisfied even after full reclaim");
  EXPECT_EQ((GovernorError{GovernorError::HostReconfigurationInvalidated{3, 1, 2}}).display(),
            "host pressure ticket 3 was invalidated by HostGovernor reconfiguration (admitted under "
            "generation 1, current generation 2)");
  EXPECT_EQ((GovernorError{GovernorError::HostMailboxBackpressure{8}}).debug(),
            "HostMailboxBackpressure { capacity: 8 }");
  EXPECT_EQ((GovernorError{GovernorError::InvalidHostRequest{"zero extent"}}).display(),
            "host page request is invalid: zero extent; request a non-zero extent no larger than the "
            "reclaimable host budget");
}

}  // namespace
}  // namespace talvo::scheduler
