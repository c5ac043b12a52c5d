#include <gtest/gtest.h>

#include "kv_test_helpers.hpp"
#include "talvo-kv/paged_cache.hpp"
#include "talvo-kv/prefix_cache.hpp"

namespace talvo::kv {
namespace {

using testing::append_tokens;
using testing::key_of;
using testing::storage_cache;
using testing::token_kv;

const std::vector<LayerTensorConfig> kOneLayer = {{1, 2}};

TEST(PagedKvCache, AppendsFillAPageBeforeTakingTheNext) {
  PagedKvCache cache = storage_cache(4, 8, kOneLayer);
  uint64_t seq = cache.create_sequence();
  EXPECT_EQ(*cache.append_token(seq, token_kv(kOneLayer, 0).slices), 0u);
  const std::vector<uint32_t>& pages = *cache.pool().sequence_pages(seq);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(cache.pool().page(pages[0])->filled_slots, 1u);
  EXPECT_EQ(cache.pool().sequence_length(seq), 1u);
  append_tokens(cache, seq, 3);
  EXPECT_EQ(pages.size(), 1u);
  EXPECT_EQ(cache.pool().page(pages[0])->filled_slots, 4u);
  append_tokens(cache, seq, 1);
  EXPECT_EQ(pages.size(), 2u);
  EXPECT_EQ(cache.create_sequence(), seq + 1);
}

TEST(PagedKvCache, WritesOverwriteInsideAndRefuseBeyondTheEnd) {
  PagedKvCache cache = storage_cache(4, 8, kOneLayer);
  uint64_t seq = cache.create_sequence();
  append_tokens(cache, seq, 5);
  ASSERT_TRUE(cache.write_token(seq, 4, token_kv(kOneLayer, 4, 1).slices).is_ok());
  EXPECT_EQ(cache.pool().sequence_length(seq), 5u);
  EXPECT_EQ(cache.materialize_all(seq)->layers[0].key[4 * 2 + 1], key_of(4, 0, 0, 1, 1));
  KvResult<void> beyond = cache.write_token(seq, 6, token_kv(kOneLayer, 6).slices);
  EXPECT_EQ(beyond.error().display(), "Invalid position 6 for sequence length 5");
}

TEST(PagedKvCache, TokenShapesAreCheckedBeforeTheSequence) {
  std::vector<LayerTensorConfig> three = {{1, 2}, {1, 2}, {1, 2}};
  PagedKvCache cache = storage_cache(4, 8, three);
  testing::TokenKv two = token_kv({{1, 2}, {1, 2}}, 0);
  EXPECT_EQ(cache.write_token(99, 0, two.slices).error().display(),
            "Invalid KV tensor shape: wrong number of layers");
  testing::TokenKv t = token_kv(three, 0);
  t.slices[1].value = t.slices[1].value.first(1);
  EXPECT_EQ(cache.append_token(99, t.slices).error().display(), "Sequence 99 not found");
  uint64_t seq = cache.create_sequence();
  EXPECT_EQ(cache.append_token(seq, t.slices).error().display(),
            "Invalid KV tensor shape: layer key/value length must be num_kv_heads * head_dim");
  EXPECT_EQ(cache.pool().sequence_length(seq), 0u);
  EXPECT_TRUE(cache.pool().sequence_pages(seq)->empty());
}

TEST(PagedKvCache, BookkeepingCachesKeepRecordsButNoValues) {
  PagedKvCache cache(16, 8);
  uint64_t seq = cache.create_sequence();
  testing::TokenKv t = token_kv(kOneLayer, 0);
  const std::string refused = "Tensor storage is not configured for this cache";
  EXPECT_EQ(cache.write_token(seq, 0, t.slices).error().display(), refused);
  EXPECT_EQ(cache.append_token(seq, t.slices).error().display(), refused);
  EXPECT_EQ(cache.materialize(seq, 0).error().display(), refused);
  ASSERT_TRUE(cache.advance_sequence(seq, 100).is_ok());
  EXPECT_EQ(cache.pool().sequence_pages(seq)->size(), 7u);
  EXPECT_EQ(*cache.apply_sliding_window(seq, 40, 0), 3u);
  EXPECT_TRUE(cache.check_position(seq, 60).is_ok());
  ASSERT_TRUE(cache.rewind(seq, 60).is_ok());
  EXPECT_EQ(cache.pool().sequence_length(seq), 60u);
}

// A tensor config without storage kinds gives pages without tensors: the
// value operations refuse instead of writing into tensors that do not exist.
TEST(PagedKvCache, AGeometryWithoutStorageKindsStoresNoValues) {
  PagedKvCache cache(PageTable(4, 4, PageTensorConfig{1, 1, 2, 4, KvStorageKind::F32}, std::nullopt));
  uint64_t seq = cache.create_sequence();
  const std::string refused = "Tensor storage is not configured for this cache";
  EXPECT_EQ(cache.append_token(seq, token_kv(kOneLayer, 0).slices).error().display(), refused);
  EXPECT_EQ(cache.materialize(seq, 0).error().display(), refused);
  EXPECT_TRUE(cache.advance_sequence(seq, 5).is_ok());
}

TEST(PagedKvCache, AdvancingByZeroChangesNothingAndByAPageAddsOne) {
  PagedKvCache cache(4, 8);
  uint64_t seq = cache.create_sequence();
  ASSERT_TRUE(cache.advance_sequence(seq, 3).is_ok());
  uint64_t clock = cache.pool().access_clock();
  ASSERT_TRUE(cache.advance_sequence(seq, 0).is_ok());
  EXPECT_EQ(cache.pool().access_clock(), clock);
  EXPECT_EQ(cache.pool().sequence_length(seq), 3u);
  ASSERT_TRUE(cache.advance_sequence(seq, 4).is_ok());
  EXPECT_EQ(cache.pool().sequence_pages(seq)->size(), 2u);
  EXPECT_EQ(cache.pool().page(cache.pool().sequence_pages(seq)->back())->filled_slots, 3u);
  EXPECT_EQ(cache.advance_sequence(77, 1).error().display(), "Sequence 77 not found");
}

TEST(PagedKvCache, AFailedAdvanceKeepsItsLength) {
  PagedKvCache cache(4, 0);  // no device page can ever be had
  uint64_t seq = cache.create_sequence();
  KvResult<void> r = cache.advance_sequence(seq, 2);
  EXPECT_EQ(r.error().display(), "Out of memory: need 1 pages, have 0");
  EXPECT_EQ(cache.pool().sequence_length(seq), 0u);
}

// page_size 16, length 100, window 40.
struct Windowed : ::testing::Test {
  PagedKvCache cache = storage_cache(16, 16, kOneLayer);
  uint64_t seq = cache.create_sequence();
  void SetUp() override { append_tokens(cache, seq, 100); }
};

TEST_F(Windowed, WithoutSinksWholePagesLeaveFromTheFront) {
  std::vector<uint32_t> before = *cache.pool().sequence_pages(seq);
  EXPECT_EQ(*cache.apply_sliding_window(seq, 40, 0), 3u);
  EXPECT_EQ(cache.pool().retained_start(seq), 48u);
  EXPECT_EQ(*cache.pool().sequence_pages(seq),
            std::vector<uint32_t>(before.begin() + 3, before.end()));
  for (uint32_t id : {before[0], before[1], before[2]}) EXPECT_EQ(cache.pool().page(id)->ref_count, 0u);
  for (uint64_t p : {0u, 47u})
    EXPECT_EQ(cache.check_position(seq, p).error().display(),
              "Position " + std::to_string(p) + " was evicted; first retained position is 48");
  MaterializedKv kv = *cache.materialize_all(seq);
  EXPECT_EQ(kv.token_count, 52u);
  EXPECT_EQ(kv.layers[0].key[0], key_of(48, 0, 0, 0));  // position 48 is storage index 0
  EXPECT_EQ(*cache.apply_sliding_window(seq, 40, 0), 0u);  // excess below a page
}

TEST_F(Windowed, WithSinksTheFirstPageStays) {
  std::vector<uint32_t> before = *cache.pool().sequence_pages(seq);
  EXPECT_EQ(*cache.apply_sliding_window(seq, 40, 4), 2u);
  EXPECT_EQ(cache.pool().sink_len(seq), 16u);
  EXPECT_EQ(cache.pool().retained_start(seq), 48u);
  std::vector<uint32_t> kept = {before[0], before[3], before[4], before[5], before[6]};
  EXPECT_EQ(*cache.pool().sequence_pages(seq), kept);
  for (uint64_t p : {0u, 15u}) EXPECT_TRUE(cache.check_position(seq, p).is_ok());
  for (uint64_t p : {16u, 47u}) EXPECT_TRUE(cache.check_position(seq, p).is_err());
  MaterializedKv kv = *cache.materialize_all(seq);
  EXPECT_EQ(kv.token_count, 100u + 16 - 48);
  EXPECT_EQ(kv.layers[0].key[15 * 2], key_of(15, 0, 0, 0));  // sinks first
  EXPECT_EQ(kv.layers[0].key[16 * 2], key_of(48, 0, 0, 0));  // then position 48 at index 16
  EXPECT_EQ(kv.layers[0].value[kv.token_count * 2 - 1], -key_of(99, 0, 0, 1));
  // More tokens slide further, from the recorded retained start.
  append_tokens(cache, seq, 16);
  EXPECT_EQ(*cache.apply_sliding_window(seq, 40, 4), 1u);
  EXPECT_EQ(cache.pool().retained_start(seq), 64u);
}

// A sequence's first eviction fixes its sink region; later calls with
// another sink count leave the page list matching the stored positions.
TEST_F(Windowed, TheFirstEvictionFixesTheSinkRegion) {
  PagedKvCache other = storage_cache(16, 16, kOneLayer);
  uint64_t plain = other.create_sequence();
  append_tokens(other, plain, 100);
  ASSERT_EQ(*other.apply_sliding_window(plain, 40, 0), 3u);
  append_tokens(other, plain, 16);
  EXPECT_EQ(*other.apply_sliding_window(plain, 40, 4), 1u);  // windowed without sinks
  EXPECT_EQ(other.pool().sink_len(plain), 0u);
  EXPECT_EQ(other.pool().retained_start(plain), 64u);
  EXPECT_EQ(other.materialize_all(plain)->layers[0].key[0], key_of(64, 0, 0, 0));

  ASSERT_EQ(*cache.apply_sliding_window(seq, 40, 4), 2u);
  append_tokens(cache, seq, 16);
  EXPECT_EQ(*cache.apply_sliding_window(seq, 40, 0), 1u);  // the sinks stay
  EXPECT_EQ(cache.pool().sink_len(seq), 16u);
  EXPECT_EQ(cache.pool().retained_start(seq), 64u);
  append_tokens(cache, seq, 16);
  EXPECT_EQ(*cache.apply_sliding_window(seq, 40, 40), 1u);
  MaterializedKv kv = *cache.materialize_all(seq);
  EXPECT_EQ(kv.token_count, 132u + 16 - 80);
  EXPECT_EQ(kv.layers[0].key[15 * 2], key_of(15, 0, 0, 0));
  EXPECT_EQ(kv.layers[0].key[16 * 2], key_of(80, 0, 0, 0));
}

TEST_F(Windowed, ZeroWindowsAndShortSequences) {
  EXPECT_EQ(cache.apply_sliding_window(seq, 0, 0).error().display(),
            "Sliding-window size must be greater than zero");
  EXPECT_EQ(cache.apply_sliding_window(seq, 0, 4).error().display(),
            "Sliding-window size must be greater than zero");
  EXPECT_EQ(*cache.apply_sliding_window(seq, 100, 4), 0u);
  EXPECT_EQ(*cache.apply_sliding_window(seq, 120, 0), 0u);
  EXPECT_EQ(cache.pool().sink_len(seq), 0u);
  EXPECT_EQ(cache.pool().retained_start(seq), 0u);
}

TEST_F(Windowed, RewindsRespectTheGapAndResetBelowTheSinks) {
  ASSERT_EQ(*cache.apply_sliding_window(seq, 40, 4), 2u);
  EXPECT_EQ(cache.rewind(seq, 30).error().display(),
            "Position 30 was evicted; first retained position is 48");
  std::vector<uint32_t> pages = *cache.pool().sequence_pages(seq);
  ASSERT_TRUE(cache.rewind(seq, 100).is_ok());  // to the length: nothing released
  EXPECT_EQ(*cache.pool().sequence_pages(seq), pages);
  EXPECT_EQ(cache.materialize(seq, 10).error().display(),
            KvError(KvError::RewindBelowSinkNotMaterializable{10, 16}).display());
  ASSERT_TRUE(cache.rewind(seq, 10).is_ok());
  EXPECT_EQ(cache.pool().sink_len(seq), 0u);
  EXPECT_EQ(cache.pool().retained_start(seq), 0u);
  EXPECT_EQ(*cache.pool().sequence_pages(seq), std::vector<uint32_t>{pages[0]});
  EXPECT_EQ(cache.pool().page(pages[0])->filled_slots, 10u);
  MaterializedKv kv = *cache.materialize_all(seq);
  EXPECT_EQ(kv.token_count, 10u);
  EXPECT_EQ(kv.layers[0].key[9 * 2 + 1], key_of(9, 0, 0, 1));
}

TEST(PagedKvCache, RewindsKeepTheCoveringPages) {
  PagedKvCache cache(16, 8);
  uint64_t seq = cache.create_sequence();
  ASSERT_TRUE(cache.advance_sequence(seq, 50).is_ok());
  ASSERT_TRUE(cache.rewind(seq, 37).is_ok());
  const std::vector<uint32_t>& pages = *cache.pool().sequence_pages(seq);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(cache.pool().page(pages[2])->filled_slots, 5u);
  EXPECT_EQ(cache.pool().free_page_count(kHomeResidency), 5u);
  ASSERT_TRUE(cache.rewind(seq, 0).is_ok());
  EXPECT_TRUE(pages.empty());
  EXPECT_EQ(cache.pool().free_page_count(kHomeResidency), 8u);
  EXPECT_EQ(cache.rewind(seq, 1).error().display(), "Invalid position 1 for sequence length 0");
}

TEST(PagedKvCache, MaterializeGathersHeadMajor) {
  std::vector<LayerTensorConfig> layers = {{2, 3}, {1, 2}};
  PagedKvCache cache = storage_cache(4, 8, layers);
  uint64_t seq = cache.create_sequence();
  append_tokens(cache, seq, 6);
  MaterializedKv kv = *cache.materialize(seq, 5);
  ASSERT_EQ(kv.layers.size(), 2u);
  EXPECT_EQ(kv.token_count, 5u);
  for (size_t l = 0; l < 2; ++l) {
    const MaterializedLayer& m = kv.layers[l];
    EXPECT_EQ(m.num_kv_heads, layers[l].num_kv_heads);
    for (uint64_t h = 0; h < m.num_kv_heads; ++h)
      for (uint64_t t = 0; t < 5; ++t)
        for (uint64_t d = 0; d < m.head_dim; ++d) {
          EXPECT_EQ(m.key[d + m.head_dim * (5 * h + t)], key_of(t, l, h, d));
          EXPECT_EQ(m.value[d + m.head_dim * (5 * h + t)], -key_of(t, l, h, d));
        }
  }
  EXPECT_EQ(cache.materialize(seq, 7).error().display(), "Invalid position 7 for sequence length 6");
  EXPECT_EQ(cache.materialize_all(3).error().display(), "Sequence 3 not found");
}

TEST(PagedKvCache, WritingIntoAPagePrefixCacheHoldsCopiesItFirst) {
  PagedKvCache cache = storage_cache(4, 8, kOneLayer);
  PrefixCache prefix = PrefixCache::for_cache(cache);
  uint64_t seq = cache.create_sequence();
  append_tokens(cache, seq, 3);
  uint32_t shared = cache.pool().sequence_pages(seq)->at(0);
  std::vector<uint32_t> prompt = {10, 11, 12};
  prefix.insert_retained(prompt, std::vector<uint32_t>{shared}, cache);
  EXPECT_EQ(cache.pool().page(shared)->ref_count, 2u);
  ASSERT_TRUE(cache.write_token(seq, 2, token_kv(kOneLayer, 2, 1).slices).is_ok());
  uint32_t fresh = cache.pool().sequence_pages(seq)->at(0);
  EXPECT_NE(fresh, shared);
  EXPECT_EQ(cache.pool().page(shared)->ref_count, 1u);
  EXPECT_EQ(cache.pool().page(fresh)->filled_slots, 3u);
  EXPECT_EQ(*read_element(*cache.pool().page(shared), 0, 0, 2, 0), key_of(2, 0, 0, 0));
  EXPECT_EQ(*read_element(*cache.pool().page(fresh), 0, 0, 2, 0), key_of(2, 0, 0, 0, 1));
  EXPECT_EQ(*read_element(*cache.pool().page(fresh), 0, 0, 1, 1), key_of(1, 0, 0, 1));
}

TEST(PagedKvCache, FreeingReleasesPagesAndUnknownSequencesAreFine) {
  PagedKvCache cache(4, 4);
  uint64_t seq = cache.create_sequence();
  ASSERT_TRUE(cache.advance_sequence(seq, 9).is_ok());
  EXPECT_EQ(cache.pool().free_page_count(kHomeResidency), 1u);
  cache.free_sequence(seq);
  EXPECT_EQ(cache.pool().free_page_count(kHomeResidency), 4u);
  EXPECT_EQ(cache.pool().sequence_pages(seq), nullptr);
  cache.free_sequence(seq);
  cache.free_sequence(1234);
}

TEST(PagedKvCache, GovernedCachesLeaseTheirPool) {
  auto ledger = dovra::memory::LeaseLedger::with_limits({0, 1 << 20, 0});
  dovra::memory::LedgerGovernor g(ledger);
  KvResult<PagedKvCache> cache = PagedKvCache::new_governed(
      4, 2, KvStorageKind::Int8, {{2, 4}}, g, dovra::memory::MemoryTier::Host, 1);
  ASSERT_TRUE(cache.is_ok());
  EXPECT_EQ(ledger->used(dovra::memory::MemoryTier::Host), 2u * 2 * (32 + 4 * 8));
  uint64_t seq = cache->create_sequence();
  append_tokens(*cache, seq, 2);
  EXPECT_EQ(cache->pool().sequence_length(seq), 2u);
}

}  // namespace
}  // namespace talvo::kv
