// Graph building and inlining of models serialized by the onnx package
// (tests/fixtures/model_building/make_model_building_fixtures.py): covering
// sparse initializers (checked against onnxruntime's densification),
// external initializers of subgraphs and the opset versions of inlined nodes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dovra-loader/decode_model_proto.hpp"
#include "dovra-loader/graph_builder.hpp"
#include "dovra-loader/validate_model_proto.hpp"
#include "fixtures/fixture_files.hpp"

namespace dovra::loader {
namespace {

BuiltModelGraph load_fixture(const std::string& name) {
  std::vector<uint8_t> bytes = dovra::testing::read_fixture("model_building/" + name);
  EXPECT_FALSE(bytes.empty()) << name;
  auto model = decode_model_proto(std::span<const uint8_t>(bytes));
  if (!model.is_ok()) {
    ADD_FAILURE() << model.error().display();
    return {};
  }
  auto checked = validate_model_proto(*model);
  EXPECT_TRUE(checked.is_ok()) << (checked.is_ok() ? "" : checked.error().display());
  auto built = build_graph_from_model(*model);
  if (!built.is_ok()) {
    ADD_FAILURE() << built.error().display();
    return {};
  }
  return std::move(built).value();
}

std::string hex(const support::Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes.span()) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

const ir::Node* node_named(const ir::Graph& g, const std::string& name) {
  for (const auto& slot : g.nodes.slots()) {
    if (slot && slot->name == name) return &*slot;
  }
  return nullptr;
}

TEST(GraphBuilderFixtures, SparseInitializersMatchOnnxruntime) {
  BuiltModelGraph b = load_fixture("sparse_initializers.onnx");
  std::istringstream expected(dovra::testing::read_fixture_text("model_building/sparse_initializers.expected.txt"));
  std::string name, bytes;
  int count = 0;
  while (expected >> name >> bytes) {
    ++count;
    ASSERT_TRUE(b.names.contains(name)) << name;
    ir::ValueId id = b.names.at(name);
    ASSERT_TRUE(b.graph.initializers.contains(id)) << name;
    const ir::TensorData* dense = b.graph.initializers.at(id).inline_data();
    ASSERT_NE(dense, nullptr) << name;
    EXPECT_EQ(hex(dense->data), bytes) << name;
    EXPECT_EQ(b.graph.value(id).shape.size(), dense->dims.size()) << name;
  }
  EXPECT_EQ(count, 5);
  EXPECT_TRUE(b.graph.validate().empty());
}

TEST(GraphBuilderFixtures, InlinedNodesCarryTheirFunctionsOpsetVersion) {
  BuiltModelGraph b = load_fixture("function_opsets.onnx");
  const ir::Graph& g = b.graph;
  EXPECT_TRUE(g.validate().empty());
  EXPECT_EQ(g.opset_imports, (std::map<std::string, uint64_t>{{"", 13}, {"local", 1}}));
  EXPECT_EQ(g.model_functions.size(), 2u);

  const ir::Node* own = node_named(g, "own");
  ASSERT_NE(own, nullptr);
  EXPECT_FALSE(own->version.has_value());
  EXPECT_EQ(g.effective_opset(*own), std::optional<uint64_t>(13));

  for (const char* from_act : {"__fn0_sqrt", "__fn0_branch", "__fn0_sum"}) {
    const ir::Node* n = node_named(g, from_act);
    ASSERT_NE(n, nullptr) << from_act;
    EXPECT_EQ(n->version, std::optional<int64_t>(15)) << from_act;
    EXPECT_EQ(g.effective_opset(*n), std::optional<uint64_t>(15)) << from_act;
  }
  const ir::Node* neg = node_named(g, "__fn1_neg");  // Inner, expanded inside Act
  ASSERT_NE(neg, nullptr);
  EXPECT_EQ(neg->version, std::optional<int64_t>(14));

  const ir::Node* branch = node_named(g, "__fn0_branch");
  for (const char* attr : {"then_branch", "else_branch"}) {
    const ir::Graph& body = g.subgraphs.at({branch->id, attr});
    ASSERT_EQ(body.nodes.len(), 1u);
    EXPECT_EQ(body.node(ir::NodeId(0)).version, std::optional<int64_t>(15)) << attr;
  }
}

TEST(GraphBuilderFixtures, ExternalInitializerOfAnIfBranch) {
  BuiltModelGraph b = load_fixture("subgraph_external.onnx");
  const ir::Node* iff = node_named(b.graph, "if");
  ASSERT_NE(iff, nullptr);
  const ir::Graph& then_branch = b.graph.subgraphs.at({iff->id, "then_branch"});
  ASSERT_EQ(then_branch.initializers.size(), 1u);
  const ir::ExternalInitializer* ext = then_branch.initializers.begin()->second.external();
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->path, "weights/branch.bin");
  EXPECT_EQ(ext->offset, 128u);
  EXPECT_EQ(ext->length, 16u);
  EXPECT_EQ(ext->dtype, ir::DataType::Float32);
  EXPECT_EQ(ext->dims, (std::vector<uint64_t>{2, 2}));
}

}  // namespace
}  // namespace dovra::loader
