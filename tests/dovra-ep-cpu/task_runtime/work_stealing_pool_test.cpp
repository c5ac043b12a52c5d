// The work-stealing pool: names and start hooks, fork-join coverage, failure
// propagation, callers inside and outside the pool, and the global pool.
#include "dovra-ep-cpu/task_runtime/work_stealing_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dovra-ep-cpu/task_runtime/thread_name.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::task_runtime {
namespace {

std::shared_ptr<WorkStealingPool> built(WorkPoolOptions options) {
  auto pool = WorkStealingPool::build(std::move(options));
  EXPECT_TRUE(pool.is_ok());
  return std::move(pool).value();
}

uint64_t fib(WorkStealingPool& pool, uint64_t n) {
  if (n < 2) return n;
  uint64_t a = 0, b = 0;
  pool.join([&] { a = fib(pool, n - 1); }, [&] { b = fib(pool, n - 2); });
  return a + b;
}

TEST(WorkStealingPool, ThreadsAreNamedAndStarted) {
  std::mutex m;
  std::set<uint64_t> started;
  auto pool = built({3, [](uint64_t i) { return "test-pool-" + std::to_string(i); },
                     [&](uint64_t i) {
                       std::lock_guard<std::mutex> lock(m);
                       started.insert(i);
                     }});
  EXPECT_EQ(pool->thread_count(), 3u);
  EXPECT_FALSE(pool->owns_current_thread());
  std::string name;
  std::optional<uint64_t> index;
  pool->run([&] {
    name = current_thread_name().value_or("");
    index = pool->current_thread_index();
  });
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(name, "test-pool-" + std::to_string(*index));
  // The start hook ran on every thread before it took work; all three exist.
  pool->parallel_for(300, [](uint64_t) {});
  pool.reset();  // joins the threads, so the hook calls are complete
  EXPECT_EQ(started, (std::set<uint64_t>{0, 1, 2}));
}

TEST(WorkStealingPool, ForkJoinComputesAndCovers) {
  auto pool = built({4, {}, {}});
  EXPECT_EQ(fib(*pool, 20), 6765u);
  std::vector<std::atomic<int>> hits(10007);
  pool->parallel_for(hits.size(), [&](uint64_t i) { hits[i].fetch_add(1); });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  std::vector<uint8_t> bytes(1000, 0);
  pool->for_each_chunk(std::span<uint8_t>(bytes), 64, [](uint64_t chunk, std::span<uint8_t> part) {
    for (auto& b : part) b = static_cast<uint8_t>(chunk + 1);
  });
  for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], i / 64 + 1);
}

TEST(WorkStealingPool, FailuresReachTheCallerAfterTheRestFinished) {
  auto pool = built({3, {}, {}});
  std::atomic<int> ran{0};
  try {
    pool->parallel_for(1000, [&](uint64_t i) {
      ran.fetch_add(1);
      if (i == 517) support::panic("item 517 failed");
    });
    FAIL();
  } catch (const support::InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "item 517 failed");
  }
  EXPECT_GE(ran.load(), 1);
  EXPECT_EQ(fib(*pool, 15), 610u);  // still healthy
}

// Loops nested in loop bodies (and in forks) from a caller outside the pool:
// every pair runs once, every body on one of the pool's threads, and a
// failure deep inside reaches the outside caller.
TEST(WorkStealingPool, NestedLoopsRunEveryIndexOnPoolThreads) {
  auto pool = built({4, {}, {}});
  constexpr uint64_t kOuter = 37, kInner = 23;
  std::vector<std::atomic<int>> hits(kOuter * kInner * 2);
  std::atomic<bool> off_pool{false};
  pool->parallel_for(kOuter, [&](uint64_t i) {
    if (!pool->owns_current_thread()) off_pool = true;
    pool->join(
        [&] {
          pool->parallel_for(kInner, [&](uint64_t j) {
            if (!pool->owns_current_thread()) off_pool = true;
            hits[i * kInner + j].fetch_add(1);
          });
        },
        [&] {
          pool->parallel_for(kInner, [&](uint64_t j) { hits[(kOuter + i) * kInner + j].fetch_add(1); });
        });
  });
  EXPECT_FALSE(off_pool.load());
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  EXPECT_THROW(pool->parallel_for(8, [&](uint64_t i) {
    pool->parallel_for(8, [&](uint64_t j) {
      if (i == 5 && j == 6) support::panic("inner item failed");
    });
  }),
               support::InternalFault);
  EXPECT_EQ(fib(*pool, 15), 610u);
}

TEST(WorkStealingPool, CallsFromInsideRunDirectly) {
  auto pool = built({2, {}, {}});
  bool same_thread = false;
  pool->run([&] {
    std::thread::id self = std::this_thread::get_id();
    pool->run([&] { same_thread = std::this_thread::get_id() == self; });
  });
  EXPECT_TRUE(same_thread);
}

TEST(WorkStealingPool, ManyOutsideCallersAtOnce) {
  auto pool = built({3, {}, {}});
  std::atomic<uint64_t> sum{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c)
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round)
        pool->parallel_for(50, [&](uint64_t i) { sum.fetch_add(i); });
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(sum.load(), 6u * 200u * (49u * 50u / 2u));
}

TEST(WorkStealingPool, GlobalPoolIsBuiltOnce) {
  WorkStealingPool& pool = global_work_pool();
  EXPECT_GE(pool.thread_count(), 1u);
  EXPECT_EQ(&global_work_pool(), &pool);
  auto again = build_global_work_pool({2, {}, {}});
  ASSERT_TRUE(again.is_err());
  EXPECT_EQ(again.error(), kGlobalPoolAlreadyBuiltText);
}

}  // namespace
}  // namespace dovra::ep_cpu::task_runtime
