// How a dispatch on the SPMD decode pool cuts n work units.
//
// Fixed shards: one contiguous range per participant, the groups' shares in
// proportion to their weights (workers, plus the dispatcher in the last group
// when it takes part) and each group's share split evenly over its members;
// a chunk permutation then fixes which member gets which of its group's
// ranges, the same at every dispatch, so a unit count always lands on the
// same threads. Steal tiles: at most a few tiles per participant, each of at
// least 32 units where possible, claimed one by one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovra::ep_cpu::task_runtime {

// A (start, length) range of work units.
struct ShardRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ShardRange&) const = default;
};
void debug_write(std::string& out, const ShardRange& range);

// Which member of a group receives which of the group's ranges.
struct ChunkPermutation {
  enum class Kind { Identity, Rotate, Seed };
  Kind kind = Kind::Identity;
  uint64_t value = 0;  // the rotation, or the seed
  bool operator==(const ChunkPermutation&) const = default;
};

// TALVO_CPU_DECODE_CHUNK_PERMUTATION: "rotate:<n>" / "ROTATE:<n>" or
// "seed:<n>" / "SEED:<n>" (trimmed); anything else is the identity.
ChunkPermutation parse_chunk_permutation(std::optional<std::string_view> raw);

// The member order a permutation gives a group of k members: new position j
// takes the range of old position order[j].
std::vector<uint64_t> member_order(const ChunkPermutation& permutation, uint64_t k);


class SpmdShardPlan {
 public:
  SpmdShardPlan() = default;
  // `weights`: one per group; `total_shards`: their sum (the workers, plus
  // the dispatcher when it takes part); `tiles_per_worker`: the steal cap per
  // shard (empty: 4).
  SpmdShardPlan(std::vector<uint64_t> weights, uint64_t total_shards, ChunkPermutation permutation,
                std::optional<uint64_t> tiles_per_worker);

  const std::vector<uint64_t>& weights() const { return weights_; }
  uint64_t total_shards() const { return total_shards_; }
  const ChunkPermutation& permutation() const { return permutation_; }

  // One range per shard (worker order, the dispatcher's last), before the
  // permutation.
  std::vector<ShardRange> weighted_shard_ranges(uint64_t n) const;
  // Reorders the members' ranges group by group.
  void permute_shard_order(std::vector<ShardRange>& ranges) const;
  // The permuted range of one shard, without building the list.
  ShardRange shard_range(uint64_t n, uint64_t shard) const;
  // The steal tiles of n units: one empty tile for n = 0; the permuted
  // shards when there are at least as many shards as tiles.
  std::vector<ShardRange> steal_tile_ranges(uint64_t n) const;
  uint64_t steal_tile_count(uint64_t n) const;
  // Tile i of the `count` tiles of n units.
  ShardRange steal_tile(uint64_t n, uint64_t count, uint64_t i) const;

 private:
  ShardRange unpermuted_range(uint64_t n, uint64_t index) const;

  std::vector<uint64_t> weights_;
  uint64_t total_shards_ = 0;
  ChunkPermutation permutation_;
  uint64_t tiles_per_worker_ = 4;
  std::vector<uint64_t> shard_source_;  // shard -> its unpermuted range
};

}  // namespace dovra::ep_cpu::task_runtime
