#include <gtest/gtest.h>

#include "dovra-memory-governor/memory_governor.hpp"
#include "talvo-kv/page_table.hpp"

namespace talvo::kv {
namespace {

using dovra::memory::MemoryTier;
const PageResidency kGpu0 = PageResidency::gpu(0);
const PageResidency kCpu = PageResidency::cpu();
constexpr uint64_t kPageBytes = 256;  // P = 4, two heads of width 4, f32 key and value

struct PageCopy : ::testing::Test {
  std::shared_ptr<dovra::memory::LeaseLedger> ledger =
      dovra::memory::LeaseLedger::with_limits({0, 1 << 20, 0});
  dovra::memory::LedgerGovernor governor{ledger};

  PageTable governed(uint64_t pages) {
    return std::move(PageTable::new_governed(4, pages, KvStorageKind::F32, {{2, 4}}, governor,
                                             MemoryTier::Host, 3))
        .value();
  }
  uint64_t used() const { return ledger->used(MemoryTier::Host); }
};

TEST_F(PageCopy, ReusingAFreePageGrowsNothingAndRollbackRestoresItExactly) {
  PageTable pool = governed(3);
  uint32_t source = *pool.allocate_page(kGpu0);  // 2
  // Page 1, next on the stack, carries leftovers a rollback must bring back.
  pool.page_mut(1)->filled_slots = 3;
  pool.page_mut(1)->last_access = 42;
  ASSERT_TRUE(write_head_row(*pool.page_mut(1), 0, 0, 0, std::vector<float>{5, 6, 7, 8}).is_ok());
  PageCopyTransaction tx = *pool.prepare_page_copy(source, kGpu0);
  ASSERT_TRUE(tx.saved_page.has_value());
  EXPECT_EQ(tx.growth->bytes(), 0u);
  EXPECT_EQ(tx.transient->bytes(), 2 * kPageBytes);  // the source copy and the saved page
  EXPECT_EQ(used(), 3 * kPageBytes + 2 * kPageBytes);
  uint32_t fresh = *pool.allocate_page(kGpu0);
  ASSERT_EQ(fresh, 1u);
  EXPECT_EQ(*read_element(*pool.page(1), 0, 0, 0, 0), 0.0f);  // handed out reset
  ASSERT_TRUE(pool.rollback_page_copy(tx, fresh).is_ok());
  const Page& back = *pool.page(1);
  EXPECT_EQ(back.ref_count, 0u);
  EXPECT_EQ(back.filled_slots, 3u);
  EXPECT_EQ(back.last_access, 42u);
  EXPECT_EQ(*read_element(back, 0, 0, 0, 1), 6.0f);
  EXPECT_EQ(pool.free_page_count(kGpu0), 2u);
  EXPECT_EQ(pool.free_lists().at(kGpu0).back(), 1u);
  tx = PageCopyTransaction{};
  EXPECT_EQ(used(), 3 * kPageBytes);
}

TEST_F(PageCopy, CommittingAFreePageCopyLeavesTheLeaseAlone) {
  PageTable pool = governed(3);
  uint32_t source = *pool.allocate_page(kGpu0);
  {
    PageCopyTransaction tx = *pool.prepare_page_copy(source, kGpu0);
    (void)pool.allocate_page(kGpu0);
    ASSERT_TRUE(pool.commit_page_copy(tx).is_ok());
    EXPECT_EQ(pool.lease()->bytes(), 3 * kPageBytes);
  }
  EXPECT_EQ(used(), 3 * kPageBytes);
}

// Two pages live, one of them evicted to the host: the device stack is
// empty and the pool below its cap, so the copy creates a page.
PageTable with_one_evicted(PageTable pool) {
  (void)pool.allocate_page(kGpu0);
  (void)pool.allocate_page(kGpu0);
  EXPECT_TRUE(pool.migrate_page(0, kCpu).is_ok());
  return pool;
}

TEST_F(PageCopy, ANewPageGrowsTheLeaseOnCommit) {
  PageTable pool = with_one_evicted(governed(2));
  {
    PageCopyTransaction tx = *pool.prepare_page_copy(1, kGpu0);
    EXPECT_FALSE(tx.saved_page.has_value());
    EXPECT_EQ(tx.saved_victim_store, nullptr);
    EXPECT_EQ(tx.growth->bytes(), kPageBytes);
    uint32_t fresh = *pool.allocate_page(kGpu0);
    EXPECT_EQ(fresh, 2u);
    ASSERT_TRUE(pool.commit_page_copy(tx).is_ok());
    EXPECT_EQ(pool.lease()->bytes(), 3 * kPageBytes);
  }
  EXPECT_EQ(used(), 3 * kPageBytes);  // the transient bytes went back
}

TEST_F(PageCopy, RollingBackANewPageRemovesIt) {
  PageTable pool = with_one_evicted(governed(2));
  uint64_t clock = pool.access_clock();
  {
    PageCopyTransaction tx = *pool.prepare_page_copy(1, kGpu0);
    uint32_t fresh = *pool.allocate_page(kGpu0);
    ASSERT_TRUE(pool.rollback_page_copy(tx, fresh).is_ok());
  }
  EXPECT_EQ(pool.page(2), nullptr);
  EXPECT_EQ(pool.next_page_id(), 2u);
  EXPECT_EQ(pool.access_clock(), clock);
  EXPECT_EQ(pool.lease()->bytes(), 2 * kPageBytes);
  EXPECT_EQ(used(), 2 * kPageBytes);
}

TEST_F(PageCopy, AtTheCapRollbackUndoesTheEviction) {
  PageTable pool = governed(2);
  uint32_t a = *pool.allocate_page(kGpu0);  // 1, oldest
  uint32_t b = *pool.allocate_page(kGpu0);  // 0
  ASSERT_TRUE(write_head_row(*pool.page_mut(a), 1, 1, 2, std::vector<float>{1, 2, 3, 4}).is_ok());
  PageCopyTransaction tx = *pool.prepare_page_copy(b, kGpu0);
  EXPECT_EQ(tx.saved_victim_id, a);
  ASSERT_NE(tx.saved_victim_store, nullptr);
  EXPECT_EQ(tx.transient->bytes(), 2 * kPageBytes);  // source and victim copies
  uint32_t fresh = *pool.allocate_page(kGpu0);
  EXPECT_EQ(pool.page(a)->store->residency(), kCpu);
  ASSERT_TRUE(pool.rollback_page_copy(tx, fresh).is_ok());
  EXPECT_EQ(pool.page(a)->store->residency(), kGpu0);
  EXPECT_EQ(*read_element(*pool.page(a), 1, 1, 2, 3), 4.0f);
  EXPECT_EQ(pool.page(fresh), nullptr);
}

TEST_F(PageCopy, UngovernedAndBookkeepingPoolsReserveNothing) {
  PageTable plain = PageTable::with_layer_configs(4, 2, KvStorageKind::F32, {{2, 4}},
                                                  uniform_storage_kinds(KvStorageKind::F32, 1));
  PageTable books(4, 2, std::nullopt, std::nullopt);
  for (PageTable* pool : {&plain, &books}) {
    uint32_t s = *pool->allocate_page(kGpu0);
    PageCopyTransaction tx = *pool->prepare_page_copy(s, kGpu0);
    EXPECT_FALSE(tx.growth.has_value());
    EXPECT_FALSE(tx.transient.has_value());
    EXPECT_TRUE(pool->commit_page_copy(tx).is_ok());
  }
}

TEST_F(PageCopy, FailuresLeaveNoReservationBehind) {
  PageTable pool = governed(2);
  KvResult<PageCopyTransaction> unknown = pool.prepare_page_copy(9, kGpu0);
  ASSERT_TRUE(unknown.is_err());
  EXPECT_EQ(unknown.error().display(), "Page 9 not found");
  EXPECT_EQ(used(), 2 * kPageBytes);

  // Growth fits, the transient copies do not: the growth goes back too.
  auto tight = dovra::memory::LeaseLedger::with_limits({0, 3 * kPageBytes + 10, 0});
  dovra::memory::LedgerGovernor g(tight);
  PageTable small = std::move(PageTable::new_governed(4, 2, KvStorageKind::F32, {{2, 4}}, g,
                                                      MemoryTier::Host, 1))
                        .value();
  PageTable evicted = with_one_evicted(std::move(small));
  KvResult<PageCopyTransaction> refused = evicted.prepare_page_copy(1, kGpu0);
  ASSERT_TRUE(refused.is_err());
  EXPECT_NE(refused.error().as<KvError::MigrationPressure>(), nullptr);
  EXPECT_EQ(tight->used(MemoryTier::Host), 2 * kPageBytes);
}

TEST_F(PageCopy, CommitWithoutAPoolLeaseIsAnInvariantFailure) {
  PageTable plain = PageTable::with_layer_configs(4, 2, KvStorageKind::F32, {{2, 4}},
                                                  uniform_storage_kinds(KvStorageKind::F32, 1));
  PageCopyTransaction tx;
  tx.growth = std::move(ledger->try_lease(MemoryTier::Host, 100, dovra::memory::MemoryRole::kv_cache(), 3)).value();
  KvResult<void> r = plain.commit_page_copy(tx);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().display(),
            "KV migration lease invariant failed: governed growth lost its owning pool lease");
  EXPECT_EQ(used(), 0u);  // the growth went back
}

}  // namespace
}  // namespace talvo::kv
