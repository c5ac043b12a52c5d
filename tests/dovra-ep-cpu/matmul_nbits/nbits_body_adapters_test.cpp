// The adapters that split an output row among tasks or pool participants.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dovra-ep-cpu/kernels/matmul_nbits/body_adapters.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

struct CountingEnv {
  std::vector<int>* calls;
};

// Writes its column numbers and counts each column it is asked for.
void number_columns(const CountingEnv& env, uint64_t first, float* out, uint64_t count) {
  for (uint64_t c = 0; c < count; ++c) {
    out[c] = static_cast<float>(first + c);
    ++(*env.calls)[first + c];
  }
}

TEST(NbitsBodyAdapters, TaskSharesAreEvenWithTheRemainderFirst) {
  const std::vector<ColumnRange> ten = {{0, 3}, {3, 3}, {6, 2}, {8, 2}};
  for (uint64_t t = 0; t < 4; ++t) EXPECT_EQ(task_chunk(10, 4, t), ten[t]) << t;
  std::vector<int> calls(2, 0);
  std::vector<float> out(2, -1.0f);
  CountingEnv env{&calls};
  for (uint64_t t = 0; t < 4; ++t) task_chunk_adapter<CountingEnv>(number_columns, env, out.data(), 2, 4, t);
  EXPECT_EQ(calls, (std::vector<int>{1, 1}));
  EXPECT_EQ(out, (std::vector<float>{0.0f, 1.0f}));
  EXPECT_THROW(task_chunk(10, 0, 0), support::InternalFault);
}

TEST(NbitsBodyAdapters, RangeFormTakesStartAndEnd) {
  std::vector<ColumnRange> seen;
  struct Env {
    std::vector<ColumnRange>* seen;
  } env{&seen};
  for (uint64_t t = 0; t < 3; ++t)
    task_range_adapter<Env>([](const Env& e, uint64_t s, uint64_t end) { e.seen->push_back({s, end - s}); },
                            env, 7, 3, t);
  EXPECT_EQ(seen, (std::vector<ColumnRange>{{0, 3}, {3, 2}, {5, 2}}));
}

TEST(NbitsBodyAdapters, ClaimLoopRunsEveryRangeOnceAcrossParticipants) {
  std::vector<ColumnRange> ranges;
  for (uint64_t s = 0; s < 64; s += 5) ranges.push_back({s, std::min<uint64_t>(5, 64 - s)});
  ranges.push_back({64, 0});
  std::vector<std::vector<int>> calls(4, std::vector<int>(64, 0));
  std::vector<float> out(64, -1.0f);
  std::atomic<uint64_t> counter{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p)
    threads.emplace_back([&, p] {
      CountingEnv env{&calls[p]};
      pool_claim_loop<CountingEnv>(counter, ranges, out.data(), number_columns, env);
    });
  for (auto& t : threads) t.join();
  for (uint64_t c = 0; c < 64; ++c) {
    EXPECT_EQ(out[c], static_cast<float>(c));
    EXPECT_EQ(calls[0][c] + calls[1][c] + calls[2][c] + calls[3][c], 1) << c;
  }
}

}  // namespace
}  // namespace dovra::ep_cpu::nbits
