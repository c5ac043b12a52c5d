// If, Loop and Scan on child executors: what a body run copies, when the If
// memo lets a node be skipped, how variants per signature come and go, and
// the small readers the drivers share.
#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "dovra-session/forwarding_cpu_provider.hpp"
#include "dovra-session/builder.hpp"
#include "dovra-session/executor/run/child_executors.hpp"
#include "dovra-session/executor/run/control_flow_support.hpp"
#include "onnx-std/schema.hpp"
#include "onnx-std/text_format.hpp"

namespace dovra::session {
namespace {

// The CPU provider, counting every byte it moves on the session's behalf.
class CopyCountingCpu final : public testing::ForwardingCpuProvider {
 public:
  ep::EpResult<void> copy(const ep::DeviceBuffer& src, ep::DeviceBuffer& dst, uint64_t len) const override {
    copied += len;
    return ForwardingCpuProvider::copy(src, dst, len);
  }
  ep::EpResult<std::optional<ep::Completion>> copy_with_completion(const ep::DeviceBuffer& src, ep::DeviceBuffer& dst,
                                                                   uint64_t len) const override {
    copied += len;
    return ForwardingCpuProvider::copy_with_completion(src, dst, len);
  }
  ep::EpResult<void> upload_from_host(std::span<const uint8_t> src, ep::DeviceBuffer& dst) const override {
    copied += src.size();
    return ForwardingCpuProvider::upload_from_host(src, dst);
  }
  ep::EpResult<void> download_to_host(const ep::DeviceBuffer& src, std::span<uint8_t> dst) const override {
    copied += dst.size();
    return ForwardingCpuProvider::download_to_host(src, dst);
  }

  mutable uint64_t copied = 0;
};

std::string tensor_type(int elem, std::vector<int64_t> dims) {
  std::string shape;
  for (int64_t d : dims) shape += fmt::format(" dim {{ dim_value: {} }}", d);
  return fmt::format("type {{ tensor_type {{ elem_type: {} shape {{{} }} }} }}", elem, shape);
}
std::string value_info(const char* kind, const char* name, int elem, std::vector<int64_t> dims) {
  return fmt::format("{} {{ name: \"{}\" {} }}", kind, name, tensor_type(elem, std::move(dims)));
}

RtSession session_of(const std::string& graph_text, std::shared_ptr<ep::ExecutionProvider> provider) {
  std::string text = "ir_version: 8 opset_import { domain: \"\" version: 17 } graph { name: \"g\" " + graph_text + " }";
  auto bytes = onnx_std::text_format_to_binary(onnx_std::schema::kModelProto, text);
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
  SessionBuilder builder;
  builder.model_bytes(*bytes);
  if (provider) builder.provider(std::move(provider));
  auto built = std::move(builder).build();
  EXPECT_TRUE(built) << (built ? "" : built.error().display());
  return std::move(built).value();
}

Tensor scalar_bool(bool v) { return std::move(scalar_bool_tensor(v)).value(); }
Tensor scalar_i64(int64_t v) { return std::move(scalar_i64_tensor(v)).value(); }

Tensor floats(std::vector<uint64_t> dims, std::vector<float> values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return std::move(Tensor::from_raw_cpu(ir::DataType::Float32, std::move(dims), bytes)).value();
}

std::vector<float> floats_of(const Tensor& t) {
  std::vector<float> out(t.host_bytes().size() / 4);
  std::memcpy(out.data(), t.host_bytes().data(), out.size() * 4);
  return out;
}

// A decode-like loop: 1,000 iterations, each gathering one row of a 64 MB
// outer weight into a running sum. The weight is read where it lies.
TEST(ControlFlowCopies, DecodeLoopNeverCopiesTheOuterWeight) {
  constexpr int64_t kRows = 16384, kCols = 1024, kTrips = 1000;
  const std::string body =
      "node { input: \"w\" input: \"i\" output: \"row\" op_type: \"Gather\" "
      "attribute { name: \"axis\" i: 0 type: INT } } "
      "node { input: \"acc_in\" input: \"row\" output: \"acc_out\" op_type: \"Add\" } "
      "node { input: \"c_in\" output: \"c_out\" op_type: \"Identity\" } " +
      value_info("input", "i", 7, {}) + value_info("input", "c_in", 9, {}) +
      value_info("input", "acc_in", 1, {kCols}) + value_info("output", "c_out", 9, {}) +
      value_info("output", "acc_out", 1, {kCols});
  const std::string graph =
      "node { input: \"m\" input: \"\" input: \"acc0\" output: \"acc\" op_type: \"Loop\" "
      "attribute { name: \"body\" type: GRAPH g { name: \"body\" " + body + " } } } " +
      value_info("input", "m", 7, {}) + value_info("input", "w", 1, {kRows, kCols}) +
      value_info("input", "acc0", 1, {kCols}) + value_info("output", "acc", 1, {kCols});
  auto provider = std::make_shared<CopyCountingCpu>();
  RtSession session = session_of(graph, provider);

  Tensor w = std::move(Tensor::allocate_cpu(ir::DataType::Float32, {kRows, kCols})).value();
  auto* cells = static_cast<float*>(w.data_ptr());
  for (int64_t r = 0; r < kRows; ++r)
    for (int64_t c = 0; c < kCols; ++c) cells[r * kCols + c] = static_cast<float>(r % 7);
  const uint64_t weight_bytes = w.storage_bytes();
  std::vector<NamedTensor> feed;
  feed.push_back({"m", scalar_i64(kTrips)});
  feed.push_back({"w", std::move(w)});
  feed.push_back({"acc0", floats({kCols}, std::vector<float>(kCols, 0.5f))});
  provider->copied = 0;
  auto out = session.run(feed);
  ASSERT_TRUE(out) << out.error().display();
  float want = 0.5f;
  for (int64_t i = 0; i < kTrips; ++i) want += static_cast<float>(i % 7);
  for (float v : floats_of((*out)[0])) ASSERT_EQ(v, want);
  // Far less than one copy of the weight moved; what moved is the small
  // per-iteration state.
  EXPECT_LT(provider->copied, weight_bytes / 8);
  EXPECT_EQ(session.executor().control_flow.child_runs_total, static_cast<uint64_t>(kTrips));
  EXPECT_EQ(session.executor().control_flow.child_builds_total, 1u);
}

// y = If(c) over constant branches (or a branch reading x); `tail` says what
// reads y afterwards.
enum class ThenBranch { Constant, ReadsOuter, Random };

std::string if_graph(ThenBranch kind, const std::string& tail, const std::string& outputs) {
  auto constant = [](const char* out, float a) {
    return fmt::format("node {{ output: \"{}\" op_type: \"Constant\" attribute {{ name: \"value\" type: TENSOR "
                       "t {{ dims: 2 data_type: 1 float_data: {} float_data: {} }} }} }} ",
                       out, a, a + 1);
  };
  std::string then_body = constant(kind == ThenBranch::Random ? "k" : "t", 4.0f);
  if (kind == ThenBranch::ReadsOuter) then_body = "node { input: \"x\" input: \"x\" output: \"t\" op_type: \"Add\" } ";
  // Dropout counts as a random operator even where it runs as identity.
  if (kind == ThenBranch::Random) then_body += "node { input: \"k\" output: \"t\" op_type: \"Dropout\" } ";
  return "node { input: \"c\" output: \"y\" op_type: \"If\" "
         "attribute { name: \"then_branch\" type: GRAPH g { name: \"then\" " + then_body +
         value_info("output", "t", 1, {2}) + " } } "
         "attribute { name: \"else_branch\" type: GRAPH g { name: \"else\" " + constant("e", 9.0f) +
         value_info("output", "e", 1, {2}) + " } } } " + tail + value_info("input", "c", 9, {}) +
         value_info("input", "x", 1, {2}) + outputs;
}

struct MemoCase {
  const char* name;
  ThenBranch then_branch;
  std::string tail;     // nodes after the If
  std::string outputs;  // graph outputs
  std::vector<bool> conds;
  uint64_t body_runs;   // after all runs
  std::vector<float> expect_then, expect_else;  // the first graph output
};

TEST(IfMemo, ConstantBranchRunsOnceWhileItsOutputsStayPut) {
  const std::string add = "node { input: \"y\" input: \"x\" output: \"z\" op_type: \"Add\" } ";
  const std::string sqrt = "node { input: \"y\" output: \"z\" op_type: \"Sqrt\" } ";
  const std::string z = value_info("output", "z", 1, {2}), y = value_info("output", "y", 1, {2});
  const std::vector<MemoCase> cases = {
      {"read by a later node", ThenBranch::Constant, add, z, {true, true, true}, 1, {5, 6}, {10, 11}},
      {"handed to the caller", ThenBranch::Constant, "", y, {true, true, true}, 3, {4, 5}, {9, 10}},
      {"donated to an in-place kernel", ThenBranch::Constant, sqrt, z, {true, true, true}, 3, {2, std::sqrt(5.0f)},
       {3, std::sqrt(10.0f)}},
      {"branch reads an outer value", ThenBranch::ReadsOuter, add, z, {true, true, true}, 3, {3, 3}, {10, 11}},
      {"branch holds a random operator", ThenBranch::Random, add, z, {true, true, true}, 3, {5, 6}, {10, 11}},
      {"condition flips", ThenBranch::Constant, add, z, {true, true, false, false, true}, 3, {5, 6}, {10, 11}},
  };
  for (const MemoCase& c : cases) {
    SCOPED_TRACE(c.name);
    RtSession session = session_of(if_graph(c.then_branch, c.tail, c.outputs), nullptr);
    for (bool cond : c.conds) {
      std::vector<NamedTensor> feed;
      feed.push_back({"c", scalar_bool(cond)});
      feed.push_back({"x", floats({2}, {1, 1})});
      auto out = session.run(feed);
      ASSERT_TRUE(out) << out.error().display();
      std::vector<float> got = floats_of((*out)[0]);
      const std::vector<float>& want = cond ? c.expect_then : c.expect_else;
      ASSERT_EQ(got.size(), 2u);
      EXPECT_FLOAT_EQ(got[0], want[0]);
      EXPECT_FLOAT_EQ(got[1], want[1]);
    }
    EXPECT_EQ(session.executor().control_flow.child_runs_total, c.body_runs);
  }
}

// A Loop whose carried value takes five shapes keeps the last four variants.
TEST(ChildVariants, FourMostRecentSignaturesStay) {
  const std::string body =
      "node { input: \"v_in\" output: \"v_out\" op_type: \"Neg\" } "
      "node { input: \"c_in\" output: \"c_out\" op_type: \"Identity\" } " +
      value_info("input", "i", 7, {}) + value_info("input", "c_in", 9, {}) +
      "input { name: \"v_in\" type { tensor_type { elem_type: 1 } } } " + value_info("output", "c_out", 9, {}) +
      "output { name: \"v_out\" type { tensor_type { elem_type: 1 } } }";
  const std::string graph =
      "node { input: \"m\" input: \"\" input: \"v0\" output: \"v\" op_type: \"Loop\" "
      "attribute { name: \"body\" type: GRAPH g { name: \"body\" " + body + " } } } " +
      value_info("input", "m", 7, {}) +
      "input { name: \"v0\" type { tensor_type { elem_type: 1 shape { dim { dim_param: \"n\" } } } } } "
      "output { name: \"v\" type { tensor_type { elem_type: 1 shape { dim { dim_param: \"n\" } } } } }";
  RtSession session = session_of(graph, nullptr);
  auto run = [&](uint64_t n) {
    std::vector<NamedTensor> feed;
    feed.push_back({"m", scalar_i64(3)});
    feed.push_back({"v0", floats({n}, std::vector<float>(n, 2.0f))});
    auto out = session.run(feed);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(floats_of((*out)[0]), std::vector<float>(n, -2.0f));
  };
  for (uint64_t n = 1; n <= 5; ++n) run(n);
  const ControlFlowState& cf = session.executor().control_flow;
  EXPECT_EQ(cf.child_builds_total, 5u);
  EXPECT_EQ(cf.child_runs_total, 15u);
  ASSERT_TRUE(cf.children);
  ASSERT_EQ(cf.children->entries.size(), 1u);
  EXPECT_EQ(cf.children->entries.begin()->second.variants.size(), kMaxSubgraphVariants);
  run(5);  // still there
  EXPECT_EQ(cf.child_builds_total, 5u);
  run(1);  // evicted, built again
  EXPECT_EQ(cf.child_builds_total, 6u);
}

TEST(ControlFlowSupport, ScanIntsAttribute) {
  ir::Node node;
  node.attributes["three"] = ir::AttributeValue{std::vector<int64_t>{1, -1, 0}};
  node.attributes["scalar"] = ir::AttributeValue{int64_t{2}};
  EXPECT_EQ(*scan_ints_attribute(node, "absent", 2, 0), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(*scan_ints_attribute(node, "three", 3, 0), (std::vector<int64_t>{1, -1, 0}));
  auto wrong_count = scan_ints_attribute(node, "three", 2, 0);
  ASSERT_FALSE(wrong_count);
  EXPECT_EQ(wrong_count.error().display(), "control-flow op Scan: attribute 'three' has 3 value(s), expected 2");
  auto wrong_kind = scan_ints_attribute(node, "scalar", 1, 0);
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().display(), "control-flow op Scan: attribute 'scalar' must be an INTS list");
}

TEST(ControlFlowSupport, ScalarReaders) {
  auto bools = [](std::vector<uint64_t> dims, std::vector<uint8_t> bytes) {
    return std::move(Tensor::from_raw_cpu(ir::DataType::Bool, std::move(dims), bytes)).value();
  };
  EXPECT_EQ(read_scalar_bool(bools({1, 1}, {1})), std::optional<bool>(true));
  EXPECT_EQ(read_scalar_bool(bools({}, {0})), std::optional<bool>(false));
  EXPECT_EQ(read_scalar_bool(bools({2}, {1, 1})), std::nullopt);
  EXPECT_EQ(read_scalar_bool(scalar_i64(1)), std::nullopt);
  EXPECT_EQ(read_scalar_i64(scalar_i64(-7)), std::optional<int64_t>(-7));
  EXPECT_EQ(read_scalar_i64(scalar_bool(true)), std::nullopt);
  EXPECT_TRUE(scalar_i64(3).shape().empty());
}

TEST(ControlFlowSupport, FreeValuesStopWhereAScopeDefinesThem) {
  // body reads x, defines y; nested reads y and z.
  ir::Graph nested;
  for (const char* name : {"y", "z"}) {
    ir::ValueId v = nested.add_value(ir::DataType::Float32, {});
    nested.value_mut(v).name = name;
    ir::ValueId out = nested.add_value(ir::DataType::Float32, {});
    ir::Node n;
    n.op_type = "Identity";
    n.inputs = {v};
    n.outputs = {out};
    nested.add_node(std::move(n));
  }
  ir::Graph body;
  ir::ValueId x = body.add_value(ir::DataType::Float32, {});
  body.value_mut(x).name = "x";
  ir::ValueId y = body.add_value(ir::DataType::Float32, {});
  body.value_mut(y).name = "y";
  ir::Node n;
  n.op_type = "Neg";
  n.inputs = {x};
  n.outputs = {y};
  ir::NodeId id = body.add_node(std::move(n));
  body.subgraphs[{id, "then_branch"}] = nested;
  auto free = collect_subgraph_free_values(body);
  EXPECT_EQ(free, (std::unordered_set<std::string>{"x", "z"}));
  EXPECT_FALSE(subgraph_reads_no_outer_values(body));
  EXPECT_TRUE(subgraph_reads_no_outer_values(ir::Graph{}));
}

}  // namespace
}  // namespace dovra::session
