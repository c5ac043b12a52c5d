#include <gtest/gtest.h>

#include "dovra-optimizer/dead_node_elimination.hpp"
#include "graph_building.hpp"

namespace dovra::optimizer {
namespace {

using namespace testing;

void eliminate(Graph& g) {
  DeadNodeElimination pass;
  ASSERT_TRUE(pass.run(g, nullptr));
  auto verified = pass.verify(g);
  ASSERT_TRUE(verified) << verified.error().display();
}

NodeId relu(Graph& g, ValueId x) { return add(g, {"Relu", {x}}); }

TEST(DeadNodeElimination, LiveGraphIsUnchanged) {
  Graph g;
  ValueId x = input(g, DataType::Float32, static_shape({2}));
  NodeId a = relu(g, x);
  NodeId b = add(g, {"Add", {out(g, a), x}});
  g.add_output(out(g, b));
  const std::string before = support::debug_string(g);
  eliminate(g);
  EXPECT_EQ(support::debug_string(g), before);
}

TEST(DeadNodeElimination, RemovesWhatReachesNoOutput) {
  Graph g;
  ValueId x = input(g, DataType::Float32, static_shape({2}));
  NodeId live = relu(g, x);
  NodeId no_outputs = add(g, {"Relu", {x}, {}, 0});
  NodeId unread = relu(g, out(g, live));  // reads a live value, read by nobody
  NodeId optional_gap = add(g, {"Clip", {x, std::nullopt, out(g, live)}});
  g.add_output(out(g, live));
  eliminate(g);
  EXPECT_EQ(g.nodes.ids(), std::vector<NodeId>{live});
  for (NodeId n : {no_outputs, unread, optional_gap}) EXPECT_FALSE(g.try_node(n));
}

TEST(DeadNodeElimination, NoOutputsMeansNoNodes) {
  Graph g;
  ValueId x = input(g, DataType::Float32, static_shape({2}));
  relu(g, out(g, relu(g, x)));
  eliminate(g);
  EXPECT_EQ(g.nodes.len(), 0u);
  EXPECT_TRUE(g.try_value(x));
}

TEST(DeadNodeElimination, OutputsThatAreInputsOrInitializersKeepNothingAlive) {
  Graph g;
  ValueId x = input(g, DataType::Float32, static_shape({2}));
  ValueId w = initializer(g, f32({1}, {1}));
  relu(g, x);
  relu(g, w);
  g.add_output(x);
  g.add_output(w);
  eliminate(g);
  EXPECT_EQ(g.nodes.len(), 0u);
  EXPECT_TRUE(g.try_value(x));
  EXPECT_TRUE(g.try_value(w));
  EXPECT_TRUE(g.initializers.contains(w));
}

// Dead A -> B; the value between them survives only when A goes first.
TEST(DeadNodeElimination, ValueBetweenDeadNodesDependsOnRemovalOrder) {
  for (bool producer_first : {true, false}) {
    Graph g;
    ValueId x = input(g, DataType::Float32, static_shape({2}));
    ValueId between = g.add_value(DataType::Float32, static_shape({2}));
    auto make_a = [&] {
      ir::Node a;
      a.op_type = "Relu";
      a.inputs = {x};
      a.outputs = {between};
      return g.add_node(std::move(a));
    };
    auto make_b = [&] { return relu(g, between); };
    if (producer_first) {
      make_a();
      make_b();
    } else {
      make_b();
      make_a();
    }
    g.add_output(x);
    eliminate(g);
    EXPECT_EQ(g.nodes.len(), 0u);
    EXPECT_EQ(g.try_value(between) != nullptr, producer_first) << producer_first;
  }
}

// A body that reads `name` from the enclosing graph through one node.
Graph body_reading(const std::string& name) {
  Graph body;
  ValueId captured = body.add_value(DataType::Float32, {});
  body.value_mut(captured).name = name;
  NodeId n = add(body, {"Relu", {captured}});
  body.add_output(out(body, n));
  return body;
}

struct LoopGraph {
  Graph g;
  NodeId producer;  // of the value only the body reads
  NodeId loop;
};

// x -> Relu (named "hidden", consumed by nothing listed) ; Loop whose body
// reads "hidden". With `nested`, the read sits in an If inside the body.
LoopGraph loop_capturing(bool nested, bool loop_live) {
  LoopGraph l;
  Graph& g = l.g;
  ValueId x = input(g, DataType::Float32, static_shape({2}), "x");
  l.producer = relu(g, x);
  g.value_mut(out(g, l.producer)).name = "hidden";
  l.loop = add(g, {"Loop", {initializer(g, i64({}, {1})), std::nullopt}});
  Graph body = body_reading("hidden");
  if (nested) {
    Graph outer_body;
    NodeId branch = add(outer_body, {"If", {input(outer_body, DataType::Bool, {})}});
    outer_body.subgraphs[{branch, "then_branch"}] = std::move(body);
    outer_body.add_output(out(outer_body, branch));
    body = std::move(outer_body);
  }
  g.subgraphs[{l.loop, "body"}] = std::move(body);
  g.add_output(loop_live ? out(g, l.loop) : x);
  return l;
}

TEST(DeadNodeElimination, KeepsProducersOfValuesABodyCaptures) {
  for (bool nested : {false, true}) {
    LoopGraph l = loop_capturing(nested, /*loop_live=*/true);
    eliminate(l.g);
    EXPECT_TRUE(l.g.try_node(l.loop)) << nested;
    EXPECT_TRUE(l.g.try_node(l.producer)) << nested;
    EXPECT_TRUE(l.g.subgraphs.contains({l.loop, "body"})) << nested;
  }
}

TEST(DeadNodeElimination, DeadLoopKeepsNothingAliveAndTakesItsBodies) {
  LoopGraph l = loop_capturing(/*nested=*/false, /*loop_live=*/false);
  l.g.subgraphs[{NodeId(l.loop.value + 1), "else_branch"}] = Graph();  // a neighbour's key stays
  eliminate(l.g);
  EXPECT_EQ(l.g.nodes.len(), 0u);
  EXPECT_FALSE(l.g.subgraphs.contains({l.loop, "body"}));
  EXPECT_EQ(l.g.subgraphs.size(), 1u);
}

}  // namespace
}  // namespace dovra::optimizer
