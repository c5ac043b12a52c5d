#include <gtest/gtest.h>

#include "dovra-support/text.hpp"
#include "testing/fault.hpp"
#include "graph_fixture.hpp"

namespace dovra::ir {
namespace {

using testing::make_node;
using testing::raw;
using testing::scalar;

void expect_fault(const std::function<void()>& f, const char* message) {
  EXPECT_EQ(dovra::testing::fault_message(f), message);
}

TEST(GraphLookup, DeadIdsFaultAndTryFormsAreEmpty) {
  Graph g;
  ValueId v = scalar(g);
  NodeId n = g.add_node(make_node("Relu", {v}, {}));
  g.remove_node(n);
  EXPECT_EQ(g.try_node(n), nullptr);
  EXPECT_EQ(g.try_node(NodeId(40)), nullptr);
  expect_fault([&] { g.node(n); }, "node id not live in graph");
  expect_fault([&] { g.node(NodeId(40)); }, "node id not live in graph");
  expect_fault([&] { g.value(ValueId(40)); }, "value id not live in graph");
  expect_fault([&] { g.add_input(ValueId(40)); }, "value id not live in graph");
}

TEST(GraphBuild, NewValueDefaults) {
  Graph g;
  const Value& v = g.value(g.add_value(DataType::Int64, {Dim::fixed(2)}));
  EXPECT_FALSE(v.name);
  EXPECT_EQ(v.dtype, DataType::Int64);
  EXPECT_EQ(v.layout.alignment, 64u);
  EXPECT_FALSE(v.layout.strides);
  EXPECT_EQ(v.layout.format.kind, LayoutFormat::Kind::Contiguous);
  EXPECT_FALSE(v.producer || v.device || v.is_graph_input || v.is_graph_output);
}

TEST(GraphBuild, AddNodeLinksConsumersAndProducer) {
  Graph g;
  ValueId a = scalar(g), b = scalar(g), out = scalar(g);
  // Reads a in slots 0 and 2, slot 1 omitted.
  NodeId n = g.add_node(make_node("Op", {a, std::nullopt, a}, {out}));
  EXPECT_EQ(raw(g.consumers(a)), (std::vector<uint32_t>{n.value}));
  auto slots = g.consumer_slots(a);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].slot, 0u);
  EXPECT_EQ(slots[1].slot, 2u);
  EXPECT_FALSE(g.value_has_consumers(b));
  EXPECT_EQ(g.value(out).producer, n);
  EXPECT_EQ(g.node(n).inputs.size(), 3u);
}

TEST(GraphMutation, ReplaceInputEdgeCases) {
  Graph g;
  ValueId a = scalar(g), b = scalar(g);
  NodeId n = g.add_node(make_node("Op", {a, std::nullopt}, {}));
  EXPECT_EQ(g.replace_input(n, 0, a), a);  // same value: unchanged
  EXPECT_EQ(g.consumer_slots(a).size(), 1u);
  EXPECT_EQ(g.replace_input(n, 1, std::nullopt), std::nullopt);
  EXPECT_EQ(g.replace_input(n, 0, b), a);
  EXPECT_FALSE(g.value_has_consumers(a));
  EXPECT_EQ(raw(g.consumers(b)), (std::vector<uint32_t>{n.value}));
  EXPECT_EQ(g.replace_input(n, 1, b), std::nullopt);
  EXPECT_EQ(g.consumer_slots(b).size(), 2u);
}

TEST(GraphMutation, ReplaceInputFaultsLeaveGraphUnchanged) {
  Graph g;
  ValueId a = scalar(g);
  NodeId n = g.add_node(make_node("Op", {a}, {}));
  expect_fault([&] { g.replace_input(NodeId(9), 0, a); }, "replace_input: node id not live");
  expect_fault([&] { g.replace_input(n, 1, a); }, "replace_input: input index out of bounds");
  expect_fault([&] { g.replace_input(n, 0, ValueId(9)); }, "replace_input: value id not live");
  EXPECT_EQ(g.node(n).inputs[0], a);
  EXPECT_EQ(g.consumer_slots(a).size(), 1u);
  EXPECT_TRUE(g.validate().empty());
}

TEST(GraphMutation, RemoveNodeClearsLinksAndPrunesOnlyUnusedOutputs) {
  Graph g;
  ValueId in = scalar(g);
  ValueId free_out = scalar(g), graph_out = scalar(g), init_out = scalar(g), read_out = scalar(g);
  g.add_input(in);
  NodeId n = g.add_node(make_node("Op", {in, std::nullopt, in}, {free_out, graph_out, init_out, read_out}));
  g.add_output(graph_out);
  g.set_initializer(init_out, InitializerData{TensorData{}});
  NodeId reader = g.add_node(make_node("Use", {read_out}, {}));
  g.mark_dtype_unknown(free_out);

  g.remove_node(n);
  EXPECT_FALSE(g.value_has_consumers(in));
  EXPECT_EQ(g.try_value(free_out), nullptr);
  EXPECT_FALSE(g.unknown_value_types.contains(free_out));
  for (ValueId kept : {graph_out, init_out, read_out}) {
    ASSERT_NE(g.try_value(kept), nullptr);
    EXPECT_FALSE(g.value(kept).producer);
  }
  EXPECT_EQ(raw(g.consumers(read_out)), (std::vector<uint32_t>{reader.value}));

  // Both ids come back, node and value alike.
  ValueId v = scalar(g);
  EXPECT_EQ(v, free_out);
  EXPECT_EQ(g.add_node(make_node("Again", {}, {})), n);
  g.remove_node(n);
  g.remove_node(n);  // dead id: nothing happens
}

TEST(GraphMutation, ReplaceNodeKeepsIdAndRelinks) {
  Graph g;
  ValueId a = scalar(g), b = scalar(g), out1 = scalar(g), out2 = scalar(g);
  NodeId n = g.add_node(make_node("Old", {a}, {out1}));
  EXPECT_EQ(g.replace_node(n, make_node("New", {b}, {out2})), n);
  EXPECT_EQ(g.node(n).op_type, "New");
  EXPECT_EQ(g.node(n).id, n);
  EXPECT_FALSE(g.value_has_consumers(a));
  EXPECT_TRUE(g.value_has_consumers(b));
  EXPECT_FALSE(g.value(out1).producer);  // left without a producer
  EXPECT_EQ(g.value(out2).producer, n);
  expect_fault([&] { g.replace_node(NodeId(7), Node{}); }, "replace_node: old id not live");
}

TEST(GraphMutation, ReplaceAllUsesMovesReadersAndOutputs) {
  Graph g;
  ValueId a = scalar(g), b = scalar(g);
  g.add_input(a);
  g.add_input(b);
  NodeId r1 = g.add_node(make_node("R", {a, a}, {}));
  NodeId r2 = g.add_node(make_node("R", {a}, {}));
  g.set_outputs({a, b, a});
  g.replace_all_uses(a, b);
  EXPECT_FALSE(g.value_has_consumers(a));
  EXPECT_EQ(raw(g.consumers(b)), (std::vector<uint32_t>{r1.value, r2.value}));
  EXPECT_EQ(g.outputs, (std::vector<ValueId>{b, b, b}));
  EXPECT_FALSE(g.value(a).is_graph_output);
  EXPECT_TRUE(g.value(b).is_graph_output);
  EXPECT_TRUE(g.value(a).is_graph_input);  // input status does not move
  ASSERT_NE(g.try_value(a), nullptr);      // nor is the old value removed
  g.replace_all_uses(ValueId(55), b);       // dead old id: nothing happens
}

TEST(GraphMutation, SetOutputsWithDeadIdChangesNothing) {
  Graph g;
  ValueId a = scalar(g), b = scalar(g);
  g.add_output(a);
  expect_fault([&] { g.set_outputs({b, ValueId(9)}); }, "value id not live in graph");
  EXPECT_EQ(g.outputs, (std::vector<ValueId>{a}));
  EXPECT_TRUE(g.value(a).is_graph_output);
  EXPECT_FALSE(g.value(b).is_graph_output);
}

TEST(GraphMutation, NormalizeDefaultDomain) {
  struct Case {
    std::map<std::string, uint64_t> imports, expected;
  };
  for (const Case& c : std::vector<Case>{
           {{{"", 13}, {"ai.onnx", 17}}, {{"", 17}}},
           {{{"", 19}, {"ai.onnx", 11}}, {{"", 19}}},
           {{{"ai.onnx", 11}}, {{"", 11}}},
           {{{"com.microsoft", 1}}, {{"com.microsoft", 1}}},
       }) {
    Graph g;
    g.opset_imports = c.imports;
    NodeId n = g.add_node(make_node("Relu", {}, {}));
    g.node_mut(n).domain = "ai.onnx";
    Graph body;
    body.opset_imports = {{"ai.onnx", 5}};
    g.subgraphs.emplace(SubgraphKey{n, "body"}, body);
    g.normalize_default_domain();
    EXPECT_EQ(g.opset_imports, c.expected);
    EXPECT_EQ(g.node(n).domain, "");
    EXPECT_EQ(g.subgraphs.at({n, "body"}).opset_imports, (std::map<std::string, uint64_t>{{"", 5}}));
  }
}

TEST(GraphQueries, EffectiveOpset) {
  Graph g;
  g.opset_imports = {{"", 17}};
  Node n;
  for (int64_t own : {0, 1001, -5}) {
    n.version = own;
    EXPECT_EQ(g.effective_opset(n), 17u) << own;
  }
  n.version = 1000;
  EXPECT_EQ(g.effective_opset(n), 1000u);
  n.version.reset();
  n.domain = "com.microsoft";
  EXPECT_EQ(g.effective_opset(n), std::nullopt);
}

TEST(GraphQueries, SuccessorNodesAscendingOnce) {
  Graph g;
  ValueId x = scalar(g), y = scalar(g);
  NodeId p = g.add_node(make_node("P", {}, {x, y}));
  NodeId c2 = g.add_node(make_node("C", {y}, {}));
  NodeId c1 = g.add_node(make_node("C", {x, y, x}, {}));
  EXPECT_EQ(raw(g.successor_nodes(p)), (std::vector<uint32_t>{c2.value, c1.value}));
}

TEST(GraphOrder, SmallestReadyIdFirst) {
  Graph g;
  ValueId a = scalar(g), b = scalar(g);
  g.add_node(make_node("X", {}, {a}));
  g.add_node(make_node("Y", {}, {b}));
  g.add_node(make_node("Z", {a, b}, {}));
  g.add_node(make_node("W", {b}, {}));
  EXPECT_EQ(raw(*g.topological_order()), (std::vector<uint32_t>{0, 1, 2, 3}));

  Graph h;
  ValueId c = scalar(h);
  h.add_node(make_node("A", {c, c}, {}));  // a duplicate edge counts twice
  h.add_node(make_node("B", {}, {}));
  h.add_node(make_node("C", {}, {c}));
  EXPECT_EQ(raw(*h.topological_order()), (std::vector<uint32_t>{1, 2, 0}));

  EXPECT_TRUE(Graph().topological_order()->empty());
}

TEST(GraphOrder, CycleIsReported) {
  Graph g;
  ValueId a = scalar(g), b = scalar(g), z = scalar(g);
  g.add_node(make_node("X", {z}, {a}));
  g.add_node(make_node("Y", {}, {b}));
  g.add_node(make_node("Z", {a, b}, {z}));
  auto order = g.topological_order();
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error().kind, GraphError::Kind::CycleDetected);
}

TEST(GraphSymbols, InternAndNewSymbol) {
  Graph g;
  SymbolId s1 = g.intern_symbol("batch");
  EXPECT_EQ(g.intern_symbol("batch"), s1);
  SymbolId anon = g.new_symbol(std::nullopt);
  EXPECT_EQ(anon.value, s1.value + 1);
  EXPECT_EQ(g.symbol_names.size(), 1u);
  EXPECT_EQ(g.symbol_constraints.at(anon).id, anon);
  EXPECT_FALSE(g.symbol_constraints.at(anon).name);
  EXPECT_EQ(g.symbol_constraints.at(s1).name, "batch");
  EXPECT_EQ(g.next_symbol, 2u);
}

TEST(GraphSymbols, CounterRefusesToWrap) {
  Graph g;
  g.next_symbol = UINT32_MAX;
  expect_fault([&] { g.new_symbol(std::nullopt); }, "symbol id space exhausted");
}

TEST(GraphRecords, AttributeAccessAndDebugForms) {
  AttributeValue bad{std::string("\xff\xfe")};
  EXPECT_FALSE(bad.as_str());
  EXPECT_EQ(AttributeValue{std::string("ok")}.as_str(), "ok");
  EXPECT_FALSE((AttributeValue{std::vector<int64_t>{1}}.as_str()));

  Node n;
  n.op_type = "Cast";
  n.attributes["to"] = AttributeValue{int64_t{10}};
  ASSERT_NE(n.attribute("to"), nullptr);
  EXPECT_EQ(n.attribute("To"), nullptr);
  EXPECT_EQ(support::debug_string(n),
            "Node { id: NodeId(0), name: \"\", op_type: \"Cast\", domain: \"\", version: None, "
            "inputs: [], outputs: [], attributes: {\"to\": Int(10)}, doc_string: None, "
            "device: None, exec_order: None }");
  EXPECT_EQ(support::debug_string(AttributeValue{1.0f}), "Float(1.0)");
  EXPECT_EQ(support::debug_string(Dim::symbolic(SymbolId(3))), "Symbolic(SymbolId(3))");
}

}  // namespace
}  // namespace dovra::ir
