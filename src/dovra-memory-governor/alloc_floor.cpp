#include "dovra-memory-governor/alloc_floor.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "dovra-memory-api/host_allocator.hpp"
#include "dovra-memory-governor/host_budget.hpp"
#include "dovra-memory-governor/large_alloc_cache.hpp"
#include "dovra-support/env.hpp"

namespace dovra::memory {
namespace {

constexpr uint64_t kPageBytes = 4096;

// One fresh allocation, its pages touched so the kernel really provides
// them, and its free; the time it took in nanoseconds.
double fresh_allocation_round(uint64_t size) {
  auto start = std::chrono::steady_clock::now();
  support::Result<void*, MemoryRequestError> block = HostAllocator::allocate_raw(size, 64);
  if (block) {
    volatile unsigned char* bytes = static_cast<unsigned char*>(*block);
    for (uint64_t at = 0; at < size; at += kPageBytes) bytes[at] = 0x5A;
    HostAllocator::dealloc_raw(*block, size, 64);
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

uint64_t choose_alloc_cache_floor(const std::function<double(uint64_t size)>& round,
                                  const std::function<bool()>& out_of_time) {
  for (uint64_t size = kFloorProbeFirst; size <= kFloorProbeLast; size *= 2) {
    if (out_of_time()) return kDefaultAllocCacheFloor;
    round(size);  // warm-up
    std::array<double, 5> times{};
    for (double& t : times) {
      t = round(size);
      if (out_of_time()) return kDefaultAllocCacheFloor;
    }
    std::sort(times.begin(), times.end());
    double pages = static_cast<double>(size) / static_cast<double>(kPageBytes);
    if (times[2] / pages >= kFreshPageCostNs) return size;
  }
  return kDefaultAllocCacheFloor;
}

uint64_t measure_alloc_cache_floor() {
  static std::once_flag once;
  static uint64_t floor = kDefaultAllocCacheFloor;
  std::call_once(once, [] {
    auto start = std::chrono::steady_clock::now();
    auto out_of_time = [start] {
      return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(50);
    };
    floor = choose_alloc_cache_floor(fresh_allocation_round, out_of_time);
  });
  return floor;
}

uint64_t host_alloc_cache_floor() {
  if (std::optional<std::string> text = support::read_env("TALVO_HOST_ALLOC_CACHE_FLOOR_BYTES")) {
    if (std::optional<uint64_t> bytes = parse_byte_count(*text)) return *bytes;
  }
  return measure_alloc_cache_floor();
}

}  // namespace dovra::memory
