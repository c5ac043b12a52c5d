#include <gtest/gtest.h>

#include "dovra-loader/node_validation.hpp"

namespace dovra::loader {
namespace {

using ir::AttributeValue;
using ir::Graph;
using ir::Node;
using ir::NodeId;
using ir::ValueId;

NodeId add_node(Graph& g, std::string op, std::string domain = "", std::string name = "",
                std::vector<std::optional<ValueId>> inputs = {}, std::vector<ValueId> outputs = {}) {
  Node n;
  n.op_type = std::move(op);
  n.domain = std::move(domain);
  n.name = std::move(name);
  n.inputs = std::move(inputs);
  n.outputs = std::move(outputs);
  return g.add_node(std::move(n));
}

std::string failure(const support::Result<void, LoadError>& r) {
  return r ? "ok" : r.error().display();
}

TEST(NodeDomains, ImportsOfTheTopGraphGovernEveryNode) {
  Graph empty;
  EXPECT_EQ(failure(check_node_domains_imported(empty, {})), "ok");

  Graph g;
  g.opset_imports = {{"", 17}};
  add_node(g, "Relu");
  EXPECT_EQ(failure(check_node_domains_imported(g, g.opset_imports)), "ok");
  EXPECT_NE(failure(check_node_domains_imported(g, {})), "ok");

  // A subgraph node of another domain is checked against the top imports.
  Graph body;
  body.opset_imports = {{"com.microsoft", 1}};
  add_node(body, "FusedGelu", "com.microsoft", "gelu");
  NodeId loop = add_node(g, "Loop");
  g.subgraphs.emplace(ir::SubgraphKey{loop, "body"}, body);
  auto r = check_node_domains_imported(g, g.opset_imports);
  ASSERT_FALSE(r);
  auto* e = std::get_if<LoadError::MissingOpsetImport>(&r.error().v);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->node, "gelu");
  EXPECT_EQ(e->domain, "com.microsoft");
  // The domain shows twice in the message.
  std::string text = r.error().display();
  EXPECT_NE(text.find("com.microsoft::FusedGelu"), std::string::npos);
  EXPECT_NE(text.find("domain 'com.microsoft'"), std::string::npos);
}

TEST(ControlFlow, OnlyDefaultDomainIfLoopScanMayHoldGraphs) {
  struct Case {
    std::string op, domain;
    std::vector<std::string> graph_attrs;
    std::string expected_attr;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"If", "", {"then_branch", "else_branch"}, ""},
      {"Loop", "", {"body"}, ""},
      {"Scan", "", {"body"}, ""},
      {"If", "custom", {"then_branch", "else_branch"}, "else_branch"},
      {"MyLoop", "", {"body"}, "body"},
  };
  for (const Case& c : cases) {
    Graph g;
    NodeId n = add_node(g, c.op, c.domain);
    g.node_mut(n).attributes["aaa_not_a_graph"] = AttributeValue{int64_t{1}};
    for (const auto& a : c.graph_attrs) g.node_mut(n).attributes[a] = AttributeValue{ir::Box<Graph>(Graph{})};
    auto r = check_control_flow_subgraphs(g);
    if (c.expected_attr.empty()) {
      EXPECT_TRUE(r) << c.op;
      continue;
    }
    ASSERT_FALSE(r) << c.op;
    auto* e = std::get_if<LoadError::UnsupportedControlFlow>(&r.error().v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->attr, c.expected_attr);
    EXPECT_EQ(e->node, "<unnamed node #0>");
    EXPECT_EQ(e->domain, c.domain.empty() ? "ai.onnx" : c.domain);
  }
  // A list of graphs counts like one graph.
  Graph g;
  NodeId n = add_node(g, "Custom");
  g.node_mut(n).attributes["bodies"] = AttributeValue{std::vector<Graph>{Graph{}}};
  EXPECT_FALSE(check_control_flow_subgraphs(g));
}

TEST(TensorRefs, UnsourcedInputsAndProducedInitializers) {
  Graph g;
  g.opset_imports = {{"", 17}};
  ValueId in = g.add_value(ir::DataType::Float32, {});
  ValueId w = g.add_value(ir::DataType::Float32, {});
  ValueId loose = g.add_value(ir::DataType::Float32, {});
  g.add_input(in);
  g.set_initializer(w, ir::InitializerData{ir::TensorData{}});
  add_node(g, "Add", "", "add", {in, w}, {});
  EXPECT_TRUE(validate_loaded_model(g));

  add_node(g, "Relu", "", "", {loose}, {});
  auto r = validate_loaded_model(g);
  ASSERT_FALSE(r);
  auto* e = std::get_if<LoadError::DanglingTensorRef>(&r.error().v);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->tensor, "<anonymous value #2>");
  EXPECT_EQ(e->domain, "ai.onnx");
  EXPECT_EQ(e->node, "<unnamed node #1>");

  Graph h;
  ValueId produced = h.add_value(ir::DataType::Float32, {});
  h.set_initializer(produced, ir::InitializerData{ir::TensorData{}});
  for (int i = 0; i < 4; ++i) add_node(h, "Pad");
  add_node(h, "Identity", "", "", {}, {produced});  // unnamed, id 4
  auto p = check_initializers_unproduced(h);
  ASSERT_FALSE(p);
  EXPECT_EQ(std::get<LoadError::InitializerHasProducer>(p.error().v).node, "<unnamed node #4>");
}

TEST(ValidateLoadedModel, DomainErrorComesFirst) {
  Graph g;
  g.opset_imports = {{"", 17}};
  add_node(g, "Einsum");
  add_node(g, "Op", "unimported");
  auto r = validate_loaded_model(g);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<LoadError::MissingOpsetImport>(r.error().v));
}

}  // namespace
}  // namespace dovra::loader
