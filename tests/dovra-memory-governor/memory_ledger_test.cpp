#include <gtest/gtest.h>

#include "dovra-memory-governor/memory_ledger.hpp"

namespace dovra::memory {
namespace {

constexpr MemoryTier kDevice = MemoryTier::Device;
constexpr MemoryTier kHost = MemoryTier::Host;
constexpr MemoryTier kDisk = MemoryTier::Disk;

struct MemoryLedgerTest : ::testing::Test {
  std::shared_ptr<LedgerGovernor> device =
      create_device_authority(DeviceKey{MemoryTier::Device, 0}, {1000, 0, 0});
  std::shared_ptr<LedgerGovernor> process = create_process_authority(500, 200);
  MemoryLedger ledger{device, process};
};

TEST_F(MemoryLedgerTest, AuthoritiesCarryTheirLimits) {
  EXPECT_EQ(device->ledger()->limit(kDevice), 1000u);
  EXPECT_EQ(device->ledger()->limit(kHost), 0u);
  EXPECT_EQ(process->ledger()->limit(kDevice), 0u);
  EXPECT_EQ(process->ledger()->limit(kHost), 500u);
  EXPECT_EQ(process->ledger()->limit(kDisk), 200u);
  EXPECT_EQ(process->authority_id().device, (DeviceKey{MemoryTier::Host, 0}));
  EXPECT_NE(device->authority_id(), process->authority_id());
  EXPECT_EQ(ledger.authority_id(), device->authority_id());
}

TEST_F(MemoryLedgerTest, RequestsGoToTheAuthorityOfTheirTier) {
  auto d = ledger.try_lease(kDevice, 300, MemoryRole::workspace(false), 1);
  auto h = ledger.try_lease(kHost, 100, MemoryRole::activation(), 1);
  auto k = ledger.try_lease(kDisk, 50, MemoryRole::activation(), 1);
  ASSERT_TRUE(d.is_ok() && h.is_ok() && k.is_ok());
  EXPECT_EQ(device->used(kDevice), 300u);
  EXPECT_EQ(process->used(kHost), 100u);
  EXPECT_EQ(process->used(kDisk), 50u);
  EXPECT_EQ(ledger.available(kDevice), 700u);
  EXPECT_EQ(ledger.available(kHost), 400u);
  EXPECT_EQ(ledger.used(kDisk), 50u);
  EXPECT_TRUE(ledger.try_lease(kDisk, 151, MemoryRole::activation(), 1).is_err());
  EXPECT_EQ(ledger.kv_pool_bytes(), 0u);  // none of these were KV leases
}

TEST_F(MemoryLedgerTest, KvPoolBytesFollowPoolLeasesAndTheirSiblings) {
  auto counter = ledger.kv_pool_counter();
  {
    auto pool = ledger.try_lease(kHost, 120, MemoryRole::kv_cache(), 7);
    ASSERT_TRUE(pool.is_ok());
    EXPECT_EQ(ledger.kv_pool_bytes(), 120u);
    EXPECT_EQ(process->used(kHost), 120u);
    {
      auto sib = pool->lease_sibling(30);
      ASSERT_TRUE(sib.is_ok());
      EXPECT_EQ(counter->load(), 150u);
    }
    EXPECT_EQ(counter->load(), 120u);  // a dropped sibling returns its bytes
    auto growth = pool->lease_sibling(40);
    ASSERT_TRUE(growth.is_ok());
    ASSERT_TRUE(pool->absorb_sibling(std::move(growth).value()).is_ok());
    EXPECT_EQ(pool->bytes(), 160u);
    EXPECT_EQ(counter->load(), 160u);
    // A refused sibling leaves the counter alone.
    EXPECT_TRUE(pool->lease_sibling(1000).is_err());
    EXPECT_EQ(counter->load(), 160u);
  }
  EXPECT_EQ(ledger.kv_pool_bytes(), 0u);
  EXPECT_EQ(process->used(kHost), 0u);
}

TEST_F(MemoryLedgerTest, FixedReservationsStayChargedToTheDevice) {
  ASSERT_TRUE(ledger.charge_fixed_reservation(MemoryRole::weights(), 600).is_ok());
  EXPECT_EQ(device->used(kDevice), 600u);
  EXPECT_EQ(ledger.fixed_reservation_bytes(), 600u);
  auto refused = ledger.charge_fixed_reservation(MemoryRole::weights(), 401);
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().display(),
            "cannot reserve 401 bytes of device memory for Weights: 600 of 1000 bytes are already "
            "leased, leaving 400; free memory by closing sessions, lower the demand, or raise the "
            "device limit");
  EXPECT_EQ(device->used(kDevice), 600u);
  EXPECT_EQ(ledger.kv_pool_bytes(), 0u);
}

TEST_F(MemoryLedgerTest, UncheckedChargesAreRoutedToo) {
  auto c = ledger.charge(kHost, 900, MemoryRole::activation(), 2);
  ASSERT_TRUE(c.is_ok());
  EXPECT_EQ(ledger.over_limit(kHost), 400u);
  EXPECT_EQ(ledger.available(kHost), 0u);
}

}  // namespace
}  // namespace dovra::memory
