#include "dovra-memory-governor/large_alloc_cache.hpp"

#include <fmt/format.h>

#include "dovra-memory-governor/counters.hpp"
#include "dovra-memory-governor/host_budget.hpp"
#include "dovra-support/text.hpp"

namespace dovra::memory {

LargeAllocCache::LargeAllocCache()
    : LargeAllocCache(host_alloc_cache_budget(), host_alloc_cache_floor()) {}

LargeAllocCache::LargeAllocCache(uint64_t budget_bytes, uint64_t floor_bytes)
    : budget_bytes_(budget_bytes), floor_bytes_(floor_bytes) {}

LargeAllocCache::~LargeAllocCache() {
  for (Shard& shard : shards_) {
    std::unordered_map<Key, std::vector<void*>, KeyHash> lists;
    {
      std::lock_guard lock(shard.lock);
      lists.swap(shard.lists);
    }
    for (auto& [key, blocks] : lists) {
      for (void* block : blocks) {
        HostAllocator::dealloc_raw(block, key.size, key.alignment);
        sub_retained(key.size);
      }
    }
  }
}

size_t LargeAllocCache::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<uint64_t>{}(k.size * 31 + k.alignment);
}

size_t LargeAllocCache::shard_of(uint64_t size, uint64_t alignment) {
  return static_cast<size_t>((alignment ^ ((size * 978262541630485ull) >> 47)) & 7);
}

bool LargeAllocCache::eligible(uint64_t size, uint64_t alignment) const {
  bool power_of_two = alignment != 0 && (alignment & (alignment - 1)) == 0;
  return budget_bytes_ != 0 && size <= kLargeAllocCacheMaxBlock && size >= floor_bytes_ &&
         power_of_two;
}

// Claims room in the budget before any shard is locked, so concurrent puts
// can never keep more than the budget between them.
bool LargeAllocCache::add_retained(uint64_t size) {
  uint64_t current = retained_bytes_.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t after = detail::saturating_add(current, size);
    if (after > budget_bytes_) return false;
    if (retained_bytes_.compare_exchange_weak(current, after, std::memory_order_acq_rel,
                                              std::memory_order_relaxed))
      return true;
  }
}

void LargeAllocCache::sub_retained(uint64_t size) {
  detail::saturating_fetch_sub(retained_bytes_, size);
}

support::Result<void*, MemoryRequestError> LargeAllocCache::take(uint64_t size,
                                                                 uint64_t alignment) {
  if (eligible(size, alignment)) {
    void* block = nullptr;
    {
      Shard& shard = shards_[shard_of(size, alignment)];
      std::lock_guard lock(shard.lock);
      auto it = shard.lists.find(Key{size, alignment});
      if (it != shard.lists.end() && !it->second.empty()) {
        block = it->second.back();
        it->second.pop_back();
        if (it->second.empty()) shard.lists.erase(it);
      }
    }
    if (block != nullptr) {
      sub_retained(size);
      hits_.fetch_add(1, std::memory_order_relaxed);
      return block;
    }
    misses_.fetch_add(1, std::memory_order_relaxed);
  }
  return inner_.allocate_raw(size, alignment);
}

void LargeAllocCache::put(void* block, uint64_t size, uint64_t alignment) {
  // A null block was never handed out; keeping it would make a later take
  // report success with no memory behind it.
  if (block == nullptr) return;
  if (!eligible(size, alignment)) {
    inner_.dealloc_raw(block, size, alignment);
    return;
  }
  if (!add_retained(size)) {
    rejected_.fetch_add(1, std::memory_order_relaxed);
    inner_.dealloc_raw(block, size, alignment);
    return;
  }
  Shard& shard = shards_[shard_of(size, alignment)];
  std::lock_guard lock(shard.lock);
  shard.lists[Key{size, alignment}].push_back(block);
  retained_.fetch_add(1, std::memory_order_relaxed);
}

LargeAllocCacheStats LargeAllocCache::stats() const {
  return {retained_bytes_.load(), hits_.load(), misses_.load(), retained_.load(),
          rejected_.load()};
}

namespace {

struct BlockAddress {
  const void* p;
};
void debug_write(std::string& out, BlockAddress b) { out += fmt::format("{}", b.p); }

}  // namespace

std::string LargeAllocCache::debug() const {
  std::vector<std::map<std::pair<uint64_t, uint64_t>, std::vector<BlockAddress>>> shards;
  for (const Shard& shard : shards_) {
    auto& view = shards.emplace_back();
    std::lock_guard lock(shard.lock);
    for (const auto& [key, blocks] : shard.lists)
      for (void* block : blocks) view[{key.size, key.alignment}].push_back(BlockAddress{block});
  }
  std::string out;
  support::DebugStruct(out, "LargeAllocCache")
      .field("inner", support::RawText{"HostAllocator"})
      .field("shards", shards)
      .field("budget_bytes", budget_bytes_)
      .field("floor_bytes", floor_bytes_)
      .field("retained_bytes", retained_bytes_.load())
      .field("hits", hits_.load())
      .field("misses", misses_.load())
      .field("retained", retained_.load())
      .field("rejected", rejected_.load())
      .finish();
  return out;
}

}  // namespace dovra::memory
