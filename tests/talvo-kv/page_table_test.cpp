#include <gtest/gtest.h>

#include <limits>

#include "dovra-memory-governor/memory_governor.hpp"
#include "talvo-kv/page_table.hpp"
#include "testing/fault.hpp"

namespace talvo::kv {
namespace {

using dovra::testing::fault_message;
const PageResidency kGpu0 = PageResidency::gpu(0);
const PageResidency kCpu = PageResidency::cpu();

PageTable bookkeeping_pool(uint64_t pages, uint64_t page_size = 16) {
  return PageTable(page_size, pages, std::nullopt, std::nullopt);
}

// One layer, two heads of width 4, f32.
PageTable f32_pool(uint64_t pages) {
  return PageTable::with_layer_configs(4, pages, KvStorageKind::F32, {{2, 4}},
                                       uniform_storage_kinds(KvStorageKind::F32, 1));
}

TEST(PageTable, AFreshPoolHandsOutIdsDescendingThenEvictsTheLeastRecentlyUsed) {
  PageTable pool = f32_pool(4);
  std::vector<uint32_t> got;
  for (int i = 0; i < 4; ++i) got.push_back(*pool.allocate_page(kGpu0));
  EXPECT_EQ(got, (std::vector<uint32_t>{3, 2, 1, 0}));
  pool.touch_page(3);  // page 2 now has the smallest stamp
  std::optional<uint32_t> fifth = pool.allocate_page(kGpu0);
  ASSERT_EQ(fifth, 4u);
  EXPECT_EQ(pool.page(2)->store->residency(), kCpu);
  EXPECT_EQ(pool.page(2)->ref_count, 1u);  // evicted pages keep their holders
  EXPECT_EQ(pool.page(4)->store->residency(), kGpu0);
  EXPECT_EQ(pool.next_page_id(), 5u);
}

TEST(PageTable, EqualStampsEvictTheLowestId) {
  PageTable pool = f32_pool(3);
  for (int i = 0; i < 3; ++i) (void)pool.allocate_page(kGpu0);
  for (uint32_t id : {0u, 1u, 2u}) pool.page_mut(id)->last_access = 7;
  EXPECT_EQ(*pool.evict_lru_page(0u), 1u);  // an excluded page is never the victim
  EXPECT_EQ(*pool.evict_lru_page(std::nullopt), 0u);
  EXPECT_EQ(pool.evict_lru_page(2u).error().display(), "Out of memory: need 1 pages, have 0");
}

TEST(PageTable, NoDevicePagesWithoutCapacityAndNoHostPagesOnDemand) {
  PageTable empty = f32_pool(0);
  EXPECT_EQ(empty.allocate_page(kGpu0), std::nullopt);
  EXPECT_EQ(empty.page_ids().size(), 0u);
  PageTable pool = f32_pool(2);
  EXPECT_EQ(pool.allocate_page(kCpu), std::nullopt);
  EXPECT_EQ(pool.page_ids().size(), 2u);
  EXPECT_EQ(pool.free_page_count(kCpu), 0u);
  EXPECT_EQ(pool.free_page_count(kGpu0), 2u);
}

TEST(PageTable, ReleasesFreeOnlyAtTheLastHolderOntoTheCurrentResidency) {
  PageTable pool = f32_pool(2);
  uint32_t a = *pool.allocate_page(kGpu0);
  ASSERT_TRUE(pool.retain_page(a));
  pool.release_page(a);
  EXPECT_EQ(pool.page(a)->ref_count, 1u);
  ASSERT_TRUE(pool.migrate_page(a, kCpu).is_ok());
  pool.release_page(a);
  EXPECT_EQ(pool.page(a)->ref_count, 0u);
  EXPECT_EQ(pool.free_page_count(kCpu), 1u);
  // The host page is not reused for device requests.
  EXPECT_NE(pool.allocate_page(kGpu0), a);
  EXPECT_EQ(pool.allocate_page(kCpu), a);
}

TEST(PageTable, ReleasingAFreePageIsAnInternalFault) {
  PageTable pool = f32_pool(2);
  uint32_t a = *pool.allocate_page(kGpu0);
  pool.release_page(a);
  EXPECT_EQ(fault_message([&] { pool.release_page(a); }), "KV page 1 released without a holder");
  EXPECT_EQ(pool.free_page_count(kGpu0), 2u);  // never pushed twice
  pool.release_page(999);                       // unknown ids are ignored
}

TEST(PageTable, RetainSaturatesAndRefusesUnknownOrFreePages) {
  PageTable pool = f32_pool(2);
  uint32_t a = *pool.allocate_page(kGpu0);
  pool.page_mut(a)->ref_count = std::numeric_limits<uint32_t>::max();
  EXPECT_TRUE(pool.retain_page(a));
  EXPECT_EQ(pool.page(a)->ref_count, std::numeric_limits<uint32_t>::max());
  EXPECT_FALSE(pool.retain_page(77));
  EXPECT_FALSE(pool.retain_page(0));  // free: nobody to share it with
  EXPECT_EQ(pool.page(0)->ref_count, 0u);
}

TEST(PageTable, MigrationToTheSameResidencyMovesNothing) {
  PageTable pool = f32_pool(1);
  uint32_t a = *pool.allocate_page(kGpu0);
  MigrationOutcome o = *pool.migrate_page(a, kGpu0);
  EXPECT_EQ(o.from, kGpu0);
  EXPECT_EQ(o.to, kGpu0);
  EXPECT_EQ(o.bytes_copied, 0u);
  MigrationOutcome moved = *pool.migrate_page(a, kCpu);
  EXPECT_EQ(moved.from, kGpu0);
  EXPECT_EQ(moved.bytes_copied, 256u);
  EXPECT_EQ(pool.migrate_page(9, kCpu).error().display(), "Page 9 not found");
}

TEST(PageTable, MigrationKeepsThePayload) {
  PageTable pool = f32_pool(1);
  uint32_t a = *pool.allocate_page(kGpu0);
  ASSERT_TRUE(write_head_row(*pool.page_mut(a), 1, 1, 3, std::vector<float>{1, 2, 3, 4}).is_ok());
  ASSERT_TRUE(pool.migrate_page(a, kCpu).is_ok());
  ASSERT_TRUE(pool.ensure_device_resident(a).is_ok());
  EXPECT_EQ(pool.page(a)->store->residency(), kGpu0);
  EXPECT_EQ(*read_element(*pool.page(a), 1, 1, 3, 2), 3.0f);
}

TEST(PageTable, EnsuringResidencyAtCapacityNeverEvictsThePageItself) {
  PageTable pool = f32_pool(2);
  uint32_t a = *pool.allocate_page(kGpu0);
  uint32_t b = *pool.allocate_page(kGpu0);
  ASSERT_TRUE(pool.migrate_page(a, kCpu).is_ok());
  uint32_t c = *pool.allocate_page(kGpu0);  // back at the cap
  pool.page_mut(a)->last_access = 0;        // a is the oldest page of all
  ASSERT_TRUE(pool.ensure_device_resident(a).is_ok());
  EXPECT_EQ(pool.page(a)->store->residency(), kGpu0);
  EXPECT_EQ(pool.page(b)->store->residency(), kCpu);
  EXPECT_EQ(pool.page(c)->store->residency(), kGpu0);
  EXPECT_EQ(pool.ensure_device_resident(50).error().display(), "Page 50 not found");
}

TEST(PageTable, BookkeepingPoolsPlanNothingAndNameTheirStorage) {
  PageTable pool = bookkeeping_pool(4);
  EXPECT_EQ(PageTable::planned_pool_bytes(16, 4, {}, nullptr), 0u);
  uint32_t a = *pool.allocate_page(kGpu0);
  KvResult<MigrationOutcome> r = pool.migrate_page(a, PageResidency::disk());
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().display(),
            "cannot migrate state page 3 (bookkeeping-only) from Gpu(0) to Disk with backend "
            "'host-page-store': KV page store allocation failed: host-page-store has no disk page "
            "representation; keep the current copy or configure a backend that supports this "
            "storage type and target");
  EXPECT_EQ(pool.page(a)->store->residency(), kGpu0);
}

TEST(PageTable, StorageTypesListEachKindOnceInOrder) {
  std::vector<KvStorageKind> kinds = {KvStorageKind::Int8, KvStorageKind::F32, KvStorageKind::Int8,
                                      KvStorageKind::Fp8E5m2};
  PageTable pool = PageTable::with_layer_configs(4, 1, KvStorageKind::Int8, {{1, 2}, {1, 2}}, kinds);
  EXPECT_EQ(page_storage_types(*pool.page(0)), "int8,f32,fp8-e5m2");
  EXPECT_EQ(pool.migrate_page(0, PageResidency::disk()).error().as<KvError::StateMigrationFailed>()->storage_types,
            "int8,f32,fp8-e5m2");
}

TEST(PageTable, ConstructorPreconditions) {
  PageTensorConfig config{1, 2, 4, 8, KvStorageKind::F32};
  EXPECT_EQ(fault_message([&] { PageTable(16, 1, config, std::nullopt); }),
            "page_size must match tensor config");
  config.page_size = 16;
  config.head_dim = 0;
  EXPECT_EQ(fault_message([&] { PageTable(16, 1, config, std::nullopt); }),
            "invalid page tensor config");
  EXPECT_EQ(fault_message([] { PageTable::with_layer_configs(16, 1, KvStorageKind::F32, {}, std::nullopt); }),
            "layer_configs must be non-empty");
  EXPECT_EQ(fault_message([] {
              PageTable::with_layer_configs(16, 1, KvStorageKind::F32, {{1, 2}, {0, 2}}, std::nullopt);
            }),
            "invalid per-layer tensor config");
  config.head_dim = 4;
  PageTable ok(16, 2, config, std::nullopt);
  EXPECT_EQ(ok.layer_configs(), (std::vector<LayerTensorConfig>{{2, 4}}));
}

TEST(PageTable, PlannedBytesMatchThePages) {
  std::vector<LayerTensorConfig> layers = {{2, 4}, {3, 8}};
  for (KvStorageKind k : {KvStorageKind::F32, KvStorageKind::Int8, KvStorageKind::Fp8E4m3fn}) {
    std::vector<KvStorageKind> kinds = uniform_storage_kinds(k, 2);
    PageTable pool = PageTable::with_layer_configs(16, 3, k, layers, kinds);
    uint64_t actual = 0;
    for (uint32_t id : pool.page_ids()) actual += pool.page(id)->store->byte_len();
    EXPECT_EQ(PageTable::planned_pool_bytes(16, 3, layers, &kinds), actual);
  }
  // f32: 16·(2·4 + 3·8)·4 bytes per tensor pair … doubled for key and value.
  std::vector<KvStorageKind> f32 = uniform_storage_kinds(KvStorageKind::F32, 2);
  EXPECT_EQ(PageTable::planned_pool_bytes(16, 1, layers, &f32), 2u * 4 * 16 * (8 + 24));
  EXPECT_EQ(PageTable::planned_pool_bytes(std::numeric_limits<uint64_t>::max(), 2, layers, &f32),
            std::numeric_limits<uint64_t>::max());
}

struct GovernedPool : ::testing::Test {
  std::shared_ptr<dovra::memory::LeaseLedger> ledger =
      dovra::memory::LeaseLedger::with_limits({0, 10000, 0});
  dovra::memory::LedgerGovernor governor{ledger};
  static constexpr auto kHost = dovra::memory::MemoryTier::Host;
};

TEST_F(GovernedPool, LeasesItsPlannedBytesAndReturnsThemOnDrop) {
  {
    KvResult<PageTable> pool =
        PageTable::new_governed(4, 3, KvStorageKind::F32, {{2, 4}}, governor, kHost, 11);
    ASSERT_TRUE(pool.is_ok());
    EXPECT_EQ(ledger->used(kHost), 3u * 256);
    EXPECT_EQ(pool->lease()->bytes(), 3u * 256);
    EXPECT_EQ(pool->lease()->owner(), 11u);
    EXPECT_EQ(pool->lease()->role(), dovra::memory::MemoryRole::kv_cache());
    // A migration reserves its copy only while it runs.
    uint32_t a = *pool->allocate_page(kGpu0);
    ASSERT_TRUE(pool->migrate_page(a, kCpu).is_ok());
    EXPECT_EQ(ledger->used(kHost), 3u * 256);
  }
  EXPECT_EQ(ledger->used(kHost), 0u);
}

TEST_F(GovernedPool, RefusalsComeBackAsKvErrors) {
  KvResult<PageTable> big =
      PageTable::new_governed(4, 100, KvStorageKind::F32, {{2, 4}}, governor, kHost, 1);
  ASSERT_TRUE(big.is_err());
  ASSERT_NE(big.error().as<KvError::PoolNotLeased>(), nullptr);
  EXPECT_EQ(big.error().display().rfind("cannot lease the KV page pool: cannot reserve 25600 bytes", 0), 0u);
  EXPECT_EQ(ledger->used(kHost), 0u);
  // A pool that fills the tier cannot reserve transient migration bytes.
  KvResult<PageTable> full =
      PageTable::new_governed(4, 39, KvStorageKind::F32, {{2, 4}}, governor, kHost, 1);
  ASSERT_TRUE(full.is_ok());
  uint32_t a = *full->allocate_page(kGpu0);
  KvResult<MigrationOutcome> r = full->migrate_page(a, kCpu);
  ASSERT_TRUE(r.is_err());
  ASSERT_NE(r.error().as<KvError::MigrationPressure>(), nullptr);
  EXPECT_EQ(full->page(a)->store->residency(), kGpu0);
  EXPECT_EQ(ledger->used(kHost), 39u * 256);
}

TEST(PageTable, SequenceRecords) {
  PageTable pool = bookkeeping_pool(2);
  pool.register_sequence(5);
  pool.push_sequence_page(5, 1);
  pool.push_sequence_page(5, 0);
  pool.push_sequence_page(6, 0);  // unregistered: no effect
  pool.replace_sequence_page(5, 1, 9);
  pool.replace_sequence_page(5, 2, 9);  // past the end: no effect
  pool.set_sequence_length(5, 20);
  pool.set_retained_start(5, 16);
  pool.set_sink_len(5, 16);
  pool.set_sequence_length(6, 1);
  EXPECT_EQ(*pool.sequence_pages(5), (std::vector<uint32_t>{1, 9}));
  EXPECT_EQ(pool.sequence_length(5), 20u);
  EXPECT_EQ(pool.retained_start(5), 16u);
  EXPECT_EQ(pool.sink_len(5), 16u);
  EXPECT_EQ(pool.sequence_length(6), std::nullopt);
  pool.register_sequence(5);  // re-registering starts afresh
  EXPECT_TRUE(pool.sequence_pages(5)->empty());
  EXPECT_EQ(pool.sequence_length(5), 0u);
  pool.push_sequence_page(5, 1);
  EXPECT_EQ(pool.remove_sequence(5), std::optional<std::vector<uint32_t>>(std::vector<uint32_t>{1}));
  EXPECT_EQ(pool.remove_sequence(5), std::nullopt);
  EXPECT_EQ(pool.sequence_pages(5), nullptr);
}

}  // namespace
}  // namespace talvo::kv
