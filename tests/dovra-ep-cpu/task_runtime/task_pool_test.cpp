// The task pool: sizing, naming, claiming order, failures, declines, and
// many concurrent batches. Every wait here is bounded; none checks timing.
#include "dovra-ep-cpu/task_runtime/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dovra-ep-cpu/task_runtime/futex.hpp"
#include "dovra-ep-cpu/task_runtime/thread_name.hpp"
#include "dovra-ep-cpu/task_runtime/thread_spawn.hpp"
#include "dovra-ep-cpu/task_runtime/worker_loop.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::task_runtime {
namespace {

constexpr uint64_t kBoundNs = 60ull * 1000000000ull;  // a generous bound for stalled waits

// Waits (yielding) until `done()`; false when the bound passed first.
template <class Pred>
bool wait_bounded(Pred done) {
  uint64_t start = monotonic_ns();
  while (!done()) {
    if (monotonic_ns() - start > kBoundNs) return false;
    std::this_thread::yield();
  }
  return true;
}

std::unique_ptr<TaskPool> started(uint64_t threads) {
  auto pool = TaskPool::start(threads);
  EXPECT_TRUE(pool.is_ok());
  return std::move(pool).value();
}

TEST(TaskPoolSizing, FollowsPhysicalCoresAboveEight) {
  EXPECT_EQ(task_pool_thread_count_for(16, 8), 8u);
  EXPECT_EQ(task_pool_thread_count_for(64, 32), 32u);
  EXPECT_EQ(task_pool_thread_count_for(12, 6), 8u);
  EXPECT_EQ(task_pool_thread_count_for(4, 2), 4u);
  EXPECT_EQ(task_pool_thread_count_for(12, std::nullopt), 12u);
  EXPECT_EQ(task_pool_thread_count_for(0, std::nullopt), 1u);
  EXPECT_GE(task_pool_thread_count(), 1u);
}

TEST(TaskPoolSizing, WaitLimitsPrintAsDurations) {
  EXPECT_EQ(format_wait_duration(TaskPool::kReadyTimeoutNs), "120s");
  EXPECT_EQ(format_wait_duration(1500000000), "1.5s");
  EXPECT_EQ(format_wait_duration(250000000), "250ms");
}

TEST(TaskPool, OneThreadHasNoWorkersAndDeclines) {
  auto pool = started(1);
  EXPECT_EQ(pool->worker_count(), 0u);
  int calls = 0;
  auto body = [&](uint64_t) { ++calls; };
  EXPECT_FALSE(pool->try_dispatch(5, body));
  EXPECT_TRUE(pool->try_dispatch(0, body));
  EXPECT_EQ(calls, 0);
}

TEST(TaskPool, WorkersAreNamedAndAllTakePart) {
  auto pool = started(4);
  ASSERT_EQ(pool->worker_count(), 3u);
  std::atomic<int> arrived{0};
  std::mutex m;
  std::set<std::string> names;
  bool all_met = true;
  // Each task waits for the other three, so every participant holds one.
  auto body = [&](uint64_t) {
    arrived.fetch_add(1);
    bool met = wait_bounded([&] { return arrived.load() >= 4; });
    std::lock_guard<std::mutex> lock(m);
    all_met = all_met && met;
    names.insert(current_thread_name().value_or("caller"));
  };
  ASSERT_TRUE(pool->try_dispatch(4, body));
  EXPECT_TRUE(all_met);
  EXPECT_EQ(names, (std::set<std::string>{"caller", "dovra-task-0", "dovra-task-1", "dovra-task-2"}));
}

TEST(TaskPool, EveryIndexRunsOnceInDescendingOrderPerThread) {
  auto pool = started(4);
  constexpr uint64_t n = 5000;
  std::vector<std::atomic<int>> runs(n);
  std::mutex m;
  std::map<std::thread::id, std::vector<uint64_t>> order;
  auto body = [&](uint64_t i) {
    runs[i].fetch_add(1);
    std::lock_guard<std::mutex> lock(m);
    order[std::this_thread::get_id()].push_back(i);
  };
  ASSERT_TRUE(pool->try_dispatch(n, body));
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  for (auto& [thread, indices] : order)
    for (size_t k = 1; k < indices.size(); ++k) EXPECT_GT(indices[k - 1], indices[k]);
  EXPECT_TRUE(inside_task_body() == false);
}

TEST(TaskPool, FailuresRunTheRestAndReraiseWithTheirMessage) {
  auto pool = started(3);
  std::atomic<int> ran{0};
  auto body = [&](uint64_t i) {
    ran.fetch_add(1);
    if (i == 3 || i == 7) support::panic("boom in task " + std::to_string(i));
  };
  try {
    pool->try_dispatch(20, body);
    FAIL() << "the failure was not re-raised";
  } catch (const support::InternalFault& fault) {
    std::string text = fault.what();
    EXPECT_EQ(text.rfind(kTaskPanickedText, 0), 0u) << text;
    EXPECT_NE(text.find("boom in task "), std::string::npos) << text;
  }
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(pool->shared().free_mask.load(), 0xFFu);  // the slot is free again
  EXPECT_FALSE(inside_task_body());
  // The pool keeps working after a failed batch.
  std::atomic<int> after{0};
  auto count = [&](uint64_t) { after.fetch_add(1); };
  EXPECT_TRUE(pool->try_dispatch(10, count));
  EXPECT_EQ(after.load(), 10);
}

TEST(TaskPool, UnpublishedSlotIsABrokenInvariant) {
  try {
    unpublished_slot_body(nullptr, 0);
    FAIL();
  } catch (const support::InternalFault& fault) {
    EXPECT_STREQ(fault.what(), kUnpublishedSlotText);
  }
}

TEST(TaskPool, NinthConcurrentBatchIsDeclined) {
  auto pool = started(2);
  std::atomic<bool> release{false};
  std::atomic<int> held{0};
  auto hold = [&](uint64_t) {
    held.fetch_add(1);
    wait_bounded([&] { return release.load(); });
  };
  std::vector<std::thread> holders;
  for (int k = 0; k < 8; ++k) holders.emplace_back([&] { EXPECT_TRUE(pool->try_dispatch(1, hold)); });
  ASSERT_TRUE(wait_bounded([&] { return pool->shared().free_mask.load() == 0; }));
  int ninth = 0;
  auto count = [&](uint64_t) { ++ninth; };
  EXPECT_FALSE(pool->try_dispatch(3, count));
  EXPECT_EQ(ninth, 0);
  release.store(true);
  for (auto& t : holders) t.join();
  EXPECT_EQ(held.load(), 8);
  EXPECT_EQ(pool->shared().free_mask.load(), 0xFFu);
}

TEST(TaskPool, StoppedPoolDeclines) {
  auto pool = started(3);
  pool->stop_workers();
  auto body = [](uint64_t) {};
  EXPECT_FALSE(pool->try_dispatch(4, body));
  EXPECT_TRUE(pool->shared().stop.load());
}

TEST(TaskPool, IdleWorkersSleepAndWakeForANewBatch) {
  auto pool = started(3);
  ASSERT_TRUE(wait_bounded([&] { return pool->shared().futex_sleeps.load() >= 2; }));
  std::atomic<int> ran{0};
  auto body = [&](uint64_t) { ran.fetch_add(1); };
  ASSERT_TRUE(pool->try_dispatch(64, body));
  EXPECT_EQ(ran.load(), 64);
}

TEST(TaskPoolWorker, ScanStartsAtItsOwnSlot) {
  EXPECT_EQ(worker_scan_slot(9, 0), 1u);
  EXPECT_EQ(worker_scan_slot(9, 7), 0u);
  EXPECT_EQ(worker_scan_slot(2, 6), 0u);
}

// Thousands of short batches from several dispatchers at once: every task of
// every batch runs exactly once, whether the pool took the batch or the
// dispatcher ran it itself after a decline.
TEST(TaskPoolStress, ThousandsOfShortBatchesLoseNoWork) {
  auto pool = started(4);
  constexpr int kDispatchers = 6, kBatches = 1500;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int d = 0; d < kDispatchers; ++d) {
    threads.emplace_back([&, d] {
      for (int b = 0; b < kBatches; ++b) {
        uint64_t n = 1 + (static_cast<uint64_t>(b) * 7 + d) % 48;
        std::vector<uint8_t> hits(n, 0);
        auto body = [&](uint64_t i) { hits[i] += 1; };
        if (!pool->try_dispatch(n, body))
          for (uint64_t i = 0; i < n; ++i) body(i);
        for (uint64_t i = 0; i < n; ++i)
          if (hits[i] != 1) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(pool->shared().free_mask.load(), 0xFFu);
  EXPECT_EQ(pool->shared().active_mask.load(), 0u);
}

}  // namespace
}  // namespace dovra::ep_cpu::task_runtime
