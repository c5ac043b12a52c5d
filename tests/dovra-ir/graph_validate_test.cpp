#include <gtest/gtest.h>

#include "dovra-support/text.hpp"
#include "graph_fixture.hpp"

namespace dovra::ir {
namespace {

using testing::make_node;
using testing::scalar;

std::string report(const Graph& g) { return support::debug_string(g.validate()); }

TEST(GraphValidate, ValidShapes) {
  Graph empty;
  EXPECT_EQ(report(empty), "[]");

  Graph g;
  ValueId in = scalar(g), init = scalar(g);
  g.add_input(in);
  g.set_initializer(init, InitializerData{TensorData{}});
  g.add_output(in);    // an input passed straight through
  g.add_output(init);  // an output that is only an initializer
  g.opset_imports = {{"", 100000}};
  EXPECT_EQ(report(g), "[]");
}

TEST(GraphValidate, DuplicateOutputOnceWithoutProducerMismatch) {
  Graph g;
  ValueId v = scalar(g);
  g.add_node(make_node("A", {}, {v}));
  g.add_node(make_node("B", {}, {v}));
  EXPECT_EQ(report(g), "[DuplicateOutput(ValueId(0))]");
}

TEST(GraphValidate, HandRewrittenSlotGivesBothLinkMismatches) {
  Graph g;
  ValueId a = scalar(g), v = scalar(g), w = scalar(g);
  NodeId n = g.add_node(make_node("Op", {a, v}, {}));
  g.node_mut(n).inputs[1] = w;  // not through replace_input
  EXPECT_EQ(report(g), "[ConsumerLinkMismatch(ValueId(2)), ConsumerLinkMismatch(ValueId(1))]");
}

TEST(GraphValidate, DanglingIdsInEveryPhase) {
  Graph g;
  ValueId a = scalar(g), out = scalar(g), orphan = scalar(g);
  NodeId n = g.add_node(make_node("Op", {a}, {out}));
  g.add_output(orphan);
  g.inputs.push_back(ValueId(40));
  g.outputs.push_back(ValueId(41));
  // A node that reads and writes freed values, and a value pointing at a freed node.
  g.node_mut(n).inputs.push_back(ValueId(42));
  g.node_mut(n).outputs.push_back(ValueId(43));
  g.value_mut(a).consumers.insert({NodeId(9), 0});
  g.value_mut(orphan).producer = NodeId(8);
  EXPECT_EQ(report(g),
            "[DanglingValue(ValueId(42)), DanglingValue(ValueId(43)), "
            "DanglingNode(NodeId(9)), DanglingNode(NodeId(8)), "
            "DanglingValue(ValueId(40)), DanglingValue(ValueId(41))]");
}

TEST(GraphValidate, ProducerAndBoundaryViolations) {
  Graph g;
  ValueId in = scalar(g), out = scalar(g), lost = scalar(g);
  g.add_input(in);
  NodeId n = g.add_node(make_node("Op", {}, {in}));
  g.value_mut(out).producer = n;  // n does not list it
  g.add_output(lost);
  std::vector<GraphError> errors = g.validate();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].display(), "producer link inconsistent for value ValueId(1)");
  EXPECT_EQ(errors[1].display(), "graph input ValueId(0) has a producer");
  EXPECT_EQ(errors[2].display(), "value ValueId(2) has no producer");
}

TEST(GraphValidate, CycleReportedOnceAfterLinkViolations) {
  Graph g;
  ValueId a = scalar(g), b = scalar(g), stray = scalar(g);
  g.add_node(make_node("X", {b}, {a}));
  g.add_node(make_node("Y", {a}, {b}));
  g.add_output(stray);
  EXPECT_EQ(report(g), "[MissingProducer(ValueId(2)), CycleDetected]");
}

TEST(GraphValidate, OpsetImportVersionZero) {
  Graph g;
  g.opset_imports = {{"custom", 0}, {"", 17}};
  auto errors = g.validate();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].display(), "invalid opset import: domain=custom version=0");
  EXPECT_EQ(errors[0].debug(), "InvalidOpsetImport { domain: \"custom\", version: 0 }");
}

TEST(GraphValidate, SubgraphViolationsFollowOuterOnes) {
  Graph body;
  ValueId lost = scalar(body);
  body.add_output(lost);
  Graph g;
  ValueId stray = scalar(g);
  g.add_output(stray);
  NodeId loop = g.add_node(make_node("Loop", {}, {}));
  g.subgraphs.emplace(SubgraphKey{loop, "body"}, body);
  g.opset_imports = {{"", 0}};
  EXPECT_EQ(report(g),
            "[MissingProducer(ValueId(0)), InvalidOpsetImport { domain: \"\", version: 0 }, "
            "MissingProducer(ValueId(0))]");
}

TEST(IrErrorText, DisplayAndDebugForms) {
  struct Case {
    IrError error;
    const char* display;
    const char* debug;
  };
  std::vector<Case> cases = {
      {{IrError::GraphInvalid{{GraphError::dangling_value(ValueId(3)), GraphError::cycle_detected()}}},
       "graph validation failed: [DanglingValue(ValueId(3)), CycleDetected]",
       "GraphInvalid([DanglingValue(ValueId(3)), CycleDetected])"},
      {{IrError::CycleDetected{}}, "cycle detected in graph", "CycleDetected"},
      {{IrError::UnknownValue{ValueId(4)}}, "unknown value id: ValueId(4)", "UnknownValue(ValueId(4))"},
      {{IrError::UnknownNode{NodeId(5)}}, "unknown node id: NodeId(5)", "UnknownNode(NodeId(5))"},
      {{IrError::ShapeMismatch{{2, 3}, {3}}}, "shape mismatch: expected [2, 3], got [3]",
       "ShapeMismatch { expected: [2, 3], actual: [3] }"},
      {{IrError::BroadcastIncompatible{{2}, {}}}, "broadcast incompatible: [2] vs []",
       "BroadcastIncompatible { a: [2], b: [] }"},
      {{IrError::UnsupportedOpset{"ai.onnx.ml", 9}}, "unsupported opset: domain=ai.onnx.ml, version=9",
       "UnsupportedOpset { domain: \"ai.onnx.ml\", version: 9 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(GraphError::dangling_node(NodeId(2)).display(), "dangling node id NodeId(2)");
  EXPECT_EQ(GraphError::duplicate_output(ValueId(1)).display(), "value ValueId(1) produced more than once");
  EXPECT_EQ(GraphError::consumer_link_mismatch(ValueId(1)).display(),
            "consumer link inconsistent for value ValueId(1)");
}

}  // namespace
}  // namespace dovra::ir
