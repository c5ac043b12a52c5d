// Spawning the SPMD decode pool: worker numbering, names and pins, shard
// weights, the dispatcher's reserved CPU, start failures, the readiness
// limit, the mandatory-pin fallback and the placement verdict.
#include "dovra-ep-cpu/task_runtime/spmd_pool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "dovra-ep-cpu/task_runtime/spmd_dispatch.hpp"
#include "dovra-ep-cpu/task_runtime/thread_name.hpp"
#include "spmd_test_support.hpp"

namespace dovra::ep_cpu::task_runtime {
namespace {

using testing::has_cpus_up_to;
using testing::TestPoolEnv;

// What each worker saw of itself while running one job.
struct Seen {
  std::string name;
  CpuList cpus;
};

std::vector<Seen> seen_by_workers(const SpmdDecodePool& pool) {
  std::vector<Seen> seen(pool.worker_count());
  std::mutex m;
  struct Job {
    std::vector<Seen>* seen;
    std::mutex* m;
  } job{&seen, &m};
  SpmdPoolShared& sh = pool.shared();
  bool idle = false;
  EXPECT_TRUE(sh.busy.compare_exchange_strong(idle, true));
  SpmdDecodePool::publish_job(
      sh,
      [](void* data, uint64_t w) {
        auto* j = static_cast<Job*>(data);
        Seen s{current_thread_name().value_or(""), process_allowed_cpus().value()};
        std::lock_guard<std::mutex> lock(*j->m);
        (*j->seen)[w] = std::move(s);
      },
      &job, pool.group_participants());
  SpmdDecodePool::wait_for_workers(sh);
  sh.busy.store(false);
  return seen;
}

TEST(SpmdPoolSpawn, OneGroupWithTheDispatcherTakingPart) {
  if (!has_cpus_up_to(3)) GTEST_SKIP() << "needs CPUs 0-3";
  TestPoolEnv env;
  auto pool = env.spawn({{CpuList{0, 1, 2, 3}, 0, 3}}, env.options(true));
  EXPECT_EQ(pool->worker_count(), 3u);
  EXPECT_EQ(pool->dispatcher_cpu(), CpuId{3});
  EXPECT_EQ(pool->dispatcher_shard(), uint64_t{3});
  EXPECT_EQ(pool->shard_weights(), (std::vector<uint64_t>{4}));
  EXPECT_EQ(pool->group_participants(), (std::vector<uint64_t>{3}));
  EXPECT_EQ(pool->total_shards(), 4u);
  std::vector<Seen> seen = seen_by_workers(*pool);
  for (uint64_t w = 0; w < 3; ++w) {
    EXPECT_EQ(seen[w].name, fmt::format("talvo-spmd-n0-{}", w));
    EXPECT_EQ(seen[w].cpus, CpuList{w});
    EXPECT_EQ(pool->announcements()[w].pin, PinOutcome::Pinned);
    EXPECT_EQ(pool->announcements()[w].requested_cpu, CpuId{w});
    EXPECT_TRUE(pool->announcements()[w].thread_id.has_value());
  }
}

TEST(SpmdPoolSpawn, WorkersNumberedAcrossGroupsAndPinnedRoundTheirList) {
  TestPoolEnv env;
  // Two unpinned groups of 7 without the dispatcher: workers 0-6, then 7-13.
  auto two = env.spawn({{CpuList{}, 0, 7}, {CpuList{}, 1, 7}}, env.options(false));
  EXPECT_EQ(two->shard_weights(), (std::vector<uint64_t>{7, 7}));
  EXPECT_EQ(two->total_shards(), 14u);
  EXPECT_FALSE(two->dispatcher_cpu().has_value());
  EXPECT_FALSE(two->dispatcher_shard().has_value());
  std::vector<Seen> seen = seen_by_workers(*two);
  for (uint64_t w = 0; w < 14; ++w) EXPECT_EQ(seen[w].name, fmt::format("talvo-spmd-n{}-{}", w / 7, w));
  EXPECT_EQ(two->placement().kind, WorkerPlacement::Kind::Unpinned);

  if (!has_cpus_up_to(5)) GTEST_SKIP() << "needs CPUs 4 and 5";
  auto wrapped = env.spawn({{CpuList{4, 5}, 0, 4}}, env.options(false));
  seen = seen_by_workers(*wrapped);
  const CpuList expected[] = {{4}, {5}, {4}, {5}};
  for (uint64_t w = 0; w < 4; ++w) EXPECT_EQ(seen[w].cpus, expected[w]) << w;
  // No CPU is left for a dispatcher beyond the four workers.
  EXPECT_FALSE(wrapped->dispatcher_cpu().has_value());
}

TEST(SpmdPoolSpawn, ZeroWorkersIsTheDispatcherOnly) {
  TestPoolEnv env;
  auto pool = env.spawn({{CpuList{0, 1}, 0, 0}}, env.options(true));
  EXPECT_EQ(pool->worker_count(), 0u);
  EXPECT_EQ(pool->total_shards(), 1u);
  EXPECT_EQ(pool->dispatcher_shard(), uint64_t{0});
  EXPECT_EQ(pool->dispatcher_cpu(), CpuId{0});
  std::vector<ShardRange> calls;
  spmd_dispatch_fixed(*pool, 9, [&](ShardRange r) { calls.push_back(r); });
  EXPECT_EQ(calls, (std::vector<ShardRange>{{0, 9}}));
}

TEST(SpmdPoolSpawn, ARefusedThreadJoinsTheStartedWorkersAndFails) {
  TestPoolEnv env;
  std::atomic<int> started{0}, finished{0};
  SpmdSpawnOptions options = env.options(false);
  options.start_thread = [&](std::string name, std::function<void()> body)
      -> support::Result<pthread_t, std::string> {
    if (started.load() == 2) return support::err(std::string("Resource temporarily unavailable (os error 11)"));
    ++started;
    return start_named_thread(std::move(name), [&finished, body = std::move(body)] {
      body();
      ++finished;
    });
  };
  auto pool = SpmdDecodePool::spawn({{CpuList{}, 0, 4}}, std::move(options));
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(),
            "spawn persistent SPMD decode worker: Resource temporarily unavailable (os error 11)");
  // Both started workers were stopped and joined before the spawn returned.
  EXPECT_EQ(finished.load(), 2);
}

TEST(SpmdPoolSpawn, AWorkerThatNeverAnnouncesFailsAfterTheLimit) {
  TestPoolEnv env;
  auto release = std::make_shared<std::atomic<bool>>(false);
  SpmdSpawnOptions options = env.options(false);
  options.ready_timeout_ns = 20'000'000;  // 20 ms
  options.start_thread = [release](std::string name, std::function<void()> body) {
    return start_named_thread(std::move(name), [release, body = std::move(body)] {
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      body();  // announces late, sees the shutdown and leaves
    });
  };
  auto pool = SpmdDecodePool::spawn({{CpuList{}, 0, 2}}, std::move(options));
  release->store(true);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(),
            "persistent SPMD decode pool never became ready: 0 of 2 workers announced within 20ms. A "
            "worker most likely panicked before entering its loop; failing here rather than "
            "spinning on a condition that can no longer be satisfied.");
}

TEST(SpmdPoolSpawn, AnUnprovedMandatoryPinFallsBackToTheDispatcherOnly) {
  TestPoolEnv env(true);
  SpmdSpawnOptions options = env.options(false);
  options.mandatory_dispatcher_pin = true;
  // CPU 4095 does not exist here: the worker's pin fails, so the layout is
  // not proved.
  ::testing::internal::CaptureStderr();
  auto pool = env.spawn({{CpuList{4095, 4094}, 0, 1}}, std::move(options));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(pool->worker_count(), 0u);
  EXPECT_EQ(pool->total_shards(), 1u);
  EXPECT_FALSE(pool->mandatory_dispatcher_pin());
  EXPECT_EQ(pool->dispatcher_cpu(), CpuId{4095});
  // The first pool note of the process is the worker's pin failure.
  EXPECT_TRUE(err.starts_with("talvo: persistent SPMD decode pool: worker 0 could not pin to cpu 4095: "
                              "sched_setaffinity(cpu=4095) failed: "))
      << err;
}

TEST(SpmdPoolSpawn, SharedCoresAreReportedOnceUnderCalibDebug) {
  if (!has_cpus_up_to(1)) GTEST_SKIP() << "needs CPUs 0 and 1";
  TestPoolEnv env(true);
  env.topology = CoreTopology{{{0, 1}}};  // both CPUs on one core
  ::testing::internal::CaptureStderr();
  auto pool = env.spawn({{CpuList{0, 1}, 0, 2}}, env.options(false));
  auto again = env.spawn({{CpuList{0, 1}, 0, 2}}, env.options(false));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(pool->placement().kind, WorkerPlacement::Kind::SharedCore);
  EXPECT_EQ(err,
            "talvo: decode pool placement is SharedCore: workers observed on [(Some(0), Some(0)), "
            "(Some(1), Some(1))]\n");
}

}  // namespace
}  // namespace dovra::ep_cpu::task_runtime
