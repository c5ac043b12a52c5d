#include <gtest/gtest.h>

#include "dovra-memory-governor/memory_governor.hpp"

namespace dovra::memory {
namespace {

constexpr MemoryTier kDevice = MemoryTier::Device;
constexpr MemoryTier kHost = MemoryTier::Host;

LedgerGovernor governor(TierLimits limits) { return LedgerGovernor(LeaseLedger::with_limits(limits)); }

TEST(LeaseLedger, LeaseFitsUpToTheLimitExactly) {
  LedgerGovernor g = governor({1000, 0, 0});
  auto a = g.try_lease(kDevice, 600, MemoryRole::weights(), 1);
  ASSERT_TRUE(a.is_ok());
  auto b = g.try_lease(kDevice, 400, MemoryRole::weights(), 1);
  ASSERT_TRUE(b.is_ok());
  EXPECT_EQ(g.used(kDevice), 1000u);
  EXPECT_EQ(g.available(kDevice), 0u);
  auto c = g.try_lease(kDevice, 1, MemoryRole::kv_cache(), 2);
  ASSERT_TRUE(c.is_err());
  EXPECT_EQ(c.error().display(),
            "cannot reserve 1 bytes of device memory for KvCache: 1000 of 1000 bytes are already "
            "leased, leaving 0; free memory by closing sessions, lower the demand, or raise the "
            "device limit");
  EXPECT_EQ(g.used(kDevice), 1000u);  // a refusal charges nothing
}

TEST(LeaseLedger, TiersAreCountedApart) {
  LedgerGovernor g = governor({10, 20, 30});
  auto host = g.try_lease(kHost, 20, MemoryRole::activation(), 0);
  ASSERT_TRUE(host.is_ok());
  EXPECT_EQ(g.used(kHost), 20u);
  EXPECT_EQ(g.used(kDevice), 0u);
  EXPECT_EQ(g.available(MemoryTier::Disk), 30u);
  auto refused = g.try_lease(kHost, 1, MemoryRole::activation(), 0);
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().tier(), "host");
}

TEST(LeaseLedger, ZeroLimitTier) {
  LedgerGovernor g = governor({0, 0, 0});
  auto refused = g.try_lease(kDevice, 1, MemoryRole::kv_cache(), 0);
  ASSERT_TRUE(refused.is_err());
  auto* exhausted = std::get_if<MemoryRequestError::TierExhausted>(&refused.error().v);
  ASSERT_NE(exhausted, nullptr);
  EXPECT_EQ(exhausted->available, 0u);
  EXPECT_TRUE(g.try_lease(kDevice, 0, MemoryRole::kv_cache(), 0).is_ok());

  auto forced = g.charge(kDevice, 64, MemoryRole::kv_cache(), 0);
  ASSERT_TRUE(forced.is_ok());
  EXPECT_EQ(g.over_limit(kDevice), 64u);
  // Past the limit even an empty lease no longer fits.
  EXPECT_TRUE(g.try_lease(kDevice, 0, MemoryRole::kv_cache(), 0).is_err());
}

TEST(LeaseLedger, GrowthReservationNarrowsLeasesButNotTheUsedField) {
  auto ledger = LeaseLedger::with_limits({100, 0, 0});
  LedgerGovernor g(ledger);
  auto lease = g.try_lease(kDevice, 30, MemoryRole::weights(), 0);
  ASSERT_TRUE(lease.is_ok());
  std::optional<TierReservation> growth = ledger->reserve_growth(kDevice, 50, MemoryRole::kv_cache());
  ASSERT_TRUE(growth.has_value());
  EXPECT_EQ(g.available(kDevice), 20u);
  EXPECT_TRUE(g.try_lease(kDevice, 20, MemoryRole::weights(), 0).is_ok());  // exactly fits
  auto refused = g.try_lease(kDevice, 21, MemoryRole::weights(), 0);
  ASSERT_TRUE(refused.is_err());
  auto& e = std::get<MemoryRequestError::TierExhausted>(refused.error().v);
  EXPECT_EQ(e.used, 30u);  // leased bytes only
  EXPECT_EQ(e.available, 20u);
  EXPECT_EQ(e.limit, 100u);

  growth->release();
  EXPECT_EQ(ledger->mapped_growth_reserved(kDevice), 0u);
  EXPECT_EQ(g.available(kDevice), 70u);
}

TEST(LeaseLedger, GrowthReservationReturnsWhenDestroyedAndMovesWhole) {
  auto ledger = LeaseLedger::with_limits({100, 0, 0});
  {
    std::optional<TierReservation> r = ledger->reserve_growth(kDevice, 40, MemoryRole::kv_cache());
    TierReservation moved = std::move(*r);
    EXPECT_EQ(r->bytes(), 0u);
    EXPECT_EQ(moved.bytes(), 40u);
    r.reset();  // the emptied one returns nothing
    EXPECT_EQ(ledger->mapped_growth_reserved(kDevice), 40u);
  }
  EXPECT_EQ(ledger->mapped_growth_reserved(kDevice), 0u);
}

TEST(LeaseLedger, CounterOverflowIsRefused) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto ledger = LeaseLedger::with_limits({kMax, 0, 0});
  auto big = ledger->charge(kDevice, kMax - 1, MemoryRole::weights(), 0);
  ASSERT_TRUE(big.is_ok());
  for (bool checked : {true, false}) {
    auto r = checked ? ledger->try_lease(kDevice, 2, MemoryRole::weights(), 0)
                     : ledger->charge(kDevice, 2, MemoryRole::weights(), 0);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().display(),
              "cannot reserve 2 bytes of device memory: the request overflows the tier's byte "
              "counter");
  }
  EXPECT_EQ(ledger->used(kDevice), kMax - 1);
  std::optional<TierReservation> full = ledger->reserve_growth(kDevice, kMax, MemoryRole::weights());
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(ledger->reserve_growth(kDevice, 1, MemoryRole::weights()).has_value());
}

TEST(LeaseLedger, ReleaseSaturatesAtZero) {
  auto ledger = LeaseLedger::with_limits({100, 0, 0});
  ASSERT_TRUE(ledger->try_reserve(kDevice, 10, MemoryRole::weights()).is_ok());
  EXPECT_EQ(ledger->used(kDevice), 10u);
  ledger->release(kDevice, 25);
  EXPECT_EQ(ledger->used(kDevice), 0u);
}

TEST(LeaseLedger, SerialsCountUpAndIdentityCarriesTheDevice) {
  auto first = LeaseLedger::create({MemoryTier::Host, 2}, {0, 0, 0});
  auto second = LeaseLedger::with_limits({0, 0, 0});
  EXPECT_GE(first->authority_id().serial, 1u);
  EXPECT_EQ(second->authority_id().serial, first->authority_id().serial + 1);
  EXPECT_EQ(first->authority_id().device, (DeviceKey{MemoryTier::Host, 2}));
  EXPECT_NE(first->authority_id(), second->authority_id());
  EXPECT_EQ(LedgerGovernor(second).authority_id(), second->authority_id());
}

TEST(LeaseLedger, DebugForm) {
  auto ledger = LeaseLedger::with_limits({8, 16, 32});
  auto lease = ledger->try_lease(kHost, 4, MemoryRole::weights(), 0);
  ASSERT_TRUE(lease.is_ok());
  uint64_t serial = ledger->authority_id().serial;
  EXPECT_EQ(ledger->debug(),
            "LeaseLedger { authority_id: MemoryAuthorityId { device: DeviceKey { tier: Device, "
            "index: 0 }, serial: " +
                std::to_string(serial) +
                " }, limits: [8, 16, 32], used: [0, 4, 0], mapped_allowance_reserved: [0, 0, 0], "
                "mapped_growth_reserved: [0, 0, 0], claim_gates: [Mutex { data: (), poisoned: "
                "false, .. }, Mutex { data: (), poisoned: false, .. }, Mutex { data: (), "
                "poisoned: false, .. }] }");
}

}  // namespace
}  // namespace dovra::memory
