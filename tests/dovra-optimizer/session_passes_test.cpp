#include <gtest/gtest.h>

#include "dovra-optimizer/fold_evaluators.hpp"
#include "dovra-optimizer/session_passes.hpp"
#include "graph_building.hpp"
#include "recording_sink.hpp"

namespace dovra::optimizer {
namespace {

using namespace testing;

TEST(SessionPassList, FoldingThenElimination) {
  std::vector<std::shared_ptr<GraphPass>> passes = session_pass_list();
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[0]->name(), "ConstantFolding");
  EXPECT_EQ(passes[1]->name(), "DeadNodeElimination");
}

// x[2,3,4] -> Reshape(x, Concat(Shape(x, end=1), [-1])), beside a dead Relu
// and an unread Constant.
TEST(SessionPassList, ShapeChainFoldsAndDeadNodesGoWithOneRecordPerPass) {
  Graph g;
  ValueId x = input(g, DataType::Float32, static_shape({2, 3, 4}), "x");
  NodeId shape = add(g, {"Shape", {x}, {{"end", int_attr(1)}}});
  NodeId minus_one = add(g, {"Constant", {}, {{"value_ints", ints({-1})}}});
  NodeId target = add(g, {"Concat", {out(g, shape), out(g, minus_one)}, {{"axis", int_attr(0)}}});
  NodeId reshape = add(g, {"Reshape", {x, out(g, target)}});
  add(g, {"Relu", {x}});
  add(g, {"Constant", {}, {{"value_int", int_attr(3)}}});
  g.add_output(out(g, reshape));
  const ValueId folded_target = out(g, target);

  GlobalRecording rec;
  std::vector<std::shared_ptr<GraphPass>> passes = session_pass_list();
  ASSERT_TRUE(run_passes(g, passes, nullptr));
  for (const auto& pass : passes) {
    auto verified = pass->verify(g);
    EXPECT_TRUE(verified) << verified.error().display();
  }
  EXPECT_EQ(g.nodes.ids(), std::vector<NodeId>{reshape});
  EXPECT_EQ(elements<int64_t>(*inline_initializer(g, folded_target)), (std::vector<int64_t>{2, -1}));

  struct Expected {
    std::string name;
    uint64_t nodes_before, values_before, nodes_after;
    int64_t delta;
    uint64_t values_after;
  };
  const std::vector<Expected> expected{{"ConstantFolding", 6, 7, 3, -3, 7},
                                       {"DeadNodeElimination", 3, 7, 1, -2, 5}};
  ASSERT_EQ(rec.writer->events.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const tracer::TraceEvent& e = rec.writer->events[i];
    const Expected& want = expected[i];
    EXPECT_EQ(e.name, "optimize." + want.name);
    ASSERT_TRUE(e.args);
    EXPECT_EQ(e.args->keys(), (std::vector<std::string>{"pass", "nodes_before", "values_before", "nodes_after",
                                                        "nodes_delta", "values_after", "source"}));
    EXPECT_EQ(*e.args->get("pass")->as_str(), want.name);
    EXPECT_EQ(*e.args->get("nodes_before")->as_u64(), want.nodes_before) << want.name;
    EXPECT_EQ(*e.args->get("values_before")->as_u64(), want.values_before) << want.name;
    EXPECT_EQ(*e.args->get("nodes_after")->as_u64(), want.nodes_after) << want.name;
    EXPECT_EQ(*e.args->get("nodes_delta")->as_i64(), want.delta) << want.name;
    EXPECT_EQ(*e.args->get("values_after")->as_u64(), want.values_after) << want.name;
  }
}

}  // namespace
}  // namespace dovra::optimizer
