// The decode-time task helpers attention kernels split their work with
// (for_each_task_decode, for_each_chunk_decode) on the SPMD decode pool, and
// the pool's dispatch counters. These run under ThreadSanitizer in
// `make tsan`: two threads in decode mode step concurrently, each with a task
// that dispatches again from inside (run inline), and every task runs once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dovra-ep-cpu/task_runtime/decode_dispatch.hpp"
#include "dovra-ep-cpu/task_runtime/decode_mode.hpp"
#include "dovra-ep-cpu/task_runtime/decode_parallel.hpp"
#include "spmd_test_support.hpp"

namespace dovra::ep_cpu::task_runtime {
namespace {

using testing::TestPoolEnv;

struct Counts {
  uint64_t jobs, busy, after_shutdown;
};
Counts counts(const SpmdDecodePool& pool) {
  const SpmdPoolShared& sh = pool.shared();
  return {sh.dispatched_jobs.load(), sh.inline_busy_dispatches.load(), sh.inline_after_shutdown_dispatches.load()};
}

TEST(SpmdDispatchCounters, PublishedNestedAndAfterShutdownDispatchesAreCounted) {
  TestPoolEnv env;
  auto pool = env.unpinned(2, true);
  std::atomic<uint64_t> units{0};
  spmd_dispatch_fixed(*pool, 6, [&](ShardRange outer) {
    // Every participant dispatches once more while the pool is held.
    spmd_dispatch_fixed(*pool, 4, [&](ShardRange inner) { units += inner.length; });
    units += outer.length;
  });
  Counts c = counts(*pool);
  EXPECT_EQ(c.jobs, 1u);
  EXPECT_EQ(c.busy, pool->total_shards());  // one nested dispatch per participant that got a range
  EXPECT_EQ(c.after_shutdown, 0u);
  EXPECT_EQ(units.load(), 6u + 4u * pool->total_shards());

  pool->shutdown();
  for (int step = 0; step < 2; ++step) {
    std::vector<uint32_t> hits(9, 0);
    spmd_dispatch_fixed(*pool, 9, [&](ShardRange r) {
      for (uint64_t u = r.start; u < r.start + r.length; ++u) ++hits[u];
    });
    EXPECT_EQ(hits, std::vector<uint32_t>(9, 1));
  }
  c = counts(*pool);
  EXPECT_EQ(c.jobs, 1u);
  EXPECT_EQ(c.after_shutdown, 2u);
}

// One decode step's helpers: 37 tasks (one of them dispatching 5 more from
// inside) and a 10-value output in chunks of 4; false on a lost or repeated
// task.
bool decode_step() {
  std::vector<uint32_t> hits(37, 0), inner(5, 0);
  for_each_task_decode(37, [&](uint64_t i) {
    ++hits[i];
    if (i == 17) for_each_task_decode(5, [&](uint64_t k) { ++inner[k]; });
  });
  std::vector<float> out(10, 0.0f);
  std::vector<uint64_t> chunk_lens(3, 0);
  for_each_chunk_decode(std::span<float>(out), 4, [&](uint64_t i, std::span<float> chunk) {
    chunk_lens[i] = chunk.size();
    for (float& x : chunk) x += 1.0f;
  });
  return hits == std::vector<uint32_t>(37, 1) && inner == std::vector<uint32_t>(5, 1) &&
         out == std::vector<float>(10, 1.0f) && chunk_lens == std::vector<uint64_t>{4, 4, 2};
}

TEST(DecodeAttentionTasks, TwoDecodingThreadsShareThePoolAndNestedTasksRunInline) {
  std::atomic<int> failures{0};
  auto decoder = [&] {
    DecodeModeScope scope(DecodeModeFlags{true, false});
    for (int step = 0; step < 300; ++step)
      if (!decode_step()) ++failures;
  };
  std::thread a(decoder), b(decoder);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  // Outside decode mode the same helpers use the general pools.
  EXPECT_TRUE(decode_step());
}

TEST(DecodeAttentionTasks, OneTaskRunsOnTheCallingThreadWithoutThePool) {
  DecodeModeScope scope(DecodeModeFlags{true, false});
  const SpmdDecodePool* pool = persistent_decode_pool();
  if (pool == nullptr) GTEST_SKIP() << "this process has no SPMD decode pool";
  const Counts before = counts(*pool);
  std::thread::id ran_on;
  for_each_task_decode(1, [&](uint64_t) { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  const Counts after = counts(*pool);
  EXPECT_EQ(after.jobs, before.jobs);
  EXPECT_EQ(after.busy, before.busy);
}

}  // namespace
}  // namespace dovra::ep_cpu::task_runtime
