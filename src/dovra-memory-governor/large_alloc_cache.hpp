// Freed large host blocks kept for reuse, so a block of a size just freed is
// handed out again without asking the system for fresh pages.
//
// Blocks are keyed by exact (size, alignment) in eight locked shards; the
// byte budget is enforced by a compare-and-swap before a shard is locked, so
// concurrent puts never keep more than the budget. There is no eviction:
// when the budget is full, a freed block goes straight back to the system.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dovra-memory-api/host_allocator.hpp"

namespace dovra::memory {

inline constexpr uint64_t kLargeAllocCacheMaxBlock = 1073741824;  // 1 GiB
inline constexpr uint64_t kDefaultAllocCacheFloor = 33554432;     // 32 MiB

// The smallest block size worth caching on this machine: the first size
// (256 KiB doubling to 256 MiB) whose fresh allocation costs at least 60 ns
// per touched page; 32 MiB when none does or 50 ms pass. Measured once per
// process.
uint64_t measure_alloc_cache_floor();

// TALVO_HOST_ALLOC_CACHE_FLOOR_BYTES when it parses, else the measured floor.
uint64_t host_alloc_cache_floor();

// The cache's counters at one moment (each read on its own).
struct LargeAllocCacheStats {
  uint64_t retained_bytes = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t retained = 0;
  uint64_t rejected = 0;
};

class LargeAllocCache {
 public:
  // Budget and floor of this process (environment, then machine).
  LargeAllocCache();
  // Fixed budget and floor; a budget of 0 turns the cache off.
  LargeAllocCache(uint64_t budget_bytes, uint64_t floor_bytes);
  LargeAllocCache(const LargeAllocCache&) = delete;
  LargeAllocCache& operator=(const LargeAllocCache&) = delete;
  // Frees every kept block.
  ~LargeAllocCache();

  // A kept block of exactly this size and alignment (newest first), else a
  // fresh one from HostAllocator::allocate_raw, whose error is returned as is.
  support::Result<void*, MemoryRequestError> take(uint64_t size, uint64_t alignment);
  // Keeps the block when it is eligible and fits the budget; otherwise it
  // goes back through HostAllocator::dealloc_raw. Never fails.
  void put(void* block, uint64_t size, uint64_t alignment);

  bool eligible(uint64_t size, uint64_t alignment) const;
  uint64_t budget_bytes() const { return budget_bytes_; }
  uint64_t floor_bytes() const { return floor_bytes_; }
  LargeAllocCacheStats stats() const;
  std::string debug() const;

 private:
  struct Key {
    uint64_t size = 0;
    uint64_t alignment = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  // Plain mutexes: a shard's map only changes by one push or pop, which
  // either happens whole or not at all, so a failed holder leaves it sound.
  struct Shard {
    mutable std::mutex lock;
    std::unordered_map<Key, std::vector<void*>, KeyHash> lists;
  };
  static size_t shard_of(uint64_t size, uint64_t alignment);
  bool add_retained(uint64_t size);
  void sub_retained(uint64_t size);

  HostAllocator inner_;
  std::array<Shard, 8> shards_;
  uint64_t budget_bytes_ = 0;
  uint64_t floor_bytes_ = 0;
  std::atomic<uint64_t> retained_bytes_{0};
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> retained_{0};
  std::atomic<uint64_t> rejected_{0};
};

}  // namespace dovra::memory
