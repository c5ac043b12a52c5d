#include <gtest/gtest.h>

#include "dovra-optimizer/constant_folding.hpp"
#include "dovra-optimizer/fold_evaluators.hpp"
#include "graph_building.hpp"

namespace dovra::optimizer {
namespace {

using namespace testing;

// Runs the pass, then checks the graph it leaves.
void fold(Graph& g) {
  ConstantFolding pass;
  ASSERT_TRUE(pass.run(g, nullptr));
  auto verified = pass.verify(g);
  ASSERT_TRUE(verified) << verified.error().display();
}

NodeId relu(Graph& g, ValueId x) { return add(g, {"Relu", {x}}); }

TEST(ConstantFolding, GraphWithoutCandidatesIsUnchanged) {
  Graph g;
  ValueId x = input(g, DataType::Float32, static_shape({2}));
  g.add_output(out(g, relu(g, x)));
  const std::string before = support::debug_string(g);
  fold(g);
  EXPECT_EQ(support::debug_string(g), before);
}

TEST(ConstantFolding, ChainFoldsInOneRun) {
  Graph g;
  NodeId data = add(g, {"Constant", {}, {{"value", AttributeValue{f32({6}, {1, 2, 3, 4, 5, 6})}}}});
  NodeId shape = add(g, {"Constant", {}, {{"value_ints", ints({2, 3})}}});
  NodeId reshaped = add(g, {"Reshape", {out(g, data), out(g, shape)}});
  NodeId transposed = add(g, {"Transpose", {out(g, reshaped)}});
  NodeId last = relu(g, out(g, transposed));
  g.add_output(out(g, last));
  const ValueId t = out(g, transposed);
  fold(g);

  EXPECT_EQ(g.nodes.ids(), std::vector<NodeId>{last});
  for (NodeId n : {data, shape, reshaped}) EXPECT_FALSE(g.try_node(n));
  // Every folded output is an inline initializer under its own id.
  for (ValueId v : {ValueId(0), ValueId(1), ValueId(2)}) EXPECT_TRUE(inline_initializer(g, v)) << v.value;
  const TensorData* folded = inline_initializer(g, t);
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->dims, (std::vector<uint64_t>{3, 2}));
  EXPECT_EQ(elements<float>(*folded), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(g.value(t).dtype, DataType::Float32);
  EXPECT_EQ(g.value(t).shape, static_shape({3, 2}));
  EXPECT_EQ(g.node(last).inputs[0], t);
  EXPECT_FALSE(g.value(t).producer);
}

TEST(ConstantFolding, ShapeOfStaticInputFoldsAndTheInputStays) {
  Graph g;
  ValueId x = input(g, DataType::Float32, static_shape({2, 3}), "x");
  NodeId shape = add(g, {"Shape", {x}});
  NodeId reshape = add(g, {"Reshape", {x, out(g, shape)}});
  g.add_output(out(g, reshape));
  fold(g);
  EXPECT_FALSE(g.try_node(shape));
  EXPECT_TRUE(g.try_node(reshape));
  EXPECT_EQ(elements<int64_t>(*inline_initializer(g, *g.node(reshape).inputs[1])), (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(g.value(x).is_graph_input);
  EXPECT_EQ(g.value(x).shape, static_shape({2, 3}));
  EXPECT_FALSE(g.initializers.contains(x));
}

TEST(ConstantFolding, ShapeOfSymbolicInputWaitsForItToFold) {
  Graph g;
  // The Transpose's output is recorded with a symbolic dim until it folds.
  ValueId c = initializer(g, i64({2, 3}, {1, 2, 3, 4, 5, 6}));
  NodeId transposed = add(g, {"Transpose", {c}});
  g.value_mut(out(g, transposed)).shape = {ir::Dim::symbolic(ir::SymbolId(0)), ir::Dim::fixed(2)};
  NodeId shape = add(g, {"Shape", {out(g, transposed)}});
  g.add_output(out(g, shape));
  fold(g);
  EXPECT_EQ(g.nodes.len(), 0u);
  EXPECT_EQ(elements<int64_t>(*inline_initializer(g, g.outputs[0])), (std::vector<int64_t>{3, 2}));
}

TEST(ConstantFolding, UnreadResultsAreNotCommitted) {
  Graph g;
  // A Shape with the smaller id folds first and takes the only reader of
  // the Transpose's output away; the Transpose is then not committed.
  ValueId t = g.add_value(DataType::Int64, static_shape({3, 2}));
  NodeId shape = add(g, {"Shape", {t}});
  ir::Node transpose;
  transpose.op_type = "Transpose";
  transpose.inputs = {initializer(g, i64({2, 3}, {1, 2, 3, 4, 5, 6}))};
  transpose.outputs = {t};
  NodeId transposed = g.add_node(std::move(transpose));
  // A foldable Constant nobody reads stays as well.
  NodeId unread = add(g, {"Constant", {}, {{"value_int", int_attr(1)}}});
  g.add_output(out(g, shape));
  fold(g);
  EXPECT_FALSE(g.try_node(shape));
  EXPECT_TRUE(g.try_node(transposed));
  EXPECT_FALSE(g.initializers.contains(t));
  EXPECT_TRUE(g.try_node(unread));
  EXPECT_FALSE(g.initializers.contains(out(g, unread)));
}

TEST(ConstantFolding, GraphOutputFoldsWithoutConsumers) {
  Graph g;
  NodeId c = add(g, {"Constant", {}, {{"value_ints", ints({4, 5})}}});
  g.add_output(out(g, c));
  fold(g);
  EXPECT_EQ(g.nodes.len(), 0u);
  const ir::Value& v = g.value(g.outputs[0]);
  EXPECT_TRUE(v.is_graph_output);
  EXPECT_FALSE(v.producer);
  EXPECT_EQ(elements<int64_t>(*inline_initializer(g, v.id)), (std::vector<int64_t>{4, 5}));
}

TEST(ConstantFolding, NodesThatNeverFold) {
  struct Case {
    std::string label;
    std::function<NodeId(Graph&)> make;
  };
  const std::vector<Case> cases{
      {"external operand",
       [](Graph& g) {
         return add(g, {"Add", {external_initializer(g, DataType::Int64, {1}), initializer(g, i64({1}, {1}))}});
       }},
      {"allowzero 1",
       [](Graph& g) {
         return add(g, {"Reshape", {initializer(g, i64({2}, {1, 2})), initializer(g, i64({1}, {2}))},
                        {{"allowzero", int_attr(1)}}});
       }},
      {"com.microsoft",
       [](Graph& g) {
         return add(g, {"Add", {initializer(g, i64({1}, {1})), initializer(g, i64({1}, {1}))}, {}, 1, "com.microsoft"});
       }},
      {"two outputs",
       [](Graph& g) { return add(g, {"Constant", {}, {{"value_int", int_attr(1)}}, 2}); }},
      {"lower-case op", [](Graph& g) { return add(g, {"constant", {}, {{"value_int", int_attr(1)}}}); }},
  };
  for (const Case& c : cases) {
    Graph g;
    NodeId n = c.make(g);
    g.add_output(out(g, n));
    fold(g);
    EXPECT_TRUE(g.try_node(n)) << c.label;
  }
}

TEST(ConstantFolding, AllowzeroZeroFoldsLikeAnyReshape) {
  Graph g;
  NodeId n = add(g, {"Reshape", {initializer(g, i64({2}, {1, 2})), initializer(g, i64({2}, {0, -1}))},
                     {{"allowzero", int_attr(0)}}});
  g.add_output(out(g, n));
  fold(g);
  EXPECT_FALSE(g.try_node(n));
  EXPECT_EQ(g.value(g.outputs[0]).shape, static_shape({2, 1}));
}

TEST(ConstantFolding, NodeReleasedBelowTheCurrentIdWaitsForTheNextSweep) {
  Graph g;
  // Ids: Transpose x = 0, Constant p = 1, Shape y = 2. Sweep one folds p,
  // which releases x (a smaller id, so next sweep), then y, which removes the
  // only reader of x's output. In the next sweep x is no longer read.
  ValueId p = g.add_value(DataType::Undefined, {});
  ir::Node x;
  x.op_type = "Transpose";
  x.inputs = {p};
  x.outputs = {g.add_value(DataType::Int64, static_shape({2}))};
  NodeId xid = g.add_node(std::move(x));
  ir::Node constant;
  constant.op_type = "Constant";
  constant.attributes["value_ints"] = ints({7, 8});
  constant.outputs = {p};
  g.add_node(std::move(constant));
  NodeId y = add(g, {"Shape", {out(g, xid)}});
  g.add_output(out(g, y));
  fold(g);
  EXPECT_TRUE(g.try_node(xid));
  EXPECT_FALSE(g.try_node(y));
  EXPECT_TRUE(inline_initializer(g, p));
}

TEST(ConstantFolding, InputListedTwiceWaitsForItsOneFold) {
  Graph g;
  NodeId c = add(g, {"Constant", {}, {{"value_ints", ints({3, 4})}}});
  NodeId sum = add(g, {"Add", {out(g, c), out(g, c)}});
  NodeId r = relu(g, out(g, sum));
  g.add_output(out(g, r));
  fold(g);
  EXPECT_EQ(g.nodes.ids(), std::vector<NodeId>{r});
  EXPECT_EQ(elements<int64_t>(*inline_initializer(g, *g.node(r).inputs[0])),
            (std::vector<int64_t>{6, 8}));
}

TEST(ConstantFolding, NodeThatCannotFoldKeepsItsWaitersWaiting) {
  Graph g;
  // Float Add cannot fold, so the Concat waiting on it never runs.
  ValueId a = initializer(g, f32({1}, {1}));
  NodeId sum = add(g, {"Add", {a, a}});
  NodeId joined = add(g, {"Concat", {out(g, sum), initializer(g, f32({1}, {2}))}, {{"axis", int_attr(0)}}});
  g.add_output(out(g, joined));
  fold(g);
  EXPECT_TRUE(g.try_node(sum));
  EXPECT_TRUE(g.try_node(joined));
}

}  // namespace
}  // namespace dovra::optimizer
