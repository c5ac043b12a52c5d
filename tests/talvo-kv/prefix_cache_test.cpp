#include <gtest/gtest.h>

#include "kv_test_helpers.hpp"
#include "talvo-kv/prefix_cache.hpp"
#include "testing/fault.hpp"

namespace talvo::kv {
namespace {

using Tokens = std::vector<uint32_t>;
using Blocks = std::vector<uint32_t>;

// Pages 10 and 11 in use by a sequence, as the engine's trie records them.
struct Prefix : ::testing::Test {
  PagedKvCache cache{4, 16};
  PrefixCache trie{1000};
  void SetUp() override {
    uint64_t seq = cache.create_sequence();
    ASSERT_TRUE(cache.advance_sequence(seq, 24).is_ok());  // pages 15 .. 10
  }
  uint32_t refs(uint32_t id) const { return cache.pool().page(id)->ref_count; }
};

TEST_F(Prefix, LookupPinsTheHitAndRetainsItsPagesUntilRelease) {
  trie.insert(Tokens{5, 6, 7}, Blocks{10, 11});
  auto [blocks, matched] = trie.lookup(Tokens{5, 6, 7, 8}, cache);
  EXPECT_EQ(blocks, (Blocks{10, 11}));
  EXPECT_EQ(matched, 3u);
  EXPECT_EQ(trie.find(Tokens{5, 6, 7})->pins, 1u);
  EXPECT_EQ(refs(10), 2u);
  EXPECT_EQ(refs(11), 2u);
  EXPECT_EQ(trie.release(Tokens{5, 6, 7, 8}, 3, cache), (Blocks{10, 11}));
  EXPECT_EQ(trie.find(Tokens{5, 6, 7})->pins, 0u);
  EXPECT_EQ(refs(10), 1u);
  EXPECT_EQ(trie.release(Tokens{5, 6, 7, 8}, 3, cache), (Blocks{10, 11}));  // nothing released
  EXPECT_EQ(refs(10), 1u);
}

TEST_F(Prefix, OnlyNodesWithBlocksAreHitsAndTheDeepestWins) {
  trie.insert(Tokens{5, 6, 7}, Blocks{10, 11});
  uint64_t clock = trie.clock();
  auto [none, zero] = trie.lookup(Tokens{5, 6}, cache);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(zero, 0u);
  EXPECT_EQ(trie.clock(), clock + 1);
  EXPECT_EQ(trie.find(Tokens{5, 6})->last_used, clock + 1);
  EXPECT_EQ(trie.find(Tokens{5})->last_used, clock + 1);
  trie.insert(Tokens{5}, Blocks{12});
  EXPECT_EQ(trie.peek(Tokens{5, 6, 7, 9}), (std::pair<uint64_t, Blocks>{3, {10, 11}}));
  EXPECT_EQ(trie.peek(Tokens{5, 6, 9}), (std::pair<uint64_t, Blocks>{1, {12}}));
  EXPECT_EQ(trie.peek(Tokens{4}), (std::pair<uint64_t, Blocks>{0, {}}));
}

TEST_F(Prefix, ReleaseOutsideThePathChangesNothing) {
  trie.insert(Tokens{5, 6, 7}, Blocks{10, 11});
  (void)trie.lookup(Tokens{5, 6, 7}, cache);
  EXPECT_TRUE(trie.release(Tokens{5, 6, 7}, 0, cache).empty());
  EXPECT_TRUE(trie.release(Tokens{5, 6, 7}, 4, cache).empty());
  EXPECT_TRUE(trie.release(Tokens{5, 9, 7}, 3, cache).empty());
  EXPECT_EQ(trie.find(Tokens{5, 6, 7})->pins, 1u);
  EXPECT_EQ(refs(10), 2u);
}

TEST_F(Prefix, PeekNeverMovesTheClock) {
  trie.insert(Tokens{1, 2}, Blocks{10});
  uint64_t clock = trie.clock();
  (void)trie.peek(Tokens{1, 2});
  EXPECT_EQ(trie.clock(), clock);
  EXPECT_EQ(trie.find(Tokens{1, 2})->pins, 0u);
}

TEST_F(Prefix, DetachHandsTheBlocksOutAndEndsTheHit) {
  trie.insert(Tokens{5, 6, 7}, Blocks{10, 11});
  (void)trie.lookup(Tokens{5, 6, 7}, cache);
  EXPECT_TRUE(trie.detach(Tokens{5, 6, 8}).empty());
  EXPECT_EQ(trie.detach(Tokens{5, 6, 7}), (Blocks{10, 11}));
  EXPECT_EQ(trie.find(Tokens{5, 6, 7})->pins, 0u);
  EXPECT_EQ(trie.lookup(Tokens{5, 6, 7}, cache).second, 0u);
  EXPECT_EQ(refs(10), 2u);  // detach releases nothing
}

TEST_F(Prefix, TheRootsBlocksAreNeverAHit) {
  EXPECT_EQ(trie.insert(Tokens{}, Blocks{10}), (std::pair<Blocks, uint64_t>{{10}, 0}));
  EXPECT_EQ(trie.lookup(Tokens{}, cache).second, 0u);
  EXPECT_EQ(trie.lookup(Tokens{3}, cache).second, 0u);
  EXPECT_EQ(trie.node_count(), 0u);
}

TEST_F(Prefix, InsertRetainedTakesAHoldAndRefusesFreePages) {
  trie.insert_retained(Tokens{1, 2}, Blocks{10, 11}, cache);
  EXPECT_EQ(refs(10), 2u);
  EXPECT_EQ(refs(11), 2u);
  EXPECT_EQ(dovra::testing::fault_message([&] { trie.insert_retained(Tokens{3}, Blocks{0}, cache); }),
            "prefix cache blocks must be pages that are in use");
  trie.insert_retained(Tokens{4}, Blocks{999}, cache);  // unknown ids are skipped
}

// The engine's protocol: a hit lends its pages to a new sequence, which
// keeps them after the trie's references are given back.
TEST(PrefixCacheProtocol, AHitSharesPagesWithANewSequence) {
  PagedKvCache cache = testing::storage_cache(4, 16, {{1, 2}});
  PrefixCache trie = PrefixCache::for_cache(cache);
  EXPECT_EQ(trie.node_budget(), 4u * 16 * 4);
  uint64_t first = cache.create_sequence();
  testing::append_tokens(cache, first, 8);
  Tokens prompt = {1, 2, 3, 4, 5, 6, 7, 8};
  trie.insert_retained(prompt, *cache.pool().sequence_pages(first), cache);
  cache.free_sequence(first);
  Blocks held = trie.peek(prompt).second;
  for (uint32_t id : held) EXPECT_EQ(cache.pool().page(id)->ref_count, 1u);

  auto [blocks, m] = trie.lookup(prompt, cache);  // the whole prompt matched
  ASSERT_EQ(m, 8u);
  uint64_t second = cache.create_sequence();
  const uint64_t reuse = (m - 1 + 3) / 4;  // r = m - 1 on a full match
  for (uint64_t i = 0; i < reuse; ++i) {
    ASSERT_TRUE(cache.pool().retain_page(blocks[i]));
    cache.pool().push_sequence_page(second, blocks[i]);
  }
  cache.pool().set_sequence_length(second, m - 1);
  trie.release(prompt, m, cache);
  EXPECT_EQ(cache.pool().page(blocks[0])->ref_count, 2u);
  EXPECT_EQ(cache.materialize_all(second)->layers[0].key[6 * 2], testing::key_of(6, 0, 0, 0));
}

TEST(PrefixCacheBudget, LeastRecentlyUsedLeavesGoAndTheirPagesWithThem) {
  PagedKvCache cache(4, 16);
  uint64_t seq = cache.create_sequence();
  ASSERT_TRUE(cache.advance_sequence(seq, 64).is_ok());  // every page in use
  PrefixCache trie(4);
  trie.insert_retained(Tokens{1, 2}, Blocks{0}, cache);
  trie.insert_retained(Tokens{3, 4}, Blocks{1}, cache);
  EXPECT_EQ(trie.node_count(), 4u);
  (void)trie.lookup(Tokens{1, 2}, cache);  // pinned, and now the most recent
  trie.insert_retained(Tokens{5}, Blocks{2}, cache);
  // Over budget by one: the oldest unpinned leaf, [3, 4], goes.
  EXPECT_EQ(trie.node_count(), 4u);
  EXPECT_NE(trie.find(Tokens{3}), nullptr);
  EXPECT_EQ(trie.find(Tokens{3, 4}), nullptr);
  EXPECT_EQ(cache.pool().page(1)->ref_count, 1u);
  trie.insert_retained(Tokens{6, 7}, Blocks{3}, cache);
  // [3] (now a leaf without blocks) and [5] go; [1, 2] is pinned.
  EXPECT_EQ(trie.node_count(), 4u);
  EXPECT_EQ(trie.find(Tokens{3}), nullptr);
  EXPECT_EQ(trie.find(Tokens{5}), nullptr);
  EXPECT_EQ(cache.pool().page(2)->ref_count, 1u);
  EXPECT_NE(trie.find(Tokens{1, 2}), nullptr);
  EXPECT_EQ(cache.pool().page(0)->ref_count, 3u);  // sequence, trie, the lookup's hold
  // A pinned trie over budget keeps everything it cannot drop.
  (void)trie.lookup(Tokens{6, 7}, cache);
  trie.insert_retained(Tokens{8}, Blocks{4}, cache);
  EXPECT_EQ(trie.node_count(), 5u);
}

TEST(PrefixCacheBudget, PlainInsertsNeverDropBlocksTheirCallerOwns) {
  PrefixCache trie(2);
  trie.insert(Tokens{1, 2}, Blocks{7});
  trie.insert(Tokens{3}, Blocks{8});
  EXPECT_EQ(trie.node_count(), 3u);
  (void)trie.detach(Tokens{1, 2});
  trie.insert(Tokens{4}, Blocks{9});  // [1, 2] and then [1] are empty leaves
  EXPECT_EQ(trie.node_count(), 2u);
  EXPECT_EQ(trie.peek(Tokens{3}).second, Blocks{8});
  EXPECT_EQ(trie.peek(Tokens{4}).second, Blocks{9});
}

}  // namespace
}  // namespace talvo::kv
