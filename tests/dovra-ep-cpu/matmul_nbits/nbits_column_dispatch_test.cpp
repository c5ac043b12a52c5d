// The decode column dispatch: the split rule at its edges, and every route
// (flat chunks, flat tasks, the persistent pool, NUMA node pools) giving the
// serial result bit for bit, from one thread and from several at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "dovra-ep-cpu/kernels/matmul_nbits/column_dispatch.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_bodies.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_dispatch.hpp"
#include "dovra-ep-cpu/task_runtime/decode_dispatch.hpp"
#include "matmul_nbits/nbits_body_fixtures.hpp"
#include "task_runtime/spmd_test_support.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

using task_runtime::decode_column_split;
using task_runtime::NumaSplitPools;
using task_runtime::WorkStealingPool;

TEST(NbitsColumnSplit, RuleAtItsEdges) {
  const struct {
    uint64_t n, w, threads;
    std::optional<uint64_t> range;
  } rows[] = {
      {4096, 4096, 1, std::nullopt},         // one thread: serial
      {4096, 4096, 0, std::nullopt},
      {16, 1 << 20, 4, std::nullopt},        // n <= 16 never splits
      {31, 1 << 20, 4, 16},                  // ranges of 16 and 15
      {1, 1 << 20, 8, std::nullopt},         // one chunk
      {4096, 95, 48, std::nullopt},          // 389,120 < 8,192 * 48
      {4096, 96, 48, 342},                   // 12 chunks of 32,768 units
      {4096, 784, 48, 43},                   // 2 * 48 chunks below 49 threads
      {4096, 783, 49, std::nullopt},         // 3,207,168 < 65,536 * 49
      {4096, 784, 49, 84},                   // 49 chunks, not doubled
      {100, 1 << 20, 64, 16},                // the range never drops below 16
      {uint64_t{1} << 40, uint64_t{1} << 40, 8, uint64_t{1} << 36},  // work saturates
  };
  for (const auto& r : rows)
    EXPECT_EQ(decode_column_split(r.n, r.w, r.threads), r.range)
        << r.n << " x " << r.w << " over " << r.threads;
  // The yes-or-no form other kernels use agrees.
  EXPECT_TRUE(task_runtime::matmul_nbits_parallel(4096, 96, 48));
  EXPECT_FALSE(task_runtime::matmul_nbits_parallel(4096, 783, 49));
}

// A 4-bit row-range body over random weights, and its serial result.
struct Fixture {
  static constexpr uint64_t kN = 301, kK = 256, kBs = 32;
  nbits_test::QuantWeights w = nbits_test::random_weights(kN, kK, 4, kBs, true, false, 7);
  std::vector<float> x = nbits_test::random_row(kK, 3);
  std::vector<float> xsum = nbits_test::block_sums(x, kK, kBs);
  Int4F32Env env;
  std::vector<float> serial;

  Fixture() {
    env.weights = w.b;
    env.row_bytes = w.kb() * w.blob();
    env.scales = ScaleView::of(w.scales);
    env.zero_points = *w.zero_points;
    env.zp_row_bytes = w.zp_row();
    env.x = x;
    env.xsum = xsum;
    env.k = kK;
    env.bs = kBs;
    env.k_blocks = w.kb();
    env.tier = static_cast<uint8_t>(detected_body_tier());
    serial.assign(kN, 0.0f);
    gemv_int4_f32_rows(env, 0, serial.data(), kN);
  }

  // Runs the dispatch and checks every column against the serial bits; the
  // ranges the body saw come back.
  std::set<std::pair<uint64_t, uint64_t>> check(const DecodeRoutes& routes, const char* what,
                                                ColumnDispatchOptions options = {}) {
    std::vector<float> out(kN, -1.0f);
    std::mutex mutex;
    std::set<std::pair<uint64_t, uint64_t>> ranges;
    struct Recording {
      const Int4F32Env* env;
      std::mutex* mutex;
      std::set<std::pair<uint64_t, uint64_t>>* ranges;
    } rec{&env, &mutex, &ranges};
    RowRangeBody<Recording> body = [](const Recording& r, uint64_t first, float* o, uint64_t count) {
      gemv_int4_f32_rows(*r.env, first, o, count);
      std::lock_guard<std::mutex> lock(*r.mutex);
      r.ranges->emplace(first, count);
    };
    dispatch_decode_columns<Recording>(kN, kK, body, rec, out.data(), options, routes);
    for (uint64_t c = 0; c < kN; ++c)
      EXPECT_TRUE(nbits_test::same_bits(out[c], serial[c])) << what << " column " << c;
    return ranges;
  }
};

std::shared_ptr<WorkStealingPool> pool_of(uint64_t threads) {
  auto p = WorkStealingPool::build(task_runtime::WorkPoolOptions{threads, {}, {}});
  if (!p) throw std::runtime_error(p.error());
  return p.value();
}

TEST(NbitsColumnDispatch, FlatRouteChunksBySplitRangeAndMatchesSerial) {
  Fixture f;
  auto pool = pool_of(3);
  DecodeRoutes routes{nullptr, nullptr, pool.get()};
  // No budget: the pool's 3 threads; 301 x 256 = 77,056 units, 3 chunks
  // of ceil(301 / 3) = 101 columns.
  EXPECT_EQ(f.check(routes, "pool width"),
            (std::set<std::pair<uint64_t, uint64_t>>{{0, 101}, {101, 101}, {202, 99}}));
  for (uint64_t budget : {1, 2, 5, 8, 15}) {
    ScopedParallelWidth width(budget);
    auto ranges = f.check(routes, "budget");
    const std::optional<uint64_t> s = decode_column_split(Fixture::kN, Fixture::kK, budget);
    if (!s) {
      EXPECT_EQ(ranges.size(), 1u) << budget;
      continue;
    }
    EXPECT_EQ(ranges.size(), (Fixture::kN + *s - 1) / *s) << budget;
    for (auto [first, count] : ranges) EXPECT_EQ(first % *s, 0u) << budget;
  }
}

TEST(NbitsColumnDispatch, WideFlatRouteRunsTasksAndMatchesSerial) {
  Fixture f;
  auto pool = pool_of(2);
  DecodeRoutes routes{nullptr, nullptr, pool.get()};
  for (uint64_t budget : {16, 48}) {
    ScopedParallelWidth width(budget);
    f.check(routes, "tasks");
    // The 4-bit driver's many-row exception keeps the pool route.
    f.check(routes, "rows", ColumnDispatchOptions{false, 64});
  }
  ScopedParallelWidth width(1);
  EXPECT_EQ(f.check(routes, "gated", ColumnDispatchOptions{true, std::nullopt}).size(), 1u);
}

TEST(NbitsColumnDispatch, PersistentPoolRouteMatchesSerialAndGoesInlineWhenHeld) {
  Fixture f;
  testing::TestPoolEnv env;
  for (uint64_t workers : {1, 2, 3}) {
    for (bool steal : {false, true}) {
      auto o = env.options(true);
      o.steal = steal;
      auto pool = env.spawn({{testing::CpuList{}, 0, workers}}, o);
      DecodeRoutes routes{nullptr, pool.get(), nullptr};
      auto ranges = f.check(routes, steal ? "steal" : "fixed");
      EXPECT_GT(ranges.size(), 1u) << workers;
      // A dispatch while another holds the pool runs here, still exact.
      pool->shared().busy.store(true);
      f.check(routes, "held");
      pool->shared().busy.store(false);
      EXPECT_GE(pool->shared().inline_busy_dispatches.load(), 1u);
    }
  }
  // A pool too narrow for the rule computes serially, whatever the flat
  // route would do.
  auto solo = env.spawn({{testing::CpuList{}, 0, 0}}, env.options(true));
  EXPECT_EQ(f.check(DecodeRoutes{nullptr, solo.get(), nullptr}, "one shard").size(), 1u);
}

TEST(NbitsColumnDispatch, NumaRouteSplitsByNodeWeightAndMatchesSerial) {
  Fixture f;
  NumaSplitPools pools;
  pools.nodes = {{0, 3, pool_of(3)}, {1, 1, pool_of(1)}};
  pools.dispatcher = pool_of(2);
  pools.total_workers = 4;
  auto ranges = f.check(DecodeRoutes{&pools, nullptr, nullptr}, "numa");
  // Node 0 takes floor(301 * 3 / 4) = 225 columns, node 1 the other 76;
  // node 1 (one thread) computes its share in one call.
  EXPECT_TRUE(ranges.count({225, 76})) << "node 1's share";
  uint64_t covered = 0;
  for (auto [first, count] : ranges) covered += count;
  EXPECT_EQ(covered, Fixture::kN);
}

// The worker count a decode dispatch would use, route by route: the node
// pools' workers together come first, then the persistent pool's
// participants, then the data-parallel pool's threads.
TEST(NbitsColumnDispatch, DecodeWorkerCountFollowsTheRouteTaken) {
  testing::TestPoolEnv env;
  auto two = env.spawn({{testing::CpuList{}, 0, 2}}, env.options(true));
  auto solo = env.spawn({{testing::CpuList{}, 0, 0}}, env.options(true));
  auto flat = pool_of(3), single = pool_of(1);
  NumaSplitPools nodes;
  nodes.nodes = {{0, 3, pool_of(3)}, {1, 2, pool_of(2)}};
  nodes.dispatcher = pool_of(2);
  nodes.total_workers = 5;
  const struct {
    DecodeRoutes routes;
    uint64_t workers;
  } cases[] = {
      {{&nodes, two.get(), flat.get()}, 5},
      {{nullptr, two.get(), flat.get()}, two->total_shards()},
      {{nullptr, solo.get(), flat.get()}, 1},
      {{nullptr, nullptr, flat.get()}, 3},
      {{nullptr, nullptr, single.get()}, 1},
  };
  ASSERT_EQ(two->total_shards(), 3u);  // two workers and the dispatcher
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(decode_worker_count(cases[i].routes), cases[i].workers) << "case " << i;
  // Outside decode mode: the data-parallel pool of the calling thread.
  EXPECT_EQ(decode_worker_count(), std::max<uint64_t>(current_data_parallel_pool().thread_count(), 1));
}

TEST(NbitsColumnDispatch, ConcurrentDecodersShareOnePool) {
  Fixture f;
  testing::TestPoolEnv env;
  auto pool = env.spawn({{testing::CpuList{}, 0, 2}}, env.options(true));
  DecodeRoutes routes{nullptr, pool.get(), nullptr};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) f.check(routes, "concurrent");
    });
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace dovra::ep_cpu::nbits
