// Decoders on separate threads dispatching their columns at once, through
// the persistent pool (one takes it, the others run inline), the NUMA node
// pools and the flat route: every output written once, with its own value.
// Needs only the task runtime, so the ThreadSanitizer run builds it alone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dovra-ep-cpu/kernels/matmul_nbits/column_dispatch.hpp"
#include "dovra-ep-cpu/task_runtime/decode_dispatch.hpp"
#include "task_runtime/spmd_test_support.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

struct Scaled {
  float factor = 0.0f;
};

void body(const Scaled& env, uint64_t first, float* out, uint64_t count) {
  for (uint64_t c = 0; c < count; ++c) out[c] = env.factor * static_cast<float>(first + c);
}

std::shared_ptr<task_runtime::WorkStealingPool> pool_of(uint64_t threads) {
  auto p = task_runtime::WorkStealingPool::build(task_runtime::WorkPoolOptions{threads, {}, {}});
  if (!p) throw std::runtime_error(p.error());
  return p.value();
}

void decode_from_threads(const DecodeRoutes& routes, uint64_t budget) {
  constexpr uint64_t kN = 700, kW = 4096;  // worth splitting over 2 to 8 threads
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      task_runtime::ScopedParallelWidth width(budget);
      const Scaled env{static_cast<float>(t + 1)};
      for (int round = 0; round < 25; ++round) {
        std::vector<float> out(kN, -1.0f);
        dispatch_decode_columns<Scaled>(kN, kW, &body, env, out.data(), {}, routes);
        for (uint64_t c = 0; c < kN; ++c) bad[t] += out[c] != env.factor * static_cast<float>(c);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

TEST(NbitsColumnConcurrency, PersistentPool) {
  testing::TestPoolEnv env;
  auto pool = env.spawn({{testing::CpuList{}, 0, 3}}, env.options(true));
  decode_from_threads(DecodeRoutes{nullptr, pool.get(), nullptr}, 0);
  EXPECT_GT(pool->shared().dispatched_jobs.load(), 0u);
}

TEST(NbitsColumnConcurrency, NumaNodePools) {
  task_runtime::NumaSplitPools pools;
  pools.nodes = {{0, 2, pool_of(2)}, {1, 2, pool_of(2)}};
  pools.dispatcher = pool_of(2);
  pools.total_workers = 4;
  decode_from_threads(DecodeRoutes{&pools, nullptr, nullptr}, 0);
}

TEST(NbitsColumnConcurrency, FlatRoute) {
  auto pool = pool_of(3);
  for (uint64_t budget : {0, 4, 16})
    decode_from_threads(DecodeRoutes{nullptr, nullptr, pool.get()}, budget);
}

}  // namespace
}  // namespace dovra::ep_cpu::nbits
