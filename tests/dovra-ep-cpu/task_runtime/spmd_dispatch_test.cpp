// Dispatches on the SPMD decode pool under load (these run under
// ThreadSanitizer in `make tsan`): every unit runs exactly once over
// thousands of dispatches in both forms, nested and concurrent dispatches run
// inline, a failing body is re-raised with its message and the pool carries
// on, sleeping workers wake for a job, and a shut-down pool runs its work on
// the dispatching thread.
#include "dovra-ep-cpu/task_runtime/spmd_dispatch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "spmd_test_support.hpp"
#include "testing/fault.hpp"

namespace dovra::ep_cpu::task_runtime {
namespace {

using dovra::testing::fault_message;
using testing::TestPoolEnv;

// Runs one dispatch of n units and checks each unit ran exactly once.
void dispatch_and_check(const SpmdDecodePool& pool, uint64_t n, bool steal, std::vector<uint32_t>& hits) {
  hits.assign(n, 0);
  // Ranges are disjoint, so plain increments are safe; the dispatch's wait
  // orders them before the check.
  spmd_dispatch(pool, n, steal, [&](ShardRange r) {
    for (uint64_t u = r.start; u < r.start + r.length; ++u) ++hits[u];
  });
  for (uint64_t u = 0; u < n; ++u) ASSERT_EQ(hits[u], 1u) << "unit " << u << " of " << n << (steal ? " (steal)" : "");
}

TEST(SpmdDispatch, EveryUnitRunsOnceOverThousandsOfDispatches) {
  TestPoolEnv env;
  std::vector<std::unique_ptr<SpmdDecodePool>> pools;
  pools.push_back(env.unpinned(3, true));   // 3 workers and the dispatcher
  pools.push_back(env.unpinned(2, false));  // the dispatcher only waits
  pools.push_back(env.spawn({{CpuList{}, 0, 2}, {CpuList{}, 1, 1}}, env.options(true)));
  std::vector<uint32_t> hits;
  for (const auto& pool : pools)
    for (uint64_t i = 0; i < 1500; ++i) dispatch_and_check(*pool, (i * 37) % 301, i % 2 == 1, hits);
}

TEST(SpmdDispatch, NestedDispatchRunsInlineOnTheSameThread) {
  TestPoolEnv env;
  auto pool = env.unpinned(2, true);
  std::vector<uint32_t> hits(60 * 8, 0);
  std::atomic<int> foreign{0};
  for (int round = 0; round < 200; ++round) {
    std::fill(hits.begin(), hits.end(), 0);
    spmd_dispatch_fixed(*pool, 60, [&](ShardRange outer) {
      std::thread::id me = std::this_thread::get_id();
      for (uint64_t u = outer.start; u < outer.start + outer.length; ++u)
        spmd_dispatch_steal(*pool, 8, [&](ShardRange inner) {
          if (std::this_thread::get_id() != me) ++foreign;
          for (uint64_t k = inner.start; k < inner.start + inner.length; ++k) ++hits[u * 8 + k];
        });
    });
    for (uint32_t h : hits) ASSERT_EQ(h, 1u);
  }
  EXPECT_EQ(foreign.load(), 0);
}

TEST(SpmdDispatch, AFailedJobIsReRaisedAndTheNextDispatchSucceeds) {
  TestPoolEnv env;
  auto pool = env.unpinned(3, true);  // unit 7 of 40 lies in worker 0's shard
  std::vector<uint32_t> hits;
  for (int round = 0; round < 300; ++round) {
    std::atomic<uint64_t> ran{0};
    std::string message = fault_message([&] {
      spmd_dispatch_fixed(*pool, 40, [&](ShardRange r) {
        ran += r.length;
        if (r.start <= 7 && 7 < r.start + r.length) support::panic("row 7 refused");
      });
    });
    ASSERT_EQ(message,
              "persistent SPMD decode worker 0 panicked while executing a decode op; re-raised on the "
              "dispatching thread: row 7 refused");
    ASSERT_EQ(ran.load(), 40u);  // the other shards still ran
    dispatch_and_check(*pool, 40, round % 2 == 0, hits);
  }
}

TEST(SpmdDispatch, TheDispatchersOwnFailureWins) {
  TestPoolEnv env;
  auto pool = env.unpinned(3, true);  // the dispatcher's shard is the last
  for (int round = 0; round < 100; ++round) {
    std::string message = fault_message([&] {
      spmd_dispatch_fixed(*pool, 40, [&](ShardRange r) { support::panic(fmt::format("shard at {}", r.start)); });
    });
    ASSERT_EQ(message, "shard at 30");
  }
  std::vector<uint32_t> hits;
  dispatch_and_check(*pool, 40, false, hits);
}

TEST(SpmdDispatch, ConcurrentDispatchersEachSeeEveryUnitOnce) {
  TestPoolEnv env;
  auto pool = env.unpinned(2, true);
  auto run = [&](uint64_t seed) {
    std::vector<uint32_t> hits;
    for (uint64_t i = 0; i < 600; ++i) dispatch_and_check(*pool, (i * seed) % 257 + 1, i % 3 == 0, hits);
  };
  std::thread a(run, 13), b(run, 29);
  a.join();
  b.join();
}

TEST(SpmdDispatch, SleepingWorkersWakeForEveryJob) {
  TestPoolEnv env;
  SpmdSpawnOptions options = env.options(true);
  options.block_time_ns = 0;       // sleep at the first clock check
  options.dispatcher_yields = 0;   // and the dispatcher sleeps soon too
  options.profiling = true;
  auto pool = env.spawn({{CpuList{}, 0, 2}, {CpuList{}, 1, 1}}, std::move(options));
  std::vector<uint32_t> hits;
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // every worker asleep by now
    dispatch_and_check(*pool, 64, false, hits);
  }
  uint64_t jobs = 0, futex_wakes = 0;
  for (const SpmdWorkerStats& s : pool->shared().stats) {
    jobs += s.jobs_run.load();
    futex_wakes += s.futex_wakes.load();
  }
  EXPECT_EQ(jobs, 3u * 20u);  // each worker ran each job once
  EXPECT_GT(futex_wakes, 0u);
}

TEST(SpmdDispatch, AShutDownPoolRunsWorkInlineAndSaysSoOnce) {
  TestPoolEnv env;
  auto pool = env.unpinned(3, true);
  std::vector<uint32_t> hits;
  dispatch_and_check(*pool, 100, false, hits);
  pool->shutdown();
  EXPECT_EQ(pool->shared().exited.load(), 3u);
  ::testing::internal::CaptureStderr();
  std::thread::id me = std::this_thread::get_id();
  bool elsewhere = false;
  for (bool steal : {false, true}) {
    hits.assign(100, 0);
    spmd_dispatch(*pool, 100, steal, [&](ShardRange r) {
      elsewhere |= std::this_thread::get_id() != me;
      for (uint64_t u = r.start; u < r.start + r.length; ++u) ++hits[u];
    });
    for (uint32_t h : hits) EXPECT_EQ(h, 1u);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(err,
            "talvo: persistent SPMD decode pool was shut down; decode work runs on the dispatching "
            "thread\n");
}

}  // namespace
}  // namespace dovra::ep_cpu::task_runtime
