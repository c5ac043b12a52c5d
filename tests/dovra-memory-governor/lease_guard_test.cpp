#include <gtest/gtest.h>

#include <vector>

#include "dovra-memory-governor/memory_governor.hpp"

namespace dovra::memory {
namespace {

constexpr MemoryTier kDevice = MemoryTier::Device;
const MemoryRole kKv = MemoryRole::kv_cache();

constexpr const char* kMismatch =
    "sibling lease belongs to a different owner or accounting authority";

struct Fixture : ::testing::Test {
  std::shared_ptr<LeaseLedger> ledger = LeaseLedger::with_limits({1000, 1000, 1000});
  LeaseGuard lease(uint64_t bytes, uint64_t owner = 1, MemoryRole role = MemoryRole::kv_cache(),
                   MemoryTier tier = kDevice) {
    auto r = ledger->try_lease(tier, bytes, role, owner);
    if (r.is_err()) ADD_FAILURE() << r.error().display();
    return std::move(r).value();
  }
};

using LeaseGuardTest = Fixture;

TEST_F(LeaseGuardTest, DroppingReturnsTheBytes) {
  {
    LeaseGuard a = lease(300);
    EXPECT_EQ(a.bytes(), 300u);
    EXPECT_EQ(a.owner(), 1u);
    EXPECT_EQ(a.role(), kKv);
    EXPECT_EQ(ledger->used(kDevice), 300u);
  }
  EXPECT_EQ(ledger->used(kDevice), 0u);
}

TEST_F(LeaseGuardTest, MovingMovesTheAccounting) {
  std::vector<LeaseGuard> kept;
  {
    LeaseGuard a = lease(100);
    kept.push_back(std::move(a));
    EXPECT_EQ(a.bytes(), 0u);  // the moved-from lease returns nothing
  }
  EXPECT_EQ(ledger->used(kDevice), 100u);
  LeaseGuard b = lease(50);
  b = std::move(kept[0]);  // b's own 50 go back, the 100 come with it
  EXPECT_EQ(ledger->used(kDevice), 100u);
  kept.clear();
  EXPECT_EQ(ledger->used(kDevice), 100u);
  b = LeaseGuard();
  EXPECT_EQ(ledger->used(kDevice), 0u);
}

TEST_F(LeaseGuardTest, ReleaseUpTo) {
  LeaseGuard a = lease(100);
  EXPECT_EQ(a.release_up_to(30), 30u);
  EXPECT_EQ(a.bytes(), 70u);
  EXPECT_EQ(ledger->used(kDevice), 70u);
  EXPECT_EQ(a.release_up_to(500), 70u);
  EXPECT_EQ(a.bytes(), 0u);
  EXPECT_EQ(a.release_up_to(5), 0u);
  EXPECT_EQ(ledger->used(kDevice), 0u);
  LeaseGuard b = lease(10);
  a = LeaseGuard();  // the empty lease returns nothing, b's bytes stay
  EXPECT_EQ(ledger->used(kDevice), 10u);
}

TEST_F(LeaseGuardTest, SiblingSharesAuthorityTierRoleAndOwner) {
  LeaseGuard a = lease(100, 7, MemoryRole::workspace(true), MemoryTier::Host);
  auto sib = a.lease_sibling(200);
  ASSERT_TRUE(sib.is_ok());
  EXPECT_EQ(sib->authority(), a.authority());
  EXPECT_EQ(sib->owner(), 7u);
  EXPECT_EQ(sib->role(), MemoryRole::workspace(true));
  EXPECT_EQ(sib->tier(), MemoryTier::Host);
  EXPECT_EQ(ledger->used(MemoryTier::Host), 300u);
  auto refused = a.lease_sibling(701);
  ASSERT_TRUE(refused.is_err());
  EXPECT_NE(refused.error().display().find("for Workspace { step_scoped: true }"),
            std::string::npos);
}

TEST_F(LeaseGuardTest, AbsorbMovesBytesWithoutTouchingTheLedger) {
  LeaseGuard owner = lease(100);
  LeaseGuard sibling = std::move(owner.lease_sibling(40)).value();
  ASSERT_TRUE(owner.absorb_sibling(std::move(sibling)).is_ok());
  EXPECT_EQ(owner.bytes(), 140u);
  EXPECT_EQ(ledger->used(kDevice), 140u);
  owner = LeaseGuard();
  EXPECT_EQ(ledger->used(kDevice), 0u);
}

TEST_F(LeaseGuardTest, AbsorbMismatchReleasesTheSiblingAndKeepsTheOwner) {
  auto other_ledger = LeaseLedger::with_limits({1000, 0, 0});
  struct Row {
    const char* what;
    std::function<LeaseGuard(Fixture&)> make;
  };
  const Row rows[] = {
      {"owner", [](Fixture& f) { return f.lease(40, 2); }},
      {"role", [](Fixture& f) { return f.lease(40, 1, MemoryRole::weights()); }},
      {"workspace flag", [](Fixture& f) { return f.lease(40, 1, MemoryRole::workspace(false)); }},
      {"tier", [](Fixture& f) { return f.lease(40, 1, kKv, MemoryTier::Host); }},
      {"authority",
       [&](Fixture&) { return std::move(other_ledger->try_lease(kDevice, 40, kKv, 1)).value(); }},
  };
  for (const Row& r : rows) {
    LeaseGuard owner = lease(100);
    LeaseGuard sibling = r.make(*this);
    auto result = owner.absorb_sibling(std::move(sibling));
    ASSERT_TRUE(result.is_err()) << r.what;
    EXPECT_EQ(result.error().display(),
              std::string("cannot reserve 40 bytes of device memory: ") + kMismatch)
        << r.what;
    EXPECT_EQ(owner.bytes(), 100u) << r.what;
    EXPECT_EQ(ledger->used(kDevice), 100u) << r.what;
    EXPECT_EQ(ledger->used(MemoryTier::Host), 0u) << r.what;
    EXPECT_EQ(other_ledger->used(kDevice), 0u) << r.what;
  }
}

TEST_F(LeaseGuardTest, SameIdentityButAnotherAuthorityObjectIsRefused) {
  // A second object answering with the same identity still has counters of
  // its own, so bytes must not move across.
  struct Proxy : AccountingAuthority {
    std::shared_ptr<LeaseLedger> target;
    std::string debug() const override { return "Proxy"; }
    MemoryAuthorityId authority_id() const override { return target->authority_id(); }
    support::Result<void, MemoryRequestError> try_reserve(MemoryTier t, uint64_t b,
                                                          MemoryRole r) override {
      return target->try_reserve(t, b, r);
    }
    void release(MemoryTier t, uint64_t b) override { target->release(t, b); }
  };
  auto proxy = std::make_shared<Proxy>();
  proxy->target = ledger;
  ASSERT_TRUE(proxy->try_reserve(kDevice, 10, kKv).is_ok());
  LeaseGuard foreign = LeaseGuard::adopt(proxy, 10, 1, kKv, kDevice);
  LeaseGuard owner = lease(5);
  EXPECT_TRUE(owner.absorb_sibling(std::move(foreign)).is_err());
  EXPECT_EQ(ledger->used(kDevice), 5u);
}

TEST_F(LeaseGuardTest, AbsorbOverflowIsRefused) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto ledger_big = LeaseLedger::with_limits({kMax, 0, 0});
  LeaseGuard owner = std::move(ledger_big->charge(kDevice, kMax - 1, kKv, 1)).value();
  ledger_big->release(kDevice, kMax - 1);  // make room to charge a sibling
  LeaseGuard sibling = std::move(ledger_big->charge(kDevice, 2, kKv, 1)).value();
  auto r = owner.absorb_sibling(std::move(sibling));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().display(),
            "cannot reserve 2 bytes of device memory: absorbing the sibling lease would overflow "
            "the owner lease");
  EXPECT_EQ(owner.bytes(), kMax - 1);
}

TEST_F(LeaseGuardTest, LeaseKeepsItsLedgerAlive) {
  std::weak_ptr<LeaseLedger> weak = ledger;
  LeaseGuard a = lease(10);
  ledger.reset();
  ASSERT_FALSE(weak.expired());
  a = LeaseGuard();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace dovra::memory
