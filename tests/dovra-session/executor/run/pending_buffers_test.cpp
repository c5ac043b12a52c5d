// What a run puts in place before its steps: buffers handed back by earlier
// work return to their values, and views of an earlier run are forgotten.
#include "dovra-session/executor/run/pending_buffers.hpp"

#include <gtest/gtest.h>

#include "dovra-session/cpu_host.hpp"
#include "dovra-session/executor/run/scoped_run.hpp"
#include "dovra-session/relu_graph.hpp"
#include "dovra-session/session_test_support.hpp"

namespace dovra::session {
namespace {

using testing::float_tensor;
using testing::floats_of;

Executor relu() {
  auto provider = global_cpu_provider();
  if (!provider) support::panic(provider.error().display());
  return testing::relu_executor(*provider, false);
}

std::vector<float> run_once(Executor& ex, bool eager = false) {
  Tensor x = float_tensor({2}, {-1, 3});
  const HostInput feed[] = {{"X", x}};
  auto out = eager ? run_eager(ex, feed) : run_executor(ex, feed);
  if (!out) {
    ADD_FAILURE() << out.error().display();
    return {};
  }
  return floats_of(*(*out)[0].tensor());
}

ep::DeviceBuffer allocate(const Executor& ex) {
  auto buffer = ex.identity.provider->allocate(64, 64);
  if (!buffer) support::panic(buffer.error().display());
  return std::move(buffer).value();
}

TEST(PendingBuffers, ReturnToValuesWithoutMemoryAndGoBackOtherwise) {
  Executor ex = relu();
  const ir::ValueId x = ex.plan.value_names.at("X");
  const ir::ValueId spare(1000);  // a value id no table holds
  ex.buffers.values.buffers.erase(x);
  ep::DeviceBuffer for_x = allocate(ex);
  const void* x_memory = for_x.data();
  ep::DeviceBuffer for_spare_old = allocate(ex), for_spare_new = allocate(ex);
  const void* newest = for_spare_new.data();
  ex.buffers.pending_releases.push_back({x, std::move(for_x)});
  ex.buffers.pending_releases.push_back({spare, std::move(for_spare_old)});
  ex.buffers.pending_releases.push_back({spare, std::move(for_spare_new)});
  ASSERT_TRUE(return_pending_buffers(ex));
  EXPECT_TRUE(ex.buffers.pending_releases.empty());
  ASSERT_NE(ex.buffers.values.buffers.get(x), nullptr);
  EXPECT_EQ(ex.buffers.values.buffers.get(x)->data(), x_memory);
  // The newest hand-back won; the older one went to the provider.
  ASSERT_NE(ex.buffers.values.buffers.get(spare), nullptr);
  EXPECT_EQ(ex.buffers.values.buffers.get(spare)->data(), newest);
  ex.buffers.values.buffers.erase(spare);
}

TEST(PendingBuffers, ARunReturnsThemAndForgetsTheViewsOfTheRunBefore) {
  for (bool eager : {false, true}) {
    Executor ex = relu();
    EXPECT_EQ(run_once(ex, eager), (std::vector<float>{0, 3}));
    const ir::ValueId y = ex.plan.value_names.at("Y");
    const ir::ValueId x = ex.plan.value_names.at("X");
    const ir::ValueId spare(1000);
    // A view an earlier run made of a value this run does not view.
    ex.buffers.values.views.insert_or_assign(spare, ValueView{x, {2}, {1}, 0});
    ex.buffers.values.view_sources.insert(x);
    ep::DeviceBuffer handed_back = allocate(ex);
    const void* memory = handed_back.data();
    ex.buffers.pending_releases.push_back({spare, std::move(handed_back)});
    EXPECT_EQ(run_once(ex, eager), (std::vector<float>{0, 3}));
    EXPECT_FALSE(ex.buffers.values.views.contains(spare));
    EXPECT_FALSE(ex.buffers.values.view_sources.contains(x));
    EXPECT_FALSE(ex.buffers.values.views.contains(y));
    ASSERT_NE(ex.buffers.values.buffers.get(spare), nullptr);
    EXPECT_EQ(ex.buffers.values.buffers.get(spare)->data(), memory);
    EXPECT_TRUE(ex.buffers.pending_releases.empty());
  }
}

}  // namespace
}  // namespace dovra::session
