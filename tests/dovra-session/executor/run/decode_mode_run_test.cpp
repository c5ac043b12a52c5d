// Decode steps run in decode mode: the top-level runs that the decode-plan
// memo replays set the CPU provider's decode-mode flags for their kernels,
// and only those runs; the flags are off again once the run returns.
#include <gtest/gtest.h>

#include "dovra-ep-cpu/cpu_ep.hpp"
#include "dovra-session/executor/run/scoped_run.hpp"
#include "dovra-session/relu_graph.hpp"
#include "dovra-session/session_test_support.hpp"

namespace dovra::session {
namespace {

using ep_cpu::task_runtime::decode_mode_persistent;
using testing::float_tensor;

TEST(DecodeModeRun, OnlyReplayedDecodeStepsRunInDecodeMode) {
  auto provider = std::make_shared<testing::ReluProvider>();
  std::vector<bool> seen;
  provider->on_execute = [&] { seen.push_back(decode_mode_persistent()); };
  Executor ex = testing::relu_executor(provider, true);
  using S = DecodeMemoState;
  struct Step {
    uint64_t n;
    S state;
  };
  const Step steps[] = {{2, S::Primed}, {3, S::Rebuilt}, {4, S::Replayed}, {5, S::Replayed}, {1, S::Replayed}};
  std::vector<bool> expected;
  for (const Step& s : steps) {
    Tensor x = float_tensor({s.n}, std::vector<float>(s.n, -1.0f));
    const HostInput feed[] = {{"X", x}};
    auto out = run_executor(ex, feed);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(ex.memo.state, s.state) << s.n;
    expected.push_back(s.state == S::Replayed);
    EXPECT_FALSE(decode_mode_persistent()) << s.n;
  }
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace dovra::session
