// The parallel-for drivers: their arithmetic, the runtime they choose, and
// the behaviours kernels rely on (full coverage, nested calls inline, a full
// pool leaves the batch to the caller, failures reach the caller).
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "dovra-ep-cpu/task_runtime/futex.hpp"
#include "dovra-ep-cpu/task_runtime/topology.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::task_runtime {
namespace {

constexpr uint64_t kBoundNs = 60ull * 1000000000ull;

template <class Pred>
bool wait_bounded(Pred done) {
  uint64_t start = monotonic_ns();
  while (!done()) {
    if (monotonic_ns() - start > kBoundNs) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ParallelForArithmetic, BalancedSplitGivesTheLargerSharesFirst) {
  EXPECT_EQ(balanced_task_range(0, 4, 10), (UnitRange{0, 3}));
  EXPECT_EQ(balanced_task_range(1, 4, 10), (UnitRange{3, 6}));
  EXPECT_EQ(balanced_task_range(2, 4, 10), (UnitRange{6, 8}));
  EXPECT_EQ(balanced_task_range(3, 4, 10), (UnitRange{8, 10}));
  EXPECT_EQ(balanced_task_range(2, 4, 2), (UnitRange{2, 2}));  // empty share
  EXPECT_THROW(balanced_task_range(0, 0, 5), support::InternalFault);
}

TEST(ParallelForArithmetic, AtMostTwoTasksPerParticipant) {
  EXPECT_EQ(chunk_task_count(1000, 1, 8), 16u);
  EXPECT_EQ(chunk_task_count(3, 2, 8), 1u);
  EXPECT_EQ(chunk_task_count(1000, 0, 8), 16u);  // a minimum of 0 counts as 1
  EXPECT_EQ(chunk_task_count(1000, 1, 1), 1u);
  EXPECT_EQ(chunk_task_count(5, 1, UINT64_MAX), 5u);  // the doubling saturates
}

TEST(ParallelForArithmetic, RowBlockPlans) {
  EXPECT_FALSE(plan_transpose_rows(511, 512, 511 * 512, 8).parallel);
  RowBlockPlan t = plan_transpose_rows(512, 512, 512 * 512, 8);
  EXPECT_TRUE(t.parallel);
  EXPECT_EQ(t.rows_per_block, 128u);
  EXPECT_EQ(t.blocks, 4u);
  EXPECT_EQ(t.tasks, 4u);
  EXPECT_EQ(plan_transpose_rows(4, 100000, 400000, 8).rows_per_block, 1u);
  EXPECT_FALSE(plan_softmax_rows(1, 100000, 100000, 8).parallel);
  EXPECT_FALSE(plan_softmax_rows(100, 100, 10000, 8).parallel);
  RowBlockPlan s = plan_softmax_rows(1024, 64, 1024 * 64, 4);
  EXPECT_EQ(s.rows_per_block, 128u);  // 32 KiB of f32 per block
  EXPECT_EQ(s.blocks, 8u);
  EXPECT_EQ(s.tasks, 8u);
  EXPECT_EQ(plan_softmax_rows(64, 10000, 640000, 4).rows_per_block, 1u);
}

TEST(ParallelFor, ZeroChunkLengthIsRefused) {
  try {
    parallel_for_chunks(10, 0, 1, [](uint64_t, uint64_t) {});
    FAIL();
  } catch (const support::InternalFault& fault) {
    EXPECT_STREQ(fault.what(), kChunkZeroText);
  }
  EXPECT_THROW(check_sub_chunk_len(0), support::InternalFault);
}

TEST(ParallelFor, FewChunksRunInlineOnce) {
  std::vector<UnitRange> calls;
  parallel_for_chunks(10, 4, 2, [&](uint64_t first, uint64_t end) { calls.push_back({first, end}); });
  EXPECT_EQ(calls, (std::vector<UnitRange>{{0, 3}}));
  parallel_for_chunks(0, 4, 1, [&](uint64_t, uint64_t) { calls.push_back({9, 9}); });
  EXPECT_EQ(calls.size(), 1u);
}

TEST(ParallelFor, EveryItemIsCoveredOnce) {
  for (uint64_t n : {1ull, 7ull, 1000ull, 100003ull}) {
    for (uint64_t len : {1ull, 3ull, 64ull}) {
      std::vector<std::atomic<int>> hits(n);
      parallel_for_chunks(n, len, 1, [&](uint64_t first, uint64_t end) {
        for (uint64_t i = first * len; i < std::min(n, end * len); ++i) hits[i].fetch_add(1);
      });
      for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << " " << len << " " << i;
    }
  }
}

TEST(ParallelFor, NestedCallsRunInlineOnTheTaskThread) {
  constexpr uint64_t outer = 64, inner = 256;
  std::vector<std::atomic<int>> hits(outer * inner);
  std::atomic<int> moved{0};
  parallel_for_chunks(outer, 1, 1, [&](uint64_t first, uint64_t end) {
    for (uint64_t o = first; o < end; ++o) {
      std::thread::id self = std::this_thread::get_id();
      parallel_for_chunks(inner, 1, 1, [&](uint64_t a, uint64_t b) {
        if (std::this_thread::get_id() != self) moved.fetch_add(1);
        for (uint64_t i = a; i < b; ++i) hits[o * inner + i].fetch_add(1);
      });
    }
  });
  EXPECT_EQ(moved.load(), 0);
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

TEST(ParallelFor, FailuresReachTheCallerWithTheirMessage) {
  try {
    parallel_for_chunks(4096, 1, 1, [&](uint64_t first, uint64_t end) {
      if (first <= 1000 && 1000 < end) support::panic("chunk 1000 is broken");
    });
    FAIL() << "no fault reached the caller";
  } catch (const support::InternalFault& fault) {
    EXPECT_NE(std::string(fault.what()).find("chunk 1000 is broken"), std::string::npos);
  }
  EXPECT_FALSE(inside_any_task_body());
}

// Eight callers hold every slot of the global pool; a ninth caller's batch is
// declined and runs whole on the ninth caller's own thread.
TEST(ParallelFor, AFullPoolLeavesTheBatchToTheCaller) {
  TaskPool& pool = global_task_pool();
  if (pool.worker_count() == 0) GTEST_SKIP() << "a one-thread pool never dispatches";
  std::atomic<bool> release{false};
  std::vector<std::thread> holders;
  for (int k = 0; k < 8; ++k)
    holders.emplace_back([&] {
      parallel_for_chunks(1024, 1, 1, [&](uint64_t, uint64_t) {
        wait_bounded([&] { return release.load(); });
      });
    });
  ASSERT_TRUE(wait_bounded([&] { return pool.shared().free_mask.load() == 0; }));
  std::vector<UnitRange> calls;
  std::thread::id self = std::this_thread::get_id();
  bool on_caller = true;
  parallel_for_chunks(1024, 1, 1, [&](uint64_t first, uint64_t end) {
    on_caller = on_caller && std::this_thread::get_id() == self;
    calls.push_back({first, end});
  });
  release.store(true);
  for (auto& t : holders) t.join();
  EXPECT_TRUE(on_caller);
  EXPECT_EQ(calls, (std::vector<UnitRange>{{0, 1024}}));
}

TEST(ParallelFor, RowDriversCoverTheOutput) {
  uint64_t rows = 512, row_len = 512, n = rows * row_len;
  std::vector<std::atomic<int>> hits(n);
  transpose_parallel_rows(rows, row_len, n, [&](uint64_t first_row, uint64_t a, uint64_t b) {
    EXPECT_EQ(first_row * row_len, a);
    for (uint64_t i = a; i < b; ++i) hits[i].fetch_add(1);
  });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  std::vector<std::atomic<int>> soft(1000 * 33);
  softmax_parallel_rows(1000, 33, soft.size(), [&](uint64_t, uint64_t a, uint64_t b) {
    for (uint64_t i = a; i < b; ++i) soft[i].fetch_add(1);
  });
  for (auto& h : soft) ASSERT_EQ(h.load(), 1);
}


// A host runtime for tests: runs the tasks on two threads of its own and
// counts what it was asked to do.
struct FakeRuntime {
  std::atomic<uint32_t> ready{0};
  std::atomic<int> dispatches{0};
  std::atomic<uint64_t> last_count{0};
  bool declare_ready = false;

  static ep::TaskDispatchWords dispatch(void* context, uint64_t count, void* body,
                                        const ep::TaskBodyTable* table,
                                        const ep::TaskRuntimeHandle* handle) {
    auto* self = static_cast<FakeRuntime*>(context);
    self->dispatches.fetch_add(1);
    self->last_count.store(count);
    std::thread helper([&] {
      for (uint64_t i = 1; i < count; i += 2) table->run(body, i);
    });
    for (uint64_t i = 0; i < count; i += 2) table->run(body, i);
    helper.join();
    if (self->declare_ready) self->ready.store(ep::kTaskRuntimeReady);
    return {count, 0};
  }
  ep::TaskRuntimeHandle handle() { return {&FakeRuntime::dispatch, this, &ready}; }
};

// Installs a handle for one test and removes it afterwards.
struct Installed {
  explicit Installed(ep::TaskRuntimeHandle h) { ep::install_task_runtime(h); }
  ~Installed() { ep::install_task_runtime(std::nullopt); }
};

TEST(TaskRuntimeHandle, UnreadyRuntimeIsProbedWithBackOff) {
  FakeRuntime rt;
  ep::TaskRuntimeHandle h = rt.handle();
  for (int k = 0; k < 8; ++k) EXPECT_FALSE(h.probe_ready());
  EXPECT_EQ(rt.dispatches.load(), 8);
  EXPECT_EQ(rt.last_count.load(), 8u);
  EXPECT_EQ(rt.ready.load(), (64u << 16) | 64u);
  for (int k = 0; k < 64; ++k) EXPECT_FALSE(h.probe_ready());
  EXPECT_EQ(rt.dispatches.load(), 8);
  EXPECT_FALSE(h.probe_ready());  // the 65th call probes again
  EXPECT_EQ(rt.dispatches.load(), 9);
  EXPECT_EQ(rt.ready.load(), (128u << 16) | 128u);
  rt.declare_ready = true;
  for (int k = 0; k < 128; ++k) EXPECT_FALSE(h.probe_ready());
  EXPECT_TRUE(h.probe_ready());
  EXPECT_TRUE(h.probe_ready());  // now a single load
  EXPECT_EQ(rt.dispatches.load(), 10);
}

TEST(TaskRuntimeHandle, RunTasksMarksBodiesAndUsesDispatchForMore) {
  FakeRuntime rt;
  ep::TaskRuntimeHandle h = rt.handle();
  std::atomic<int> marked{0};
  auto body = [&](uint64_t) { marked.fetch_add(ep::inside_runtime_task() ? 1 : 0); };
  h.run_tasks(0, body);
  h.run_tasks(1, body);
  EXPECT_EQ(rt.dispatches.load(), 0);
  h.run_tasks(5, body);
  EXPECT_EQ(rt.dispatches.load(), 1);
  EXPECT_EQ(marked.load(), 6);
  EXPECT_FALSE(ep::inside_runtime_task());
  ep::TaskRuntimeHandle inline_handle;
  int calls = 0;
  inline_handle.run_tasks(3, [&](uint64_t) { ++calls; });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(inline_handle.participants(), 1u);
}

TEST(TaskRuntimeHandle, ElementwiseDriverUsesOnlyAReadyRuntime) {
  EXPECT_FALSE(try_parallel_elementwise(100000, [](uint64_t, uint64_t) {}));
  FakeRuntime rt;
  rt.ready.store(ep::kTaskRuntimeReady);
  Installed installed(rt.handle());
  std::vector<std::atomic<int>> hits(100000);
  EXPECT_TRUE(try_parallel_elementwise(hits.size(), [&](uint64_t a, uint64_t b) {
    for (uint64_t i = a; i < b; ++i) hits[i].fetch_add(1);
  }));
  EXPECT_EQ(rt.last_count.load(), 25u);  // chunks of 4096
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  std::vector<UnitRange> calls;
  EXPECT_TRUE(try_parallel_elementwise(4096, [&](uint64_t a, uint64_t b) { calls.push_back({a, b}); }));
  EXPECT_EQ(calls, (std::vector<UnitRange>{{0, 4096}}));
  EXPECT_EQ(rt.dispatches.load(), 1);
  EXPECT_TRUE(try_parallel_elementwise(300000, [](uint64_t, uint64_t) {}));
  EXPECT_EQ(rt.last_count.load(), 64u);  // chunks of 4688
}

TEST(TaskRuntimeHandle, DriversPreferAReadyInstalledRuntime) {
  FakeRuntime rt;
  rt.ready.store(ep::kTaskRuntimeReady);
  Installed installed(rt.handle());
  std::vector<std::atomic<int>> hits(1000);
  std::atomic<int> nested_inline{0};
  parallel_for_chunks(1000, 1, 1, [&](uint64_t a, uint64_t b) {
    for (uint64_t i = a; i < b; ++i) hits[i].fetch_add(1);
    parallel_for_chunks(100, 1, 1, [&](uint64_t x, uint64_t y) {
      if (x == 0 && y == 100) nested_inline.fetch_add(1);
    });
  });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  if (available_cpu_count().value_or(1) >= 2) {
    EXPECT_EQ(rt.dispatches.load(), 1);
    EXPECT_GE(nested_inline.load(), 2);
  }
}

}  // namespace
}  // namespace dovra::ep_cpu::task_runtime
