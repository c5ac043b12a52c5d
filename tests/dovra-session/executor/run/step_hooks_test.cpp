// The hooks around each plan step: the prefetch of the lazy weights a later
// step reads, and the early release of values after their last reader.
#include "dovra-session/executor/run/step_hooks.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "dovra-session/cpu_host.hpp"
#include "dovra-session/executor/build/build_executor.hpp"
#include "dovra-session/executor/run/scoped_run.hpp"
#include "dovra-session/executor/run/seam_record.hpp"
#include "dovra-session/session_test_support.hpp"
#include "dovra-session/stub_provider.hpp"

namespace dovra::session {
namespace {

using testing::float_tensor;
using testing::floats_of;

// Starts a prefetch for every weight but `refused`, and fails on `failing`.
class PrefetchingProvider final : public testing::StubProvider {
 public:
  ep::EpResult<bool> prefetch_weight(const ep::ExecutorArtifactId&, const ep::WeightPrefetch& w) const override {
    asked.push_back(w.value.value);
    if (w.value.value == failing) return support::err(ep::EpError::kernel_failed("prefetch failed"));
    return w.value.value != refused;
  }
  mutable std::vector<uint32_t> asked;
  uint32_t refused = 0, failing = 0;
};

// Four steps; step k reads the weights listed for it.
struct PrefetchFixture {
  std::shared_ptr<PrefetchingProvider> provider = std::make_shared<PrefetchingProvider>();
  Executor ex;
  PrefetchFixture(std::vector<std::vector<uint32_t>> reads, std::vector<uint32_t> lazy) {
    ex.identity.provider = provider;
    for (const auto& step_reads : reads) {
      PlanStep& step = ex.plan.steps.emplace_back();
      for (uint32_t v : step_reads) step.weight_handle_inputs.push_back(ir::ValueId(v));
    }
    for (uint32_t v : lazy) ex.buffers.lazy_weights.handles.emplace(ir::ValueId(v), LazyWeightHandle{});
  }
  std::vector<uint32_t> started() {
    std::vector<uint32_t> out;
    for (const auto& [value, step] : *ex.run.prefetches.started->lock_ignoring_poison()) out.push_back(value.value);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(StepHooks, PrefetchAsksForTheLazyWeightsOfTheStepAhead) {
  struct Case {
    uint64_t lookahead;
    size_t step;
    std::vector<uint32_t> asked;
  };
  // Step 0 reads 1; step 1 reads 1 and 2; step 2 reads 3 (not lazy) and 4;
  // step 3 reads 5.
  const Case cases[] = {
      {1, 0, {2}},     // 1 is read by step 0 itself
      {1, 1, {4}},     // 3 has no lazy handle
      {2, 0, {4}},
      {2, 2, {}},      // past the last step
      {1, 3, {}},
      {0, 0, {}},      // off
      {~uint64_t{0}, 1, {}},  // the target overflows
  };
  for (const Case& c : cases) {
    PrefetchFixture f({{1}, {1, 2}, {3, 4}, {5}}, {1, 2, 4, 5});
    f.ex.switches.prefetch_lookahead = c.lookahead;
    ASSERT_TRUE(prefetch_step_weights(f.ex, c.step));
    EXPECT_EQ(f.provider->asked, c.asked) << "lookahead " << c.lookahead << " step " << c.step;
    EXPECT_EQ(f.started(), c.asked);
  }

  // A prefetch the provider did not start is not pending; a failure ends
  // the hook with the provider's error.
  PrefetchFixture f({{1}, {2, 4}}, {2, 4});
  f.provider->refused = 2;
  ASSERT_TRUE(prefetch_step_weights(f.ex, 0));
  EXPECT_EQ(f.started(), std::vector<uint32_t>{4});
  f.provider->failing = 4;
  auto failed = prefetch_step_weights(f.ex, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "kernel execution failed: prefetch failed");
}

TEST(StepHooks, LookaheadSwitchValues) {
  struct Case {
    std::optional<std::string_view> value;
    uint64_t want;
  };
  const Case cases[] = {{std::nullopt, 1}, {"", 1},  {"3", 3},  {"+3", 3}, {"0", 0},
                        {" 3", 1},         {"3 ", 1}, {"-1", 1}, {"+", 1},  {"x", 1},
                        {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 1}};
  for (const Case& c : cases) EXPECT_EQ(parse_prefetch_lookahead(c.value), c.want) << c.value.value_or("<unset>");
}

// X -> A = X + X -> B = A + A -> Y = B + B; each intermediate is read twice
// by one step, so no step computes in place.
Executor doubling_chain() {
  ir::Graph g;
  g.opset_imports[""] = 13;
  auto value = [&](const char* name) {
    ir::ValueId v = g.add_value(ir::DataType::Float32, {ir::Dim::fixed(4)});
    g.value_mut(v).name = name;
    return v;
  };
  ir::ValueId x = value("X"), a = value("A"), b = value("B"), y = value("Y");
  g.add_input(x);
  for (auto [in, out] : {std::pair{x, a}, std::pair{a, b}, std::pair{b, y}}) {
    ir::Node n;
    n.op_type = "Add";
    n.inputs = {in, in};
    n.outputs = {out};
    g.add_node(std::move(n));
  }
  g.add_output(y);
  auto provider = global_cpu_provider();
  if (!provider) support::panic(provider.error().display());
  auto built = build_executor_instance({std::move(g), std::make_shared<loader::WeightStore>(), *provider});
  if (!built) support::panic(built.error().display());
  return std::move(built).value();
}

TEST(StepHooks, EarlyReleaseFreesIntermediatesAfterTheirLastReader) {
  for (bool early : {false, true}) {
    Executor ex = doubling_chain();
    ex.switches.early_release = early;
    for (int run = 0; run < 2; ++run) {
      Tensor x = float_tensor({4}, {1, 2, 3, -4.5f});
      const HostInput feed[] = {{"X", x}};
      auto out = run_executor(ex, feed);
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(floats_of(*(*out)[0].tensor()), (std::vector<float>{8, 16, 24, -36}));
    }
    for (const char* name : {"A", "B"})
      EXPECT_EQ(ex.buffers.values.buffers.contains(ex.plan.value_names.at(name)), !early) << name;
  }
}

TEST(StepHooks, SeamRecordsForNodesAndTheGraph) {
  ir::Node node;
  node.op_type = "MatMul";
  SeamRecord record = SeamRecord::for_node(ir::NodeId(7), node, 3, "shape grows");
  EXPECT_EQ(record, (SeamRecord{"MatMul", "ai.onnx", "shape grows", ir::NodeId(7), 3}));
  node.domain = "com.microsoft";
  EXPECT_EQ(SeamRecord::for_node(ir::NodeId(7), node, 3, "r").domain, "com.microsoft");
  EXPECT_EQ(SeamRecord::for_graph("no capture"), (SeamRecord{"<graph>", "dovra", "no capture", std::nullopt, 255}));
}

}  // namespace
}  // namespace dovra::session
