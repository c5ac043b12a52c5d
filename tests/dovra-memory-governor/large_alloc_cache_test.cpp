#include <gtest/gtest.h>

#include <cstdlib>

#include "dovra-memory-governor/alloc_floor.hpp"
#include "dovra-memory-governor/large_alloc_cache.hpp"

namespace dovra::memory {
namespace {

constexpr uint64_t kBlock = 64 * 1024;

void* take_ok(LargeAllocCache& cache, uint64_t size, uint64_t align) {
  auto block = cache.take(size, align);
  if (block.is_err()) ADD_FAILURE() << block.error().display();
  return block.is_ok() ? *block : nullptr;
}

TEST(LargeAllocCache, ReusesTheNewestBlockOfTheSameKey) {
  LargeAllocCache cache(1 << 20, 4096);
  void* first = take_ok(cache, kBlock, 64);
  void* second = take_ok(cache, kBlock, 64);
  cache.put(first, kBlock, 64);
  cache.put(second, kBlock, 64);
  EXPECT_EQ(cache.stats().retained_bytes, 2 * kBlock);
  EXPECT_EQ(take_ok(cache, kBlock, 64), second);  // last in, first out
  EXPECT_EQ(take_ok(cache, kBlock, 64), first);
  LargeAllocCacheStats s = cache.stats();
  EXPECT_EQ(s.hits, 2u);
  EXPECT_EQ(s.misses, 2u);
  EXPECT_EQ(s.retained, 2u);
  EXPECT_EQ(s.retained_bytes, 0u);
  cache.put(first, kBlock, 64);
  cache.put(second, kBlock, 64);
}

TEST(LargeAllocCache, KeysAreExactSizeAndAlignment) {
  LargeAllocCache cache(1 << 20, 4096);
  void* block = take_ok(cache, kBlock, 64);
  cache.put(block, kBlock, 64);
  void* other_align = take_ok(cache, kBlock, 128);
  void* other_size = take_ok(cache, kBlock + 64, 64);
  EXPECT_NE(other_align, block);
  EXPECT_NE(other_size, block);
  EXPECT_EQ(cache.stats().hits, 0u);
  EXPECT_EQ(cache.stats().retained_bytes, kBlock);
  cache.put(other_align, kBlock, 128);
  cache.put(other_size, kBlock + 64, 64);
}

TEST(LargeAllocCache, IneligibleBlocksAreNeverKept) {
  LargeAllocCache cache(uint64_t{4} << 30, 4096);
  struct Row {
    const char* why;
    uint64_t size, align;
  };
  const Row rows[] = {
      {"below the floor", 4095, 64},
      {"above 1 GiB", kLargeAllocCacheMaxBlock + 1, 64},
      {"alignment not a power of two", kBlock, 3},
  };
  for (const Row& r : rows) EXPECT_FALSE(cache.eligible(r.size, r.align)) << r.why;
  EXPECT_TRUE(cache.eligible(kLargeAllocCacheMaxBlock, 64));
  EXPECT_TRUE(cache.eligible(4096, 1));

  void* small = take_ok(cache, 4095, 64);
  cache.put(small, 4095, 64);
  // Alignment 3 cannot be allocated at all: the allocator's layout error
  // comes back unchanged, and no counter moves.
  auto odd = cache.take(kBlock, 3);
  ASSERT_TRUE(odd.is_err());
  EXPECT_EQ(odd.error().v.index(), 1u);
  LargeAllocCacheStats s = cache.stats();
  EXPECT_EQ(s.retained + s.rejected + s.hits + s.misses, 0u);
  EXPECT_EQ(s.retained_bytes, 0u);
}

TEST(LargeAllocCache, FullBudgetRejectsAndFrees) {
  LargeAllocCache cache(2 * kBlock, 0);
  void* a = take_ok(cache, kBlock, 64);
  void* b = take_ok(cache, kBlock, 64);
  void* c = take_ok(cache, kBlock, 64);
  cache.put(a, kBlock, 64);
  cache.put(b, kBlock, 64);
  cache.put(c, kBlock, 64);  // no room: goes back to the system
  LargeAllocCacheStats s = cache.stats();
  EXPECT_EQ(s.retained, 2u);
  EXPECT_EQ(s.rejected, 1u);
  EXPECT_EQ(s.retained_bytes, 2 * kBlock);
  // Taking one makes room again.
  void* again = take_ok(cache, kBlock, 64);
  cache.put(again, kBlock, 64);
  EXPECT_EQ(cache.stats().rejected, 1u);
  EXPECT_EQ(cache.stats().retained, 3u);
}

TEST(LargeAllocCache, ZeroBudgetTurnsTheCacheOff) {
  LargeAllocCache cache(0, 0);
  void* block = take_ok(cache, kBlock, 64);
  cache.put(block, kBlock, 64);
  void* again = take_ok(cache, kBlock, 64);
  cache.put(again, kBlock, 64);
  LargeAllocCacheStats s = cache.stats();
  EXPECT_EQ(s.hits + s.misses + s.retained + s.rejected + s.retained_bytes, 0u);
}

TEST(LargeAllocCache, NullBlockIsNeverKept) {
  LargeAllocCache cache(1 << 20, 0);
  cache.put(nullptr, kBlock, 64);
  EXPECT_EQ(cache.stats().retained, 0u);
  void* fresh = take_ok(cache, kBlock, 64);
  EXPECT_NE(fresh, nullptr);
  cache.put(fresh, kBlock, 64);
}

TEST(LargeAllocCache, EnvironmentSetsBudgetAndFloor) {
  struct Env {
    const char* name;
    Env(const char* n, const char* v) : name(n) { ::setenv(n, v, 1); }
    ~Env() { ::unsetenv(name); }
  };
  {
    Env bytes("TALVO_HOST_ALLOC_CACHE_BYTES", " 1024 ");
    Env floor("TALVO_HOST_ALLOC_CACHE_FLOOR_BYTES", "+512");
    LargeAllocCache cache;
    EXPECT_EQ(cache.budget_bytes(), 1024u);
    EXPECT_EQ(cache.floor_bytes(), 512u);
  }
  {
    Env bytes("TALVO_HOST_ALLOC_CACHE_BYTES", "0");
    Env floor("TALVO_HOST_ALLOC_CACHE_FLOOR_BYTES", "0");
    LargeAllocCache cache;
    EXPECT_EQ(cache.budget_bytes(), 0u);
    EXPECT_FALSE(cache.eligible(kBlock, 64));
  }
}

TEST(LargeAllocCache, DebugFormNamesEveryField) {
  LargeAllocCache cache(1 << 20, 4096);
  std::string text = cache.debug();
  EXPECT_EQ(text.rfind("LargeAllocCache { inner: HostAllocator, shards: [{}, {}, {}, {}, {}, {}, "
                       "{}, {}], budget_bytes: 1048576, floor_bytes: 4096, retained_bytes: 0, "
                       "hits: 0, misses: 0, retained: 0, rejected: 0 }",
                       0),
            0u)
      << text;
}

// ---- the floor decision, on made-up timings --------------------------------

// A machine where one fresh page costs `ns_per_page(size)` nanoseconds.
uint64_t floor_for(std::function<double(uint64_t)> ns_per_page) {
  return choose_alloc_cache_floor(
      [&](uint64_t size) { return ns_per_page(size) * static_cast<double>(size / 4096); },
      [] { return false; });
}

TEST(AllocCacheFloor, FirstSizeWhosePagesCostEnough) {
  EXPECT_EQ(floor_for([](uint64_t) { return 60.0; }), kFloorProbeFirst);
  EXPECT_EQ(floor_for([](uint64_t s) { return s >= (4u << 20) ? 75.0 : 59.9; }), 4u << 20);
  EXPECT_EQ(floor_for([](uint64_t s) { return s >= kFloorProbeLast ? 60.0 : 10.0; }),
            kFloorProbeLast);
  EXPECT_EQ(floor_for([](uint64_t) { return 10.0; }), kDefaultAllocCacheFloor);
}

TEST(AllocCacheFloor, MedianOfFiveIgnoresWarmUpAndOutliers) {
  // Per size: warm-up, then five rounds. Two slow outliers and a slow
  // warm-up must not qualify the first size; a median at the bar does.
  std::vector<double> per_page = {1000, 1000, 1000, 10, 10, 10,  // 256 KiB: median 10
                                  0, 60, 60, 60, 0, 0};          // 512 KiB: median 60
  size_t call = 0;
  uint64_t floor = choose_alloc_cache_floor(
      [&](uint64_t size) { return per_page.at(call++) * static_cast<double>(size / 4096); },
      [] { return false; });
  EXPECT_EQ(floor, 2 * kFloorProbeFirst);
  EXPECT_EQ(call, 12u);
}

TEST(AllocCacheFloor, RunningOutOfTimeGivesThirtyTwoMiB) {
  int asked = 0;
  uint64_t floor = choose_alloc_cache_floor([](uint64_t) { return 0.0; },
                                            [&] { return ++asked > 3; });
  EXPECT_EQ(floor, kDefaultAllocCacheFloor);
  EXPECT_EQ(asked, 4);  // before the first size, then after each timed round
}

TEST(AllocCacheFloor, MeasuredOnceAndWithinTheProbedRange) {
  uint64_t floor = measure_alloc_cache_floor();
  EXPECT_EQ(measure_alloc_cache_floor(), floor);
  bool probed = floor == kDefaultAllocCacheFloor;
  for (uint64_t s = kFloorProbeFirst; s <= kFloorProbeLast; s *= 2) probed |= floor == s;
  EXPECT_TRUE(probed) << floor;
}

}  // namespace
}  // namespace dovra::memory
