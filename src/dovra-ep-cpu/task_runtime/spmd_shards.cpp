// How a dispatch cuts n work units: fixed shards in proportion to the groups'
// weights (members of a group in permuted order), or steal tiles that the
// participants claim one by one.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "dovra-ep-cpu/task_runtime/spmd_shards.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"
#include "dovra-support/text.hpp"
#include <utility>

namespace dovra::ep_cpu::task_runtime {

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMinTileUnits = 32;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<uint64_t>::max();
  return product;
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

std::optional<ChunkPermutation> prefixed(std::string_view text, std::string_view lower,
                                         std::string_view upper, ChunkPermutation::Kind kind) {
  for (std::string_view prefix : {lower, upper}) {
    if (!text.starts_with(prefix)) continue;
    std::optional<uint64_t> value = parse_decimal_u64(trim_switch_text(text.substr(prefix.size())));
    if (!value) return ChunkPermutation{};
    return ChunkPermutation{kind, *value};
  }
  return std::nullopt;
}

}  // namespace

void debug_write(std::string& out, const ShardRange& range) {
  out += fmt::format("({}, {})", range.start, range.length);
}

ChunkPermutation parse_chunk_permutation(std::optional<std::string_view> raw) {
  if (!raw) return {};
  std::string_view text = trim_switch_text(*raw);
  if (auto p = prefixed(text, "rotate:", "ROTATE:", ChunkPermutation::Kind::Rotate)) return *p;
  if (auto p = prefixed(text, "seed:", "SEED:", ChunkPermutation::Kind::Seed)) return *p;
  return {};
}

std::vector<uint64_t> member_order(const ChunkPermutation& permutation, uint64_t k) {
  std::vector<uint64_t> order(k);
  std::iota(order.begin(), order.end(), uint64_t{0});
  if (k < 2) return order;
  switch (permutation.kind) {
    case ChunkPermutation::Kind::Identity:
      break;
    case ChunkPermutation::Kind::Rotate:
      std::rotate(order.begin(), order.begin() + static_cast<ptrdiff_t>(permutation.value % k),
                  order.end());
      break;
    case ChunkPermutation::Kind::Seed: {
      // Fisher-Yates driven by SplitMix64, the same shuffle for every group.
      uint64_t state = permutation.value ^ kGolden;
      for (uint64_t j = k; j >= 2; --j) {
        state += kGolden;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::swap(order[j - 1], order[z % j]);
      }
      break;
    }
  }
  return order;
}

// ---- fixed shards ------------------------------------------------------------------

ShardRange SpmdShardPlan::unpermuted_range(uint64_t n, uint64_t index) const {
  const std::vector<uint64_t>& w = weights_;
  const uint64_t total = total_shards_;
  if (w.empty()) return index == 0 ? ShardRange{0, n} : ShardRange{n, 0};
  // The remainder of the proportional split goes to the last group that has
  // members, so no unit is left to a group nobody serves.
  size_t last = w.size() - 1;
  while (last > 0 && w[last] == 0) --last;
  uint64_t offset = 0;
  uint64_t first_member = 0;
  uint64_t given = 0;
  for (size_t g = 0; g < w.size(); ++g) {
    uint64_t share = 0;
    if (g < last)
      share = saturating_mul(n, w[g]) / total;
    else if (g == last)
      share = n - given;
    given += share;
    if (index < first_member + w[g]) {
      uint64_t i = index - first_member;
      uint64_t base = share / w[g];
      uint64_t extra = share % w[g];
      return {offset + i * base + std::min(i, extra), base + (i < extra ? 1 : 0)};
    }
    offset += share;
    first_member += w[g];
  }
  return {n, 0};
}

std::vector<ShardRange> SpmdShardPlan::weighted_shard_ranges(uint64_t n) const {
  std::vector<ShardRange> ranges;
  ranges.reserve(total_shards_);
  for (uint64_t s = 0; s < total_shards_; ++s) ranges.push_back(unpermuted_range(n, s));
  return ranges;
}

void SpmdShardPlan::permute_shard_order(std::vector<ShardRange>& ranges) const {
  if (ranges.size() <= 1 || permutation_.kind == ChunkPermutation::Kind::Identity) return;
  size_t first = 0;
  for (uint64_t weight : weights_) {
    if (first >= ranges.size()) break;
    uint64_t k = std::min<uint64_t>(weight, ranges.size() - first);
    if (k >= 2) {
      std::vector<uint64_t> order = member_order(permutation_, k);
      std::vector<ShardRange> old(ranges.begin() + first, ranges.begin() + first + k);
      for (uint64_t j = 0; j < k; ++j) ranges[first + j] = old[order[j]];
    }
    first += k;
  }
}

SpmdShardPlan::SpmdShardPlan(std::vector<uint64_t> weights, uint64_t total_shards,
                             ChunkPermutation permutation, std::optional<uint64_t> tiles_per_worker)
    : weights_(std::move(weights)), total_shards_(total_shards), permutation_(permutation),
      tiles_per_worker_(tiles_per_worker.value_or(4)) {
  // The permutation applied once to shard numbers; a dispatch then finds a
  // shard's range without building the list.
  std::vector<ShardRange> marks;
  for (uint64_t s = 0; s < total_shards_; ++s) marks.push_back({s, 0});
  permute_shard_order(marks);
  shard_source_.clear();
  for (const ShardRange& m : marks) shard_source_.push_back(m.start);
}

ShardRange SpmdShardPlan::shard_range(uint64_t n, uint64_t shard) const {
  return unpermuted_range(n, shard < shard_source_.size() ? shard_source_[shard] : shard);
}

// ---- steal tiles -----------------------------------------------------------------------

uint64_t SpmdShardPlan::steal_tile_count(uint64_t n) const {
  if (n == 0) return 1;
  uint64_t cap = std::max<uint64_t>(saturating_mul(tiles_per_worker_, total_shards_), 1);
  uint64_t by_size = std::max<uint64_t>(ceil_div(n, kMinTileUnits), 1);
  uint64_t count = std::min({by_size, cap, n});
  // As many shards as tiles: one tile per shard, the fixed schedule's.
  return total_shards_ >= count ? total_shards_ : count;
}

ShardRange SpmdShardPlan::steal_tile(uint64_t n, uint64_t count, uint64_t i) const {
  if (n == 0) return {0, 0};
  if (count == total_shards_) return shard_range(n, i);
  auto end_of = [&](uint64_t tile) -> uint64_t {  // tile counts from 1
    if (tile == 0) return 0;
    if (tile == count) return n;
    return std::min(n, ceil_div(saturating_mul(n, tile), count));
  };
  uint64_t start = end_of(i), end = std::max(start, end_of(i + 1));
  return {start, end - start};
}

std::vector<ShardRange> SpmdShardPlan::steal_tile_ranges(uint64_t n) const {
  uint64_t count = steal_tile_count(n);
  std::vector<ShardRange> tiles;
  tiles.reserve(count);
  for (uint64_t i = 0; i < count; ++i) tiles.push_back(steal_tile(n, count, i));
  return tiles;
}

}  // namespace dovra::ep_cpu::task_runtime
