#include "dovra-ir/graph_view.hpp"

#include <gtest/gtest.h>

#include "testing/fault.hpp"

#include "graph_fixture.hpp"

namespace dovra::ir {
namespace {

using support::InternalFault;
using testing::make_node;
using testing::raw;
using testing::scalar;
using Dense = std::vector<std::optional<uint32_t>>;

using dovra::testing::fault_message;

GraphView build(const Graph& g) {
  auto view = GraphView::build(g);
  EXPECT_TRUE(view.is_ok());
  return std::move(view).value();
}

// The view's flattened consumers must agree with the graph's own consumer
// sets, mapped through the dense numbering, and every range must tile its
// array without gaps.
void expect_consistent(const Graph& g, const GraphView& v) {
  ASSERT_EQ(v.input_ranges.size(), v.node_ids.size());
  uint64_t in_end = 0, out_end = 0;
  for (uint32_t k = 0; k < v.node_ids.size(); ++k) {
    EXPECT_EQ(v.input_ranges[k].start, in_end);
    EXPECT_EQ(v.output_ranges[k].start, out_end);
    in_end = v.input_ranges[k].end;
    out_end = v.output_ranges[k].end;
    const Node& n = v.node(g, k);
    ASSERT_EQ(v.node_inputs(k).size(), n.inputs.size());
    for (size_t i = 0; i < n.inputs.size(); ++i) {
      auto expected = n.inputs[i] ? v.value_index[n.inputs[i]->value] : std::nullopt;
      EXPECT_EQ(v.node_inputs(k)[i], expected);
    }
  }
  EXPECT_EQ(in_end, v.inputs.size());
  EXPECT_EQ(out_end, v.outputs.size());
  uint64_t consumer_end = 0;
  for (uint32_t d = 0; d < v.value_ids.size(); ++d) {
    EXPECT_EQ(v.consumer_ranges[d].start, consumer_end);
    consumer_end = v.consumer_ranges[d].end;
    std::vector<DenseConsumer> expected;
    for (ConsumerPair p : g.consumer_slots(v.value_ids[d]))
      expected.push_back({*v.node_index[p.node.value], p.slot});
    auto got = v.value_consumers(d);
    EXPECT_EQ(std::vector<DenseConsumer>(got.begin(), got.end()), expected) << "dense value " << d;
  }
  EXPECT_EQ(consumer_end, v.consumers.size());
}

TEST(GraphView, EmptyGraphGivesAnEmptyView) {
  Graph g;
  GraphView v = build(g);
  EXPECT_TRUE(v.node_ids.empty() && v.value_ids.empty() && v.node_index.empty() &&
              v.value_index.empty() && v.inputs.empty() && v.consumers.empty());
}

// Node 3 feeds node 0, nodes 1 and 2 stand alone: dense order 1, 2, 3, 0.
TEST(GraphView, NodesAreNumberedInTopologicalOrder) {
  Graph g;
  ValueId a = scalar(g), b = scalar(g), c = scalar(g), d = scalar(g);
  NodeId n0 = g.add_node(make_node("Use", {d}, {a}));
  g.add_node(make_node("One", {}, {b}));
  g.add_node(make_node("Two", {}, {c}));
  g.add_node(make_node("Make", {}, {d}));
  g.add_output(a);
  GraphView v = build(g);
  EXPECT_EQ(raw(v.node_ids), (std::vector<uint32_t>{1, 2, 3, 0}));
  EXPECT_EQ(v.node_index, (Dense{3, 0, 1, 2}));
  EXPECT_EQ(v.node(g, 3).id, n0);
  EXPECT_EQ(v.node(g, 0).op_type, "One");
  // Values stay in id order; their producers are dense node indices.
  EXPECT_EQ(v.value_index, (Dense{0, 1, 2, 3}));
  EXPECT_EQ(v.value_producers, (Dense{3, 0, 1, 2}));
  EXPECT_EQ(v.outputs, (std::vector<uint32_t>{1, 2, 3, 0}));
  auto readers = v.value_consumers(3);
  ASSERT_EQ(readers.size(), 1u);
  EXPECT_EQ(readers[0], (DenseConsumer{3, 0}));
  expect_consistent(g, v);
}

TEST(GraphView, RemovedIdsLeaveNoHoles) {
  Graph g;
  ValueId x = scalar(g);
  g.add_input(x);
  std::vector<ValueId> outs;
  std::vector<NodeId> nodes;
  for (int i = 0; i < 5; ++i) {
    outs.push_back(scalar(g));
    nodes.push_back(g.add_node(make_node("Neg", {x}, {outs.back()})));
  }
  g.add_output(outs[4]);
  g.remove_node(nodes[1]);  // frees its unread output too
  g.remove_node(nodes[3]);
  ASSERT_TRUE(g.validate().empty());
  GraphView v = build(g);
  EXPECT_EQ(raw(v.node_ids), (std::vector<uint32_t>{0, 2, 4}));
  EXPECT_EQ(v.node_index, (Dense{0, std::nullopt, 1, std::nullopt, 2}));
  ASSERT_EQ(v.value_ids.size(), 4u);  // x and three outputs
  EXPECT_EQ(v.value_index, (Dense{0, 1, std::nullopt, 2, std::nullopt, 3}));
  EXPECT_EQ(v.outputs, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(v.value_consumers(0).size(), 3u);
  expect_consistent(g, v);
}

TEST(GraphView, OmittedInputIsAbsentAndHasNoConsumer) {
  Graph g;
  ValueId a = scalar(g), c = scalar(g), y = scalar(g);
  g.add_input(a);
  g.add_input(c);
  g.add_node(make_node("Clip", {a, std::nullopt, c}, {y}));
  g.add_output(y);
  GraphView v = build(g);
  EXPECT_EQ(v.input_ranges[0], (IndexRange{0, 3}));
  auto in = v.node_inputs(0);
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0], 0u);
  EXPECT_FALSE(in[1].has_value());
  EXPECT_EQ(in[2], 1u);
  EXPECT_EQ(v.consumers.size(), 2u);
  auto c_readers = v.value_consumers(1);
  ASSERT_EQ(c_readers.size(), 1u);
  EXPECT_EQ(c_readers[0], (DenseConsumer{0, 2}));  // the slot keeps its position
  expect_consistent(g, v);
}

// Value v is read by node 5 (slot 0) and node 2 (slot 1); node 5 comes first
// in topological order, yet node 2's entry comes first in v's range.
TEST(GraphView, ConsumersAreOrderedByNodeIdNotDenseIndex) {
  Graph g;
  ValueId v = scalar(g), w = scalar(g), out = scalar(g);
  g.add_input(v);
  for (int i = 0; i < 2; ++i) g.add_node(make_node("Filler", {}, {scalar(g)}));
  NodeId n2 = g.add_node(make_node("Add", {w, v}, {out}));
  for (int i = 0; i < 2; ++i) g.add_node(make_node("Filler", {}, {scalar(g)}));
  NodeId n5 = g.add_node(make_node("Neg", {v}, {w}));
  g.add_output(out);
  ASSERT_TRUE(g.validate().empty());
  GraphView view = build(g);
  uint32_t d2 = *view.node_index[n2.value], d5 = *view.node_index[n5.value];
  ASSERT_LT(d5, d2);
  auto readers = view.value_consumers(*view.value_index[v.value]);
  ASSERT_EQ(readers.size(), 2u);
  EXPECT_EQ(readers[0], (DenseConsumer{d2, 1}));
  EXPECT_EQ(readers[1], (DenseConsumer{d5, 0}));
  EXPECT_EQ(view.value_producers[*view.value_index[w.value]], d5);
  expect_consistent(g, view);
}

TEST(GraphView, GraphInputsAndInitializers) {
  Graph g;
  ValueId unread = scalar(g), weight = scalar(g), x = scalar(g), y = scalar(g), twice = scalar(g);
  g.add_input(unread);
  g.add_input(x);
  g.set_initializer(weight, InitializerData{});
  g.add_node(make_node("Mul", {x, weight}, {y}));
  g.add_node(make_node("Add", {y, y}, {twice}));  // one value in two slots
  g.add_output(twice);
  GraphView v = build(g);
  uint32_t du = *v.value_index[unread.value], dw = *v.value_index[weight.value];
  EXPECT_TRUE(v.value_consumers(du).empty());
  EXPECT_EQ(v.consumer_ranges[du].start, v.consumer_ranges[du].end);
  EXPECT_FALSE(v.value_producers[du].has_value());
  EXPECT_FALSE(v.value_producers[dw].has_value());
  EXPECT_EQ(v.value_is_initializer, (std::vector<bool>{false, true, false, false, false}));
  auto y_readers = v.value_consumers(*v.value_index[y.value]);
  ASSERT_EQ(y_readers.size(), 2u);
  EXPECT_EQ(y_readers[0], (DenseConsumer{1, 0}));
  EXPECT_EQ(y_readers[1], (DenseConsumer{1, 1}));
  expect_consistent(g, v);
}

TEST(GraphView, CycleIsRefused) {
  Graph g;
  ValueId a = scalar(g), b = scalar(g);
  g.add_node(make_node("F", {b}, {a}));
  g.add_node(make_node("G", {a}, {b}));
  auto v = GraphView::build(g);
  ASSERT_TRUE(v.is_err());
  EXPECT_TRUE(std::holds_alternative<IrError::CycleDetected>(v.error().v));
  EXPECT_EQ(v.error().display(), "cycle detected in graph");
}

TEST(GraphView, OutOfRangeIndicesAndStaleViewsFault) {
  Graph g;
  ValueId x = scalar(g), y = scalar(g);
  g.add_input(x);
  NodeId n = g.add_node(make_node("Neg", {x}, {y}));
  g.add_output(y);
  GraphView v = build(g);
  EXPECT_THROW((void)v.node(g, 1), InternalFault);
  EXPECT_THROW((void)v.value(g, 2), InternalFault);
  EXPECT_THROW((void)v.node_inputs(1), InternalFault);
  EXPECT_THROW((void)v.node_outputs(7), InternalFault);
  EXPECT_THROW((void)v.value_consumers(2), InternalFault);
  EXPECT_EQ(fault_message([&] { (void)v.node(g, 1); }),
            "index out of bounds: the len is 1 but the index is 1");
  GraphView broken = v;
  broken.input_ranges[0].end = 5;
  EXPECT_THROW((void)broken.node_inputs(0), InternalFault);

  g.set_outputs({});
  g.remove_node(n);
  EXPECT_EQ(fault_message([&] { (void)v.node(g, 0); }), "node id not live in graph");
  EXPECT_EQ(fault_message([&] { (void)v.value(g, 1); }), "value id not live in graph");
}

}  // namespace
}  // namespace dovra::ir
