#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dovra-memory-governor/large_alloc_cache.hpp"
#include "dovra-memory-governor/memory_governor.hpp"

namespace dovra::memory {
namespace {

// Many threads take, split, absorb, partially release and drop leases on one
// tier whose limit they contend for; the limit must hold at every charge and
// the counter must come back to exactly zero.
TEST(GovernorConcurrency, LeasesTakenAndDroppedOnManyThreadsBalance) {
  constexpr uint64_t kLimit = 64 * 1024;
  auto ledger = LeaseLedger::with_limits({kLimit, kLimit, 0});
  LedgerGovernor g(ledger);
  std::atomic<uint64_t> granted{0}, refused{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<LeaseGuard> held;
      for (int i = 0; i < 4000; ++i) {
        uint64_t bytes = 64 + static_cast<uint64_t>((i * 37 + t * 11) % 2048);
        MemoryTier tier = (i % 3 == 0) ? MemoryTier::Host : MemoryTier::Device;
        auto lease = g.try_lease(tier, bytes, MemoryRole::workspace(true), t);
        if (g.used(tier) > kLimit) over = true;
        if (lease.is_err()) {
          ++refused;
        } else {
          ++granted;
          if (i % 5 == 0) {
            auto sib = lease->lease_sibling(16);
            if (sib.is_ok()) (void)lease->absorb_sibling(std::move(sib).value());
          }
          if (i % 7 == 0) lease->release_up_to(bytes / 2);
          held.push_back(std::move(lease).value());
        }
        if (held.size() > 6) held.erase(held.begin(), held.begin() + 3);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over.load());
  EXPECT_GT(granted.load(), 0u);
  EXPECT_EQ(g.used(MemoryTier::Device), 0u);
  EXPECT_EQ(g.used(MemoryTier::Host), 0u);
  EXPECT_EQ(g.available(MemoryTier::Device), kLimit);
}

// Leases change hands between threads: taken on one, dropped on another.
TEST(GovernorConcurrency, LeasesDroppedOnOtherThreads) {
  auto ledger = LeaseLedger::with_limits({1 << 20, 0, 0});
  std::vector<LeaseGuard> made;
  for (int i = 0; i < 256; ++i)
    made.push_back(std::move(ledger->try_lease(MemoryTier::Device, 1000, MemoryRole::weights(), 0)).value());
  EXPECT_EQ(ledger->used(MemoryTier::Device), 256000u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    std::vector<LeaseGuard> share;
    for (int i = t; i < 256; i += 4) share.push_back(std::move(made[i]));
    threads.emplace_back([s = std::move(share)]() mutable { s.clear(); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ledger->used(MemoryTier::Device), 0u);
}

TEST(CacheConcurrency, ConcurrentPutsNeverKeepMoreThanTheBudget) {
  constexpr uint64_t kBlock = 4096;
  LargeAllocCache cache(8 * kBlock, 0);
  std::vector<std::thread> threads;
  std::atomic<bool> over{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      uint64_t align = t % 2 ? 64 : 128;
      for (int i = 0; i < 500; ++i) {
        auto a = cache.take(kBlock, align);
        auto b = cache.take(kBlock, align);
        ASSERT_TRUE(a.is_ok() && b.is_ok());
        cache.put(*a, kBlock, align);
        cache.put(*b, kBlock, align);
        if (cache.stats().retained_bytes > 8 * kBlock) over = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  LargeAllocCacheStats s = cache.stats();
  EXPECT_FALSE(over.load());
  EXPECT_LE(s.retained_bytes, 8 * kBlock);
  EXPECT_EQ(s.hits + s.misses, 8u * 500 * 2);
  // Every block is either kept or went back: kept = accepted − handed out.
  EXPECT_EQ(s.retained_bytes, (s.retained - s.hits) * kBlock);
  EXPECT_EQ(s.retained + s.rejected, 8u * 500 * 2);
}

}  // namespace
}  // namespace dovra::memory
