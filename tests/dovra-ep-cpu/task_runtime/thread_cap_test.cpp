// The one thread cap: in a child process started with TALVO_CPU_DECODE_THREADS
// or TALVO_CPU_TASK_THREADS set, every pool is built (provider initialisation's
// budget, the task pool, the global pool, the decode worker pool, the SPMD
// pool through a decode-mode dispatch, the NUMA-split pools) and its threads
// are counted by name in /proc/self/task; no pool may compute on more threads
// than the cap.
#include <dirent.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "dovra-ep-cpu/task_runtime/decode_budget.hpp"
#include "dovra-ep-cpu/task_runtime/decode_dispatch.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-ep-cpu/task_runtime/task_pool.hpp"
#include "child_counts.hpp"

namespace dovra::ep_cpu::task_runtime {
namespace {

constexpr const char* kChildSwitch = "DOVRA_THREAD_CAP_CHILD";

// The kernel's (15-byte) names of this process's threads, counted per pool.
std::map<std::string, uint64_t> threads_by_pool() {
  std::map<std::string, uint64_t> count;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return count;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(fmt::format("/proc/self/task/{}/comm", entry->d_name));
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("dovra-task-")) ++count["task"];
    else if (name.starts_with("vorq-prefill-") || name.starts_with("dovra-pool-")) ++count["global"];
    else if (name.starts_with("talvo-spmd-")) ++count["spmd"];
    else if (name.starts_with("talvo-decode-di")) ++count["numa-dispatch"];
    else if (name.starts_with("talvo-decode-n")) ++count["numa"];
    else if (name.starts_with("talvo-decode-")) ++count["decode-worker"];
  }
  closedir(dir);
  return count;
}

// Runs in the child only: builds every pool, then prints how many threads
// compute in each ("computing" counts the task pool's and a participating
// dispatcher's calling thread too).
TEST(ThreadCapChild, BuildEveryPoolAndCount) {
  if (!std::getenv(kChildSwitch)) GTEST_SKIP() << "runs in the child process of ThreadCap tests";
  ASSERT_TRUE(apply_cpu_decode_budget());
  std::atomic<uint64_t> sum{0};
  TaskPool& tasks = global_task_pool();
  auto body = [&](uint64_t i) { sum += i; };
  ASSERT_TRUE(tasks.try_dispatch(64, body) || tasks.worker_count() == 0);
  global_work_pool().parallel_for(64, [&](uint64_t i) { sum += i; });
  (void)decode_worker_pool();
  const SpmdDecodePool* spmd = nullptr;
  {
    DecodeModeScope scope(DecodeModeFlags{true, true});
    (void)numa_decode_pools();
    spmd = persistent_decode_pool();
    run_on_persistent_pool(1000, [](uint64_t) { return true; }, [&](ShardRange r) { sum += r.length; });
  }
  std::map<std::string, uint64_t> named = threads_by_pool();
  std::printf("task %llu\n", static_cast<unsigned long long>(named["task"] + 1));
  std::printf("global %llu\n", static_cast<unsigned long long>(named["global"]));
  std::printf("decode-worker %llu\n", static_cast<unsigned long long>(named["decode-worker"]));
  uint64_t dispatcher = spmd && spmd->dispatcher_shard() ? 1 : 0;
  std::printf("spmd %llu\n", static_cast<unsigned long long>(named["spmd"] + dispatcher));
  std::printf("numa %llu\n", static_cast<unsigned long long>(named["numa"]));
}

std::map<std::string, uint64_t> run_child(const std::string& env) {
  return testing::run_child_counts(fmt::format("{}=1 {}", kChildSwitch, env),
                                   "ThreadCapChild.BuildEveryPoolAndCount");
}

TEST(ThreadCap, TheDecodeThreadCountBoundsEveryPool) {
  std::map<std::string, uint64_t> counts = run_child("TALVO_CPU_DECODE_THREADS=2");
  for (const char* pool : {"task", "global", "decode-worker", "spmd", "numa"}) {
    ASSERT_TRUE(counts.contains(pool)) << pool;
    EXPECT_LE(counts[pool], 2u) << pool;
  }
  EXPECT_GE(counts["global"], 1u);  // the pools were really built
  EXPECT_GE(counts["decode-worker"], 1u);
}

TEST(ThreadCap, TheTaskThreadCountBoundsTheTaskAndGlobalPools) {
  std::map<std::string, uint64_t> counts = run_child("TALVO_CPU_TASK_THREADS=2");
  for (const char* pool : {"task", "global"}) {
    ASSERT_TRUE(counts.contains(pool)) << pool;
    EXPECT_LE(counts[pool], 2u) << pool;
    EXPECT_GE(counts[pool], 1u) << pool;
  }
}

}  // namespace
}  // namespace dovra::ep_cpu::task_runtime
