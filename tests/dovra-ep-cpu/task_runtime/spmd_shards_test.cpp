// How SPMD dispatches cut their units: weighted shards, the chunk
// permutation and its switch, and steal tiles.
#include "dovra-ep-cpu/task_runtime/spmd_shards.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "dovra-support/text.hpp"

namespace dovra::ep_cpu::task_runtime {
namespace {

using Ranges = std::vector<ShardRange>;
using Kind = ChunkPermutation::Kind;

SpmdShardPlan plan(std::vector<uint64_t> weights, ChunkPermutation permutation = {},
                   std::optional<uint64_t> tiles = std::nullopt) {
  uint64_t total = 0;
  for (uint64_t w : weights) total += w;
  return SpmdShardPlan(std::move(weights), total, permutation, tiles);
}

Ranges permuted(const SpmdShardPlan& p, uint64_t n) {
  Ranges r = p.weighted_shard_ranges(n);
  p.permute_shard_order(r);
  return r;
}

// Every unit in exactly one non-overlapping range.
void expect_exact_cover(const Ranges& ranges, uint64_t n, const std::string& label) {
  Ranges sorted = ranges;
  std::erase_if(sorted, [](const ShardRange& r) { return r.length == 0; });
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.start < b.start; });
  uint64_t next = 0;
  for (const ShardRange& r : sorted) {
    EXPECT_EQ(r.start, next) << label;
    next = r.start + r.length;
  }
  EXPECT_EQ(next, n) << label;
}

TEST(SpmdShards, WeightedRanges) {
  struct Row {
    std::vector<uint64_t> weights;
    uint64_t n;
    Ranges expected;
  };
  const Row rows[] = {
      {{3, 2}, 10, {{0, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 2}}},
      {{3, 3}, 10, {{0, 2}, {2, 2}, {4, 1}, {5, 2}, {7, 2}, {9, 1}}},
      {{3}, 7, {{0, 3}, {3, 2}, {5, 2}}},
      {{4}, 2, {{0, 1}, {1, 1}, {2, 0}, {2, 0}}},
      {{2, 2}, 0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
      {{1}, 5, {{0, 5}}},
      // The remainder of the proportional split goes to the last group.
      {{1, 1, 1}, 7, {{0, 2}, {2, 2}, {4, 3}}},
  };
  for (const Row& row : rows) {
    std::string label = support::debug_string(row.weights) + " n=" + std::to_string(row.n);
    EXPECT_EQ(plan(row.weights).weighted_shard_ranges(row.n), row.expected) << label;
  }
}

TEST(SpmdShards, PermutationRotatesAndShufflesEachGroupAlike) {
  struct Row {
    ChunkPermutation permutation;
    std::vector<uint64_t> weights;
    uint64_t n;
    Ranges expected;
  };
  const Row rows[] = {
      {{Kind::Rotate, 1}, {3}, 7, {{3, 2}, {5, 2}, {0, 3}}},
      {{Kind::Rotate, 4}, {3}, 7, {{3, 2}, {5, 2}, {0, 3}}},  // 4 mod 3
      {{Kind::Rotate, 0}, {3}, 7, {{0, 3}, {3, 2}, {5, 2}}},
      {{Kind::Identity, 0}, {3}, 7, {{0, 3}, {3, 2}, {5, 2}}},
      // Groups are permuted separately; a one-member group stays.
      {{Kind::Rotate, 1}, {2, 1, 2}, 10, {{2, 2}, {0, 2}, {4, 2}, {8, 2}, {6, 2}}},
  };
  for (const Row& row : rows) {
    SpmdShardPlan p = plan(row.weights, row.permutation);
    EXPECT_EQ(permuted(p, row.n), row.expected) << support::debug_string(row.weights);
  }

  // A seeded shuffle is SplitMix64-driven Fisher-Yates (the orders below
  // were worked out apart from this code), the same in every group and at
  // every dispatch.
  std::vector<uint64_t> order = member_order({Kind::Seed, 42}, 8);
  EXPECT_EQ(order, (std::vector<uint64_t>{7, 4, 1, 2, 5, 6, 0, 3}));
  EXPECT_EQ(member_order({Kind::Seed, 0}, 5), (std::vector<uint64_t>{4, 2, 1, 3, 0}));
  EXPECT_EQ(member_order({Kind::Seed, 42}, 8), order);
  EXPECT_NE(member_order({Kind::Seed, 43}, 8), order);
  SpmdShardPlan seeded = plan({8, 8}, {Kind::Seed, 42});
  Ranges plain = seeded.weighted_shard_ranges(160);
  Ranges shuffled = permuted(seeded, 160);
  for (uint64_t g = 0; g < 2; ++g)
    for (uint64_t j = 0; j < 8; ++j) EXPECT_EQ(shuffled[g * 8 + j], plain[g * 8 + order[j]]);
}

TEST(SpmdShards, ShardRangeMatchesThePermutedListAndCoversEveryUnit) {
  const std::vector<uint64_t> layouts[] = {{1}, {3}, {3, 2}, {7, 8}, {4, 1, 3}, {5, 0, 2}};
  const ChunkPermutation permutations[] = {{}, {Kind::Rotate, 2}, {Kind::Seed, 7}};
  for (const auto& weights : layouts)
    for (const ChunkPermutation& permutation : permutations) {
      SpmdShardPlan p = plan(weights, permutation);
      for (uint64_t n : {0, 1, 2, 5, 13, 64, 1000, 4097}) {
        std::string label = support::debug_string(weights) + " n=" + std::to_string(n);
        Ranges list = permuted(p, n);
        for (uint64_t s = 0; s < p.total_shards(); ++s) EXPECT_EQ(p.shard_range(n, s), list[s]) << label;
        expect_exact_cover(list, n, label);
      }
    }
}

TEST(SpmdShards, ChunkPermutationSwitch) {
  struct Row {
    std::optional<std::string> raw;
    ChunkPermutation expected;
  };
  const Row rows[] = {
      {std::nullopt, {}},
      {"rotate:2", {Kind::Rotate, 2}},
      {"ROTATE:3", {Kind::Rotate, 3}},
      {"rotate: 2", {Kind::Rotate, 2}},
      {"  seed:+9  ", {Kind::Seed, 9}},
      {"SEED:0", {Kind::Seed, 0}},
      {"Rotate:1", {}},
      {"seed:abc", {}},
      {"rotate:", {}},
      {"rotate:-1", {}},
      {"seed:99999999999999999999", {}},
      {"shuffle", {}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(parse_chunk_permutation(row.raw), row.expected) << row.raw.value_or("<unset>");
}

TEST(SpmdShards, StealTiles) {
  // n = 0: one empty tile.
  EXPECT_EQ(plan({4}).steal_tile_ranges(0), (Ranges{{0, 0}}));
  // n = 100 over 4 shards: 4 tiles by size, so the tiles are the shards.
  SpmdShardPlan rotated = plan({4}, {Kind::Rotate, 1});
  EXPECT_EQ(rotated.steal_tile_ranges(100), permuted(rotated, 100));
  // n = 1,000: 16 tiles (the cap of 4 per shard), not permuted.
  Ranges tiles = plan({4}).steal_tile_ranges(1000);
  ASSERT_EQ(tiles.size(), 16u);
  EXPECT_EQ(tiles[0], (ShardRange{0, 63}));
  EXPECT_EQ(tiles[1], (ShardRange{63, 62}));
  EXPECT_EQ(tiles[2], (ShardRange{125, 63}));
  EXPECT_EQ(tiles.back().start + tiles.back().length, 1000u);
  expect_exact_cover(tiles, 1000, "n=1000");
  // A different cap per worker, and tiles of at least 32 units.
  EXPECT_EQ(plan({2}, {}, 8).steal_tile_count(10000), 16u);
  EXPECT_EQ(plan({2}).steal_tile_count(100), 4u);
  EXPECT_EQ(plan({1}).steal_tile_count(3), 1u);
  for (uint64_t n : {1, 31, 33, 500, 12345}) expect_exact_cover(plan({3}).steal_tile_ranges(n), n, std::to_string(n));
}

}  // namespace
}  // namespace dovra::ep_cpu::task_runtime
