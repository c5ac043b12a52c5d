#include <gtest/gtest.h>

#include <string>

#include "dovra-loader/external_weights.hpp"
#include "weights_test_support.hpp"

namespace dovra::loader {
namespace {

using ir::DataType;
using ir::Graph;
using testing::ScratchDir;

// A graph holding one external initializer "name" whose path is `location`
// as graph building leaves it.
Graph graph_with_external(const std::string& name, const std::string& location, uint64_t offset,
                          uint64_t length) {
  Graph g;
  ir::ValueId v = g.add_value(DataType::Uint8, {ir::Dim::fixed(length)});
  g.value_mut(v).name = name;
  g.set_initializer(v, ir::InitializerData{ir::ExternalInitializer{location, offset, length, DataType::Uint8, {length}}});
  return g;
}

const ir::ExternalInitializer& only_external(const Graph& g) {
  return *g.initializers.begin()->second.external();
}

ir::NodeId add_node_with_graph(Graph& g, Graph body) {
  ir::Node n;
  n.op_type = "If";
  n.attributes["then_branch"].v = support::Box<Graph>(std::move(body));
  return g.add_node(std::move(n));
}

class NestedExternalTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.write("w.bin", "0123456789"); }
  ScratchDir dir_;
};

// Bodies in attributes (also nested two deep), in the subgraph map and in
// model functions all end up with resolved windows served by the store.
TEST_F(NestedExternalTest, EveryNestedGraphGetsItsWindowsResolved) {
  Graph inner = graph_with_external("deep", "w.bin", 6, 4);
  Graph branch = graph_with_external("b", "./w.bin", 0, 2);
  add_node_with_graph(branch, inner);
  Graph main;
  ir::NodeId if_node = add_node_with_graph(main, branch);
  main.subgraphs[{if_node, "then_branch"}] = branch;
  ir::ModelFunction f;
  f.body = support::Box<Graph>(graph_with_external("fw", "w.bin", 2, 3));
  main.model_functions[{"local", "f"}] = std::move(f);

  WeightStore store;
  ASSERT_TRUE(resolve_nested_external_initializers(main, dir_.str(), store));
  EXPECT_EQ(store.region_count(), 1u);

  const Graph& attr_branch = *main.node(if_node).attribute("then_branch")->as_graph();
  const Graph& map_branch = main.subgraphs.at({if_node, "then_branch"});
  const Graph& function_body = main.model_functions.at({"local", "f"}).body.get();
  auto deep_of = [](const Graph& b) -> const Graph& {
    return *b.nodes.get(ir::NodeId(0))->attribute("then_branch")->as_graph();
  };
  struct Case {
    const Graph* graph;
    std::string path;
    std::string bytes;
  };
  for (const Case& c : {Case{&attr_branch, dir_.str() + "/./w.bin", "01"},
                        Case{&map_branch, dir_.str() + "/./w.bin", "01"},
                        Case{&deep_of(attr_branch), dir_.str() + "/w.bin", "6789"},
                        Case{&deep_of(map_branch), dir_.str() + "/w.bin", "6789"},
                        Case{&function_body, dir_.str() + "/w.bin", "234"}}) {
    const auto& ext = only_external(*c.graph);
    EXPECT_EQ(ext.path, c.path);
    EXPECT_EQ(store.initializer_bytes(c.graph->initializers.begin()->second)->as_string_view(), c.bytes);
  }
}

TEST_F(NestedExternalTest, NestedWindowsObeyTheSameRulesAsMainGraphOnes) {
  struct Case {
    std::string location;
    uint64_t offset, length;
    std::string message;
  };
  for (const Case& c : {
           Case{"/abs/w.bin", 0, 1, "external data path rejected (absolute paths are not allowed): /abs/w.bin"},
           Case{"missing.bin", 0, 1, "external data file not found: " + dir_.str() + "/missing.bin"},
           Case{"w.bin", 8, 4,
                "weight mmap failed: external initializer sub_w: window [8, Some(12)) exceeds file " +
                    dir_.str() + "/w.bin (10 bytes)"},
       }) {
    Graph main;
    add_node_with_graph(main, graph_with_external("sub_w", c.location, c.offset, c.length));
    WeightStore store;
    auto refused = resolve_nested_external_initializers(main, dir_.str(), store);
    ASSERT_FALSE(refused) << c.location;
    EXPECT_EQ(refused.error().display(), c.message);
  }
}

TEST_F(NestedExternalTest, LengthMustMatchTheTensor) {
  Graph main;
  Graph body = graph_with_external("sub_w", "w.bin", 0, 4);
  auto& ext = std::get<ir::ExternalInitializer>(body.initializers.begin()->second.v);
  ext.dims = {3};
  add_node_with_graph(main, body);
  WeightStore store;
  auto refused = resolve_nested_external_initializers(main, dir_.str(), store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "graph construction failed: external initializer sub_w has 'length' 4, but shape [3] and "
            "dtype Uint8 need 3 bytes");
}

TEST_F(NestedExternalTest, MainGraphInitializersAreLeftAlone) {
  Graph main = graph_with_external("main_w", "already/resolved.bin", 0, 1);
  WeightStore store;
  ASSERT_TRUE(resolve_nested_external_initializers(main, dir_.str(), store));
  EXPECT_EQ(only_external(main).path, "already/resolved.bin");
  EXPECT_EQ(store.region_count(), 0u);
}

}  // namespace
}  // namespace dovra::loader
