// What control-flow bodies give back: with step-wise release on, parents and
// their body executors free values after their last reader (except the
// outputs of an If that its branch memo may skip), and spent body results
// return to the body's outputs, so a loop allocates nothing per iteration.
#include <fmt/format.h>

#include <cstring>

#include <gtest/gtest.h>

#include "dovra-loader/load_model.hpp"
#include "dovra-session/cpu_host.hpp"
#include "dovra-session/executor/build/build_executor.hpp"
#include "dovra-session/executor/run/child_executors.hpp"
#include "dovra-session/executor/run/control_flow_support.hpp"
#include "dovra-session/executor/run/scoped_run.hpp"
#include "dovra-session/forwarding_cpu_provider.hpp"
#include "dovra-session/session_test_support.hpp"
#include "onnx-std/schema.hpp"
#include "onnx-std/text_format.hpp"

namespace dovra::session {
namespace {

// The CPU provider, counting the allocations the executors ask of it.
class AllocationCountingCpu final : public testing::ForwardingCpuProvider {
 public:
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t size, uint64_t align) const override {
    ++allocations;
    allocated_bytes += size;
    return ForwardingCpuProvider::allocate(size, align);
  }
  mutable uint64_t allocations = 0;
  mutable uint64_t allocated_bytes = 0;
};

std::string value_info(const char* kind, const char* name, int elem, std::vector<int64_t> dims) {
  std::string shape;
  for (int64_t d : dims) shape += fmt::format(" dim {{ dim_value: {} }}", d);
  return fmt::format("{} {{ name: \"{}\" type {{ tensor_type {{ elem_type: {} shape {{{} }} }} }} }}", kind, name, elem,
                     shape);
}

Executor executor_of(const std::string& graph_text, std::shared_ptr<ep::ExecutionProvider> provider) {
  std::string text = "ir_version: 8 opset_import { domain: \"\" version: 17 } graph { name: \"g\" " + graph_text + " }";
  auto bytes = onnx_std::text_format_to_binary(onnx_std::schema::kModelProto, text);
  if (!bytes) support::panic(bytes.error());
  auto loaded = loader::load_model(support::Bytes(std::move(*bytes)), "");
  if (!loaded) support::panic(loaded.error().display());
  if (!provider) provider = std::move(global_cpu_provider()).value();
  BuildRequest request{std::move(loaded->graph), loaded->weights, std::move(provider)};
  request.unresolved = std::move(loaded->unresolved);
  auto built = build_executor_instance(std::move(request));
  if (!built) support::panic(built.error().display());
  return std::move(built).value();
}

using testing::float_tensor;
using testing::floats_of;

// A Loop body: u = -v_in, v_out = u - v_in (so v doubles and flips sign).
std::string loop_body(int64_t width) {
  return "node { input: \"v_in\" output: \"u\" op_type: \"Neg\" } "
         "node { input: \"u\" input: \"v_in\" output: \"v_out\" op_type: \"Sub\" } "
         "node { input: \"c_in\" output: \"c_out\" op_type: \"Identity\" } " +
         value_info("input", "i", 7, {}) + value_info("input", "c_in", 9, {}) + value_info("input", "v_in", 1, {width}) +
         value_info("output", "c_out", 9, {}) + value_info("output", "v_out", 1, {width});
}

// a = x + x; acc = Loop(m, a); y = If(c) over constants (memoised);
// y2 = If(c) over branches reading x (never memoised);
// out = (acc + y) + y2.
std::string release_graph() {
  auto branch = [](const char* name, const std::string& nodes, const char* out) {
    return fmt::format("attribute {{ name: \"{}\" type: GRAPH g {{ name: \"{}\" {} {} }} }} ", name, name, nodes,
                       value_info("output", out, 1, {4}));
  };
  auto constant = [](const char* out, float a) {
    return fmt::format("node {{ output: \"{}\" op_type: \"Constant\" attribute {{ name: \"value\" type: TENSOR "
                       "t {{ dims: 4 data_type: 1 float_data: {} float_data: {} float_data: {} float_data: {} }} }} }}",
                       out, a, a + 1, a + 2, a + 3);
  };
  return "node { input: \"x\" input: \"x\" output: \"a\" op_type: \"Add\" } "
         "node { input: \"m\" input: \"\" input: \"a\" output: \"acc\" op_type: \"Loop\" "
         "attribute { name: \"body\" type: GRAPH g { name: \"body\" " + loop_body(4) + " } } } "
         "node { input: \"c\" output: \"y\" op_type: \"If\" " + branch("then_branch", constant("t", 1), "t") +
         branch("else_branch", constant("e", 10), "e") + "} "
         "node { input: \"c\" output: \"y2\" op_type: \"If\" " +
         branch("then_branch", "node { input: \"x\" input: \"x\" output: \"t2\" op_type: \"Mul\" }", "t2") +
         branch("else_branch", "node { input: \"x\" input: \"x\" output: \"e2\" op_type: \"Sub\" }", "e2") + "} "
         "node { input: \"acc\" input: \"y\" output: \"z\" op_type: \"Add\" } "
         "node { input: \"z\" input: \"y2\" output: \"out\" op_type: \"Add\" } " +
         value_info("input", "m", 7, {}) + value_info("input", "c", 9, {}) + value_info("input", "x", 1, {4}) +
         value_info("output", "out", 1, {4});
}

std::vector<float> run_release_graph(Executor& ex, bool cond) {
  Tensor m = std::move(scalar_i64_tensor(3)).value();
  Tensor c = std::move(scalar_bool_tensor(cond)).value();
  Tensor x = float_tensor({4}, {1, -2, 3.5f, 4});
  const HostInput feed[] = {{"m", m}, {"c", c}, {"x", x}};
  auto out = run_executor(ex, feed);
  if (!out) {
    ADD_FAILURE() << out.error().display();
    return {};
  }
  return floats_of(*(*out)[0].tensor());
}

bool holds_buffer(const Executor& ex, const char* name) {
  return ex.buffers.values.buffers.contains(ex.plan.value_names.at(name));
}

const Executor& only_variant(const Executor& ex) {
  const auto& entries = ex.control_flow.children->entries;
  for (const auto& [key, entry] : entries)
    if (key.second == "body") return *entry.variants.back().executor;
  support::panic("no loop body");
}

TEST(ControlFlowRelease, EarlyReleaseReachesTheBodiesAndKeepsMemoisedIfOutputs) {
  Executor kept = executor_of(release_graph(), nullptr);
  Executor early = executor_of(release_graph(), nullptr);
  early.switches.early_release = true;
  for (bool cond : {true, true, false, true}) {
    SCOPED_TRACE(cond);
    EXPECT_EQ(run_release_graph(early, cond), run_release_graph(kept, cond));
  }
  // Three body runs per execution; the constant If ran for the first true,
  // the false, and the true after it: the memo skipped the second run.
  EXPECT_EQ(early.control_flow.child_runs_total, 4u * 3 + 3 + 4);
  EXPECT_EQ(kept.control_flow.child_runs_total, early.control_flow.child_runs_total);

  EXPECT_TRUE(only_variant(early).switches.early_release);
  EXPECT_FALSE(only_variant(kept).switches.early_release);
  // Freed after their last reader: a plain value, a Loop result, the result
  // of an If that reads outer values, and the body's own intermediate.
  for (const char* name : {"a", "acc", "y2", "z"}) {
    EXPECT_FALSE(holds_buffer(early, name)) << name;
    EXPECT_TRUE(holds_buffer(kept, name)) << name;
  }
  EXPECT_FALSE(holds_buffer(only_variant(early), "u"));
  EXPECT_TRUE(holds_buffer(only_variant(kept), "u"));
  // The memoised If's output stays for the run that skips the If.
  EXPECT_TRUE(holds_buffer(early, "y"));
}

// acc = Loop(m, acc0) over the doubling body, on a counting provider.
TEST(ControlFlowRelease, SpentLoopResultsReturnToTheBodySoIterationsAllocateNothing) {
  constexpr int64_t kWidth = 1024;
  const std::string graph = "node { input: \"m\" input: \"\" input: \"acc0\" output: \"acc\" op_type: \"Loop\" "
                            "attribute { name: \"body\" type: GRAPH g { name: \"body\" " + loop_body(kWidth) +
                            " } } } " + value_info("input", "m", 7, {}) + value_info("input", "acc0", 1, {kWidth}) +
                            value_info("output", "acc", 1, {kWidth});
  auto provider = std::make_shared<AllocationCountingCpu>();
  Executor ex = executor_of(graph, provider);
  auto run = [&](int64_t trips) {
    Tensor m = std::move(scalar_i64_tensor(trips)).value();
    Tensor acc0 = float_tensor({kWidth}, std::vector<float>(kWidth, 0.75f));
    const HostInput feed[] = {{"m", m}, {"acc0", acc0}};
    const uint64_t before = provider->allocations;
    auto out = run_executor(ex, feed);
    EXPECT_TRUE(out) << out.error().display();
    // v doubles and flips sign each iteration.
    float want = 0.75f;
    for (int64_t i = 0; i < trips; ++i) want *= -2.0f;
    if (out) EXPECT_EQ(floats_of(*(*out)[0].tensor()), std::vector<float>(kWidth, want));
    return provider->allocations - before;
  };
  run(3);  // builds the body and sizes its buffers
  const uint64_t short_loop = run(5), long_loop = run(60);
  // The body's results alternate between the buffers handed back to it:
  // a longer loop asks for no more memory than a short one.
  EXPECT_EQ(long_loop, short_loop);
  // The last results wait in the body for the node's next execution.
  const Executor& body = only_variant(ex);
  ASSERT_FALSE(body.buffers.pending_releases.empty());
  EXPECT_EQ(body.buffers.pending_releases.back().value, body.plan.value_names.at("v_out"));
  for (const PendingRelease& p : body.buffers.pending_releases)
    EXPECT_NE(std::find(body.plan.graph.outputs.begin(), body.plan.graph.outputs.end(), p.value),
              body.plan.graph.outputs.end());
}

// A body that reads a row of an outer 256 KB weight per iteration: the
// weight (like the carried value) is borrowed where it lies, and no buffer
// of its size is ever made for the body.
TEST(ControlFlowRelease, BorrowedInputsCostTheBodyNoAllocationOfTheirOwn) {
  constexpr int64_t kRows = 64, kWidth = 1024;
  const std::string body =
      "node { input: \"w\" input: \"i\" output: \"row\" op_type: \"Gather\" "
      "attribute { name: \"axis\" i: 0 type: INT } } "
      "node { input: \"v_in\" input: \"row\" output: \"v_out\" op_type: \"Add\" } "
      "node { input: \"c_in\" output: \"c_out\" op_type: \"Identity\" } " +
      value_info("input", "i", 7, {}) + value_info("input", "c_in", 9, {}) + value_info("input", "v_in", 1, {kWidth}) +
      value_info("output", "c_out", 9, {}) + value_info("output", "v_out", 1, {kWidth});
  const std::string graph = "node { input: \"m\" input: \"\" input: \"acc0\" output: \"acc\" op_type: \"Loop\" "
                            "attribute { name: \"body\" type: GRAPH g { name: \"body\" " + body + " } } } " +
                            value_info("input", "m", 7, {}) + value_info("input", "w", 1, {kRows, kWidth}) +
                            value_info("input", "acc0", 1, {kWidth}) + value_info("output", "acc", 1, {kWidth});
  auto provider = std::make_shared<AllocationCountingCpu>();
  Executor ex = executor_of(graph, provider);
  std::vector<float> rows(kRows * kWidth);
  for (int64_t r = 0; r < kRows; ++r) std::fill_n(rows.begin() + r * kWidth, kWidth, static_cast<float>(r));
  Tensor w = float_tensor({kRows, kWidth}, rows);
  Tensor m = std::move(scalar_i64_tensor(kRows)).value();
  Tensor acc0 = float_tensor({kWidth}, std::vector<float>(kWidth, 0.5f));
  const HostInput feed[] = {{"m", m}, {"w", w}, {"acc0", acc0}};
  auto out = run_executor(ex, feed);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(floats_of(*(*out)[0].tensor()), std::vector<float>(kWidth, 0.5f + kRows * (kRows - 1) / 2));
  EXPECT_LT(provider->allocated_bytes, w.storage_bytes() / 4);
}

}  // namespace
}  // namespace dovra::session
