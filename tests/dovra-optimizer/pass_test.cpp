#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dovra-optimizer/pass.hpp"
#include "dovra-tracer/phase_record.hpp"
#include "recording_sink.hpp"

namespace dovra::optimizer {
namespace {

using testing::GlobalRecording;

using Action = std::function<PassResult<>(ir::Graph&, const ByteSourceRef&)>;

// A pass under a given name whose run does what the test scripts.
class ScriptedPass final : public GraphPass {
 public:
  ScriptedPass(std::string_view name, Action action) : name_(name), action_(std::move(action)) {}
  std::string_view name() const override { return name_; }
  PassResult<> run(ir::Graph& graph, const ByteSourceRef& weights) const override {
    ++runs;
    return action_ ? action_(graph, weights) : PassResult<>(support::ok);
  }
  mutable int runs = 0;

 private:
  std::string_view name_;
  Action action_;
};

std::shared_ptr<ScriptedPass> pass(std::string_view name, Action action = {}) {
  return std::make_shared<ScriptedPass>(name, std::move(action));
}

// X -> Relu -> ... -> Y with `n` nodes and n + 1 values.
ir::Graph relu_chain(int n) {
  ir::Graph g;
  g.opset_imports[""] = 13;
  ir::ValueId prev = g.add_value(ir::DataType::Float32, {ir::Dim::fixed(2)});
  g.add_input(prev);
  for (int i = 0; i < n; ++i) {
    ir::ValueId next = g.add_value(ir::DataType::Float32, {ir::Dim::fixed(2)});
    ir::Node relu;
    relu.op_type = "Relu";
    relu.inputs = {prev};
    relu.outputs = {next};
    g.add_node(std::move(relu));
    prev = next;
  }
  g.add_output(prev);
  return g;
}

Action remove_first_nodes(size_t count) {
  return [count](ir::Graph& g, const ByteSourceRef&) -> PassResult<> {
    std::vector<ir::NodeId> ids = g.nodes.ids();
    ids.resize(count);
    g.remove_nodes(ids);
    return support::ok;
  };
}

Action add_nodes(int count) {
  return [count](ir::Graph& g, const ByteSourceRef&) -> PassResult<> {
    for (int i = 0; i < count; ++i) {
      ir::Node constant;
      constant.op_type = "Constant";
      constant.outputs = {g.add_value(ir::DataType::Float32, {})};
      g.add_node(std::move(constant));
    }
    return support::ok;
  };
}

using Passes = std::vector<std::shared_ptr<GraphPass>>;

std::vector<std::string> keys_of(const tracer::TraceEvent& e) {
  return e.args ? e.args->keys() : std::vector<std::string>{};
}

TEST(RunPasses, EmptyListSucceedsWithoutRecords) {
  GlobalRecording rec;
  ir::Graph g = relu_chain(2);
  EXPECT_TRUE(run_passes(g, Passes{}, nullptr));
  EXPECT_TRUE(rec.writer->events.empty());
  EXPECT_EQ(g.nodes.len(), 2u);
}

TEST(RunPasses, OneRecordPerPassWithFieldsInOrder) {
  GlobalRecording rec;
  ir::Graph g = relu_chain(4);
  auto folding = pass("ConstantFolding", add_nodes(1));
  auto dne = pass("DeadNodeElimination", remove_first_nodes(3));
  ASSERT_TRUE(run_passes(g, Passes{folding, dne}, nullptr));
  EXPECT_EQ(folding->runs, 1);
  EXPECT_EQ(dne->runs, 1);

  ASSERT_EQ(rec.writer->events.size(), 2u);
  const tracer::TraceEvent& first = rec.writer->events[0];
  const tracer::TraceEvent& second = rec.writer->events[1];
  EXPECT_EQ(first.name, "optimize.ConstantFolding");
  EXPECT_EQ(second.name, "optimize.DeadNodeElimination");
  EXPECT_EQ(first.category, "optimize");
  // The record's call site is appended when the record finishes.
  const std::vector<std::string> expected{"pass",        "nodes_before", "values_before", "nodes_after",
                                          "nodes_delta", "values_after", "source"};
  EXPECT_EQ(keys_of(first), expected);
  EXPECT_EQ(keys_of(second), expected);

  const tracer::PhaseFields& f = *first.args;
  EXPECT_EQ(*f.get("pass")->as_str(), "ConstantFolding");
  EXPECT_EQ(*f.get("nodes_before")->as_u64(), 4u);
  EXPECT_EQ(*f.get("values_before")->as_u64(), 5u);
  EXPECT_EQ(*f.get("nodes_after")->as_u64(), 5u);
  EXPECT_EQ(*f.get("values_after")->as_u64(), 6u);
  const tracer::PhaseFields& s = *second.args;
  EXPECT_EQ(*s.get("pass")->as_str(), "DeadNodeElimination");
  EXPECT_EQ(*s.get("nodes_before")->as_u64(), 5u);
  EXPECT_EQ(*s.get("nodes_after")->as_u64(), 2u);
}

TEST(RunPasses, NodesDeltaIsSigned) {
  struct Case {
    Action action;
    int64_t delta;
  };
  const std::vector<Case> cases{{remove_first_nodes(3), -3}, {{}, 0}, {add_nodes(2), 2}};
  for (const Case& c : cases) {
    GlobalRecording rec;
    ir::Graph g = relu_chain(4);
    ASSERT_TRUE(run_passes(g, Passes{pass("OpFusion", c.action)}, nullptr));
    ASSERT_EQ(rec.writer->events.size(), 1u);
    const tracer::FieldValue* delta = rec.writer->events[0].args->get("nodes_delta");
    ASSERT_NE(delta, nullptr);
    if (c.delta < 0) {
      ASSERT_NE(delta->as_i64(), nullptr) << c.delta;
      EXPECT_EQ(*delta->as_i64(), c.delta);
    } else {
      ASSERT_NE(delta->as_u64(), nullptr) << c.delta;
      EXPECT_EQ(*delta->as_u64(), static_cast<uint64_t>(c.delta));
    }
  }
}

TEST(RunPasses, FailureStopsTheListAndKeepsEarlierChanges) {
  GlobalRecording rec;
  ir::Graph g = relu_chain(4);
  auto grow = pass("CpuSiluFusion", add_nodes(1));
  auto failing = pass("OpFusion", [](ir::Graph& graph, const ByteSourceRef&) -> PassResult<> {
    graph.remove_nodes({graph.nodes.ids().front()});  // half done, then refused
    return support::err(PassError{PassError::FusionNotApplied{"LayerNormalization"}});
  });
  auto after = pass("CpuMatMulNBitsBiasFusion");
  auto result = run_passes(g, Passes{grow, failing, after}, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "fusion 'LayerNormalization' could not be applied");
  EXPECT_EQ(after->runs, 0);
  EXPECT_EQ(g.nodes.len(), 4u);  // +1 from the first pass, -1 from the failing one

  ASSERT_EQ(rec.writer->events.size(), 2u);
  EXPECT_EQ(rec.writer->events[1].name, "optimize.OpFusion");
  EXPECT_EQ(keys_of(rec.writer->events[1]),
            (std::vector<std::string>{"pass", "nodes_before", "values_before", "source"}));
  EXPECT_EQ(*rec.writer->events[1].args->get("nodes_before")->as_u64(), 5u);
}

TEST(RunPasses, DisabledSinkGetsNoEvents) {
  GlobalRecording rec(/*enabled=*/false);
  ir::Graph g = relu_chain(2);
  auto p = pass("OpFusion", add_nodes(1));
  ASSERT_TRUE(run_passes(g, Passes{p}, nullptr));
  EXPECT_EQ(p->runs, 1);
  EXPECT_TRUE(rec.writer->events.empty());
}

class FixedSource final : public InitializerByteSource {
 public:
  std::optional<support::Bytes> initializer_bytes(const ir::InitializerData& entry) const override {
    ++asked;
    return support::Bytes(std::vector<uint8_t>{9, 8, 7});
  }
  mutable int asked = 0;
};

TEST(RunPasses, EveryPassGetsTheSameByteSource) {
  auto source = std::make_shared<FixedSource>();
  ByteSourceRef weights = source;
  std::vector<const InitializerByteSource*> seen;
  auto look = [&](ir::Graph&, const ByteSourceRef& w) -> PassResult<> {
    seen.push_back(w.get());
    return support::ok;
  };
  ir::Graph g = relu_chain(1);
  ASSERT_TRUE(run_passes(g, Passes{pass("A", look), pass("B", look)}, weights));
  EXPECT_EQ(seen, (std::vector<const InitializerByteSource*>{source.get(), source.get()}));
}

TEST(InitializerBytesOf, InlineDirectlyExternalThroughTheSource) {
  ir::InitializerData inline_entry{ir::TensorData{std::nullopt, ir::DataType::Uint8, {2},
                                                  support::Bytes(std::vector<uint8_t>{1, 2}), {}}};
  ir::InitializerData external_entry{ir::ExternalInitializer{"w.bin", 0, 3, ir::DataType::Uint8, {3}}};
  auto source = std::make_shared<FixedSource>();

  auto inline_bytes = initializer_bytes_of(source, inline_entry);
  ASSERT_TRUE(inline_bytes);
  EXPECT_EQ(inline_bytes->size(), 2u);
  EXPECT_EQ(source->asked, 0);

  EXPECT_FALSE(initializer_bytes_of(nullptr, external_entry));
  auto external_bytes = initializer_bytes_of(source, external_entry);
  ASSERT_TRUE(external_bytes);
  EXPECT_EQ(external_bytes->size(), 3u);
  EXPECT_EQ(source->asked, 1);
}

TEST(GraphPassVerify, NamesThePassAndListsEveryViolation) {
  struct Case {
    std::string_view pass;
    std::function<void(ir::Graph&)> damage;
    std::string text;
  };
  const std::vector<Case> cases{
      {"DeadNodeElimination", [](ir::Graph& g) { g.outputs.push_back(ir::ValueId(7)); },
       "graph invariant violated after pass 'DeadNodeElimination': [DanglingValue(ValueId(7))]"},
      // A graph output that nothing produces.
      {"CpuSiblingProjectionMerge",
       [](ir::Graph& g) { g.add_output(g.add_value(ir::DataType::Float32, {})); },
       "graph invariant violated after pass 'CpuSiblingProjectionMerge': [MissingProducer(ValueId(2))]"},
      {"CpuConvBatchNormActivationFusion",
       [](ir::Graph& g) {
         g.outputs.push_back(ir::ValueId(7));
         g.opset_imports["com.microsoft"] = 0;
       },
       "graph invariant violated after pass 'CpuConvBatchNormActivationFusion': [DanglingValue(ValueId(7)), "
       "InvalidOpsetImport { domain: \"com.microsoft\", version: 0 }]"},
  };
  for (const Case& c : cases) {
    ir::Graph g = relu_chain(1);
    c.damage(g);
    auto verified = pass(c.pass)->verify(g);
    ASSERT_FALSE(verified) << c.pass;
    const auto* violated = verified.error().get_if<PassError::InvariantViolated>();
    ASSERT_NE(violated, nullptr);
    EXPECT_EQ(violated->pass, c.pass);
    EXPECT_EQ(verified.error().display(), c.text);
  }
}

TEST(GraphPassVerify, ValidGraphPassesUnchanged) {
  ir::Graph g = relu_chain(2);
  const std::string before = support::debug_string(g);
  EXPECT_TRUE(pass("CpuSiblingProjectionMerge")->verify(g));
  EXPECT_EQ(support::debug_string(g), before);
}

TEST(PassError, TextsAndDebugForms) {
  PassError ir_error{ir::IrError{ir::IrError::UnknownNode{ir::NodeId(4)}}};
  EXPECT_EQ(ir_error.display(), ir::IrError{ir::IrError::UnknownNode{ir::NodeId(4)}}.display());
  EXPECT_EQ(ir_error.debug(), "Ir(" + ir::IrError{ir::IrError::UnknownNode{ir::NodeId(4)}}.debug() + ")");
  PassError violated{PassError::InvariantViolated{"OpFusion", {ir::GraphError::cycle_detected()}}};
  EXPECT_EQ(violated.display(), "graph invariant violated after pass 'OpFusion': [CycleDetected]");
  EXPECT_EQ(violated.debug(), "InvariantViolated { pass: \"OpFusion\", errors: [CycleDetected] }");
  PassError fusion{PassError::FusionNotApplied{"Gelu"}};
  EXPECT_EQ(fusion.debug(), "FusionNotApplied(\"Gelu\")");
}

}  // namespace
}  // namespace dovra::optimizer
