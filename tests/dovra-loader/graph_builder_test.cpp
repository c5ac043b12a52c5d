// Graph building from the model proto, including external initializers of
// subgraphs and sparse initializers.
#include "dovra-loader/graph_builder.hpp"

#include <gtest/gtest.h>

#include "model_building_support.hpp"

namespace dovra::loader {
namespace {

using namespace testing;
using ir::DataType;
using ir::Dim;
using ir::Graph;
using ir::ValueId;

struct Built {
  Graph graph;
  NameTable names;
};

Built build_top(const GraphProto& proto) {
  Built b;
  auto r = GraphBuilder::build(b.graph, proto, true);
  EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : r.error().display());
  if (r.is_ok()) b.names = std::move(r).value();
  return b;
}

const ir::Value& value_named(const Built& b, const std::string& name) { return b.graph.value(b.names.at(name)); }

TEST(BuildGraphFromModel, ModelWithoutGraphFails) {
  ModelProto m;
  m.ir_version = 10;
  LoadError e = error_of(build_graph_from_model(m));
  ASSERT_NE(as<LoadError::GraphBuild>(e), nullptr);
  EXPECT_EQ(e.display(), "graph construction failed: ModelProto has no graph");
}

TEST(BuildGraphFromModel, OpsetImportsSkipZeroAndFoldTheDefaultDomain) {
  ModelProto m = model_of(graph_of({}, {}, {}), {opset("", 13), opset("ai.onnx", 15), opset("com.x", 0),
                                                 opset("com.y", -1), opset("com.z", 2)});
  auto r = build_graph_from_model(m);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->graph.opset_imports, (std::map<std::string, uint64_t>{{"", 15}, {"com.z", 2}}));
}

TEST(GraphBuilder, InitializerListedAsInputIsOneNonInputValue) {
  GraphProto g = graph_of({}, {tensor_info("w", TensorProto::FLOAT, std::vector<DimSpec>{2})}, {});
  g.initializer.push_back(float_tensor("w", {2}, {1, 2}));
  Built b = build_top(g);
  ValueId w = b.names.at("w");
  EXPECT_EQ(b.graph.values.len(), 1u);
  EXPECT_FALSE(b.graph.value(w).is_graph_input);
  EXPECT_TRUE(b.graph.inputs.empty());
  EXPECT_TRUE(b.graph.has_declared_dtype(w));
  EXPECT_TRUE(b.graph.has_declared_shape(w));
  // Main-graph payloads are left to the external-weights step.
  EXPECT_TRUE(b.graph.initializers.empty());
}

TEST(GraphBuilder, InitializerDimsAndDataType) {
  GraphProto g;
  g.initializer.push_back(float_tensor("w", {-1, 3}, {}));
  Built b = build_top(g);
  EXPECT_EQ(value_named(b, "w").shape, (std::vector<Dim>{Dim::fixed(0), Dim::fixed(3)}));

  GraphProto bad;
  TensorProto t = float_tensor("bad", {1}, {1});
  t.data_type = 27;
  bad.initializer.push_back(t);
  Graph graph;
  LoadError e = error_of(GraphBuilder::build(graph, bad, true));
  ASSERT_NE(as<LoadError::UnsupportedDataType>(e), nullptr);
  EXPECT_EQ(e.display(), "unsupported ONNX data_type 27 at initializer 'bad'");
}

TEST(GraphBuilder, TwoInitializersOfOneNameGiveTwoValuesAndTheSecondWins) {
  GraphProto g = graph_of({node("Relu", {"w"}, {"y"})}, {}, {});
  g.initializer.push_back(float_tensor("w", {1}, {1}));
  g.initializer.push_back(float_tensor("w", {2}, {1, 2}));
  g.initializer.push_back(float_tensor("", {2}, {1, 2}));  // skipped
  Built b = build_top(g);
  EXPECT_EQ(b.graph.values.len(), 3u);  // two w's and y
  ValueId second = b.names.at("w");
  EXPECT_EQ(b.graph.value(second).shape, (std::vector<Dim>{Dim::fixed(2)}));
  const ir::Node& relu = b.graph.node(ir::NodeId(0));
  EXPECT_EQ(relu.inputs[0], second);
}

TEST(GraphBuilder, UntypedInputIsUnknownFloat32) {
  Built b = build_top(graph_of({}, {untyped("x")}, {}));
  ValueId x = b.names.at("x");
  EXPECT_EQ(b.graph.value(x).dtype, DataType::Float32);
  EXPECT_TRUE(b.graph.value(x).shape.empty());
  EXPECT_FALSE(b.graph.has_declared_dtype(x));
  EXPECT_FALSE(b.graph.has_declared_shape(x));
  EXPECT_TRUE(b.graph.value(x).is_graph_input);
  EXPECT_EQ(b.graph.inputs, (std::vector<ValueId>{x}));
}

TEST(GraphBuilder, NonTensorTypeIsUnknown) {
  ValueInfoProto seq = untyped("s");
  seq.type = TypeProto{};
  seq.type->value = TypeProto::Sequence{};
  Built b = build_top(graph_of({}, {seq}, {}));
  EXPECT_FALSE(b.graph.has_declared_dtype(b.names.at("s")));
}

TEST(GraphBuilder, ShapeAbsentVersusScalar) {
  Built b = build_top(graph_of({}, {tensor_info("a", TensorProto::INT64),
                                    tensor_info("s", TensorProto::INT64, std::vector<DimSpec>{})},
                               {}));
  ValueId a = b.names.at("a");
  ValueId s = b.names.at("s");
  EXPECT_EQ(b.graph.value(a).dtype, DataType::Int64);
  EXPECT_TRUE(b.graph.has_declared_dtype(a));
  EXPECT_FALSE(b.graph.has_declared_shape(a));
  EXPECT_TRUE(b.graph.has_declared_shape(s));
  EXPECT_TRUE(b.graph.value(s).shape.empty());
}

TEST(GraphBuilder, DeclaredNamesAreNotConvertedAgain) {
  // The value info repeats the input with an invalid type: not reported.
  GraphProto g = graph_of({}, {tensor_info("x", TensorProto::FLOAT)}, {tensor_info("x", 99)});
  g.value_info.push_back(tensor_info("x", 0));
  Built b = build_top(g);
  EXPECT_EQ(value_named(b, "x").dtype, DataType::Float32);

  GraphProto bad;
  bad.value_info.push_back(tensor_info("x", 0));
  Graph graph;
  LoadError e = error_of(GraphBuilder::build(graph, bad, true));
  const auto* u = as<LoadError::UnsupportedDataType>(e);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->raw, 0);
  EXPECT_EQ(u->context, "value-info 'x'");
}

TEST(GraphBuilder, DimsAndSymbols) {
  Built b = build_top(graph_of(
      {}, {tensor_info("a", 1, std::vector<DimSpec>{std::string("N"), int64_t{3}, int64_t{-1}}),
           tensor_info("b", 1, std::vector<DimSpec>{std::string("N"), std::string(""), std::monostate{}})},
      {}));
  const auto& a = value_named(b, "a").shape;
  const auto& bb = value_named(b, "b").shape;
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(bb.size(), 3u);
  EXPECT_EQ(a[0], bb[0]);  // one name, one symbol
  EXPECT_EQ(a[1], Dim::fixed(3));
  EXPECT_TRUE(a[2].is_symbolic());
  EXPECT_NE(a[2], a[0]);
  EXPECT_TRUE(bb[1].is_symbolic());
  EXPECT_TRUE(bb[2].is_symbolic());
  EXPECT_NE(bb[1], bb[2]);
  EXPECT_EQ(b.graph.symbol_names.size(), 1u);
  EXPECT_EQ(b.graph.symbol_constraints.size(), 4u);
}

TEST(GraphBuilder, NodesResolveNamesInAnyOrder) {
  GraphProto g = graph_of({node("Relu", {"t"}, {"y"}, "late_reader"), node("Exp", {"x"}, {"t"}, "producer")},
                          {untyped("x")}, {untyped("y")});
  Built b = build_top(g);
  const ir::Node& reader = b.graph.node(ir::NodeId(0));
  const ir::Node& producer = b.graph.node(ir::NodeId(1));
  EXPECT_EQ(reader.inputs[0], producer.outputs[0]);
  EXPECT_EQ(b.graph.value(producer.outputs[0]).producer, ir::NodeId(1));
  // The declared output is reused as the node output that produces it.
  EXPECT_EQ(reader.outputs[0], b.names.at("y"));
  EXPECT_EQ(b.graph.outputs, (std::vector<ValueId>{b.names.at("y")}));
  EXPECT_TRUE(b.graph.validate().empty());
}

TEST(GraphBuilder, EmptyNodeInputsAndOutputs) {
  Built b = build_top(graph_of({node("Clip", {"x", "", "m"}, {"", "y"})}, {untyped("x")}, {}));
  const ir::Node& n = b.graph.node(ir::NodeId(0));
  ASSERT_EQ(n.inputs.size(), 3u);
  EXPECT_FALSE(n.inputs[1].has_value());
  const ir::Value& unnamed = b.graph.value(n.outputs[0]);
  EXPECT_FALSE(unnamed.name.has_value());
  EXPECT_TRUE(b.graph.has_declared_dtype(unnamed.id));
  EXPECT_TRUE(b.graph.has_declared_shape(unnamed.id));
  ValueId m = b.names.at("m");  // placeholder
  EXPECT_FALSE(b.graph.has_declared_dtype(m));
  EXPECT_FALSE(b.graph.has_declared_shape(m));
  EXPECT_FALSE(b.graph.value(m).is_graph_input);
}

TEST(GraphBuilder, NodeFields) {
  NodeProto n = node("Gelu", {"x"}, {"y"}, "g", "ai.onnx");
  n.doc_string = "doc";
  n.attribute.push_back(attr_int("k", 1));
  n.attribute.push_back(attr_int("k", 2));  // later replaces
  NodeProto plain = node("Relu", {"y"}, {"z"}, "", "com.x");
  Built b = build_top(graph_of({n, plain}, {untyped("x")}, {}));
  const ir::Node& g = b.graph.node(ir::NodeId(0));
  EXPECT_EQ(g.domain, "");
  EXPECT_EQ(g.doc_string, std::optional<std::string>("doc"));
  EXPECT_FALSE(g.version.has_value());
  EXPECT_EQ(*g.attribute("k")->as_int(), 2);
  const ir::Node& r = b.graph.node(ir::NodeId(1));
  EXPECT_EQ(r.domain, "com.x");
  EXPECT_FALSE(r.doc_string.has_value());
}

TEST(GraphBuilder, DeclaredOutputWithoutProducerAndRepeatedOutputs) {
  GraphProto g = graph_of({}, {}, {tensor_info("o", TensorProto::INT8), untyped(""), tensor_info("o", 1)});
  Built b = build_top(g);
  ValueId o = b.names.at("o");
  EXPECT_EQ(b.graph.value(o).dtype, DataType::Int8);
  EXPECT_EQ(b.graph.outputs, (std::vector<ValueId>{o, o}));
}

TEST(GraphBuilder, SubgraphsAreCopiedUnderTheirKeys) {
  NodeProto iff = node("If", {"c"}, {"r"});
  iff.attribute.push_back(attr_graph("then_branch", graph_of({node("A", {}, {"t"})}, {}, {untyped("t")})));
  iff.attribute.push_back(attr_graph("else_branch", graph_of({node("B", {}, {"e"})}, {}, {untyped("e")})));
  NodeProto multi = node("Custom", {}, {"m"});
  AttributeProto graphs;
  graphs.name = "body";
  graphs.type = AttributeProto::GRAPHS;
  graphs.graphs = {graph_of({}, {untyped("p")}, {}), graph_of({}, {untyped("q")}, {})};
  multi.attribute.push_back(graphs);
  Built b = build_top(graph_of({iff, multi}, {untyped("c")}, {}));
  std::vector<ir::SubgraphKey> keys;
  for (const auto& [key, _] : b.graph.subgraphs) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<ir::SubgraphKey>{{ir::NodeId(0), "else_branch"},
                                                {ir::NodeId(0), "then_branch"},
                                                {ir::NodeId(1), "body[0]"},
                                                {ir::NodeId(1), "body[1]"}}));
  const Graph& then_copy = b.graph.subgraphs.at({ir::NodeId(0), "then_branch"});
  EXPECT_EQ(then_copy.nodes.len(), 1u);
  EXPECT_TRUE(then_copy.opset_imports.empty());
  // The attribute keeps its own graph too.
  EXPECT_NE(b.graph.node(ir::NodeId(0)).attribute("then_branch")->as_graph(), nullptr);
}

TEST(GraphBuilder, OuterScopeNamesArePlaceholdersOfTheSubgraph) {
  GraphProto body = graph_of({node("Add", {"outer", "i"}, {"o"})}, {untyped("i")}, {untyped("o")});
  auto r = build_subgraph(body);
  ASSERT_TRUE(r.is_ok());
  const Graph& g = *r;
  const ir::Value* outer = nullptr;
  for (const auto& slot : g.values.slots()) {
    if (slot && slot->name == std::optional<std::string>("outer")) outer = &*slot;
  }
  ASSERT_NE(outer, nullptr);
  EXPECT_FALSE(outer->producer.has_value());
  EXPECT_FALSE(outer->is_graph_input);
  EXPECT_FALSE(g.has_declared_dtype(outer->id));
}

TEST(BuildSubgraph, InlineInitializersAreConverted) {
  GraphProto body;
  body.initializer.push_back(float_tensor("w", {2}, {1.5f, -2.0f}));
  auto r = build_subgraph(body);
  ASSERT_TRUE(r.is_ok());
  ASSERT_EQ(r->initializers.size(), 1u);
  const ir::TensorData* t = r->initializers.begin()->second.inline_data();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->dtype, DataType::Float32);
  EXPECT_EQ(t->data.to_vector(), le_bytes_f32({1.5f, -2.0f}));
}

// Mend: EXTERNAL initializers of subgraphs keep their window.
TEST(BuildSubgraph, ExternalInitializerBecomesAWindow) {
  TensorProto w = float_tensor("w", {2, 3}, {});
  w.data_location = TensorProto::EXTERNAL;
  w.external_data = {{"location", "sub/./weights.bin"}, {"offset", "64"}};
  GraphProto body;
  body.initializer.push_back(w);
  auto r = build_subgraph(body);
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  ASSERT_EQ(r->initializers.size(), 1u);
  const ir::ExternalInitializer* ext = r->initializers.begin()->second.external();
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->path, "sub/./weights.bin");  // as written; resolved later
  EXPECT_EQ(ext->offset, 64u);
  EXPECT_EQ(ext->length, 24u);  // the size the dims and type give
  EXPECT_EQ(ext->dtype, DataType::Float32);
  EXPECT_EQ(ext->dims, (std::vector<uint64_t>{2, 3}));

  body.initializer[0].external_data.push_back({"length", "24"});
  r = build_subgraph(body);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->initializers.begin()->second.external()->length, 24u);
}

TEST(BuildSubgraph, ExternalInitializerWithoutLocationIsRefused) {
  TensorProto w = float_tensor("w", {2}, {});
  w.data_location = TensorProto::EXTERNAL;
  GraphProto body;
  body.initializer.push_back(w);
  LoadError e = error_of(build_subgraph(body));
  ASSERT_NE(as<LoadError::GraphBuild>(e), nullptr);
  EXPECT_EQ(e.display(), "graph construction failed: external initializer w missing 'location'");
}

TEST(BuildGraphFromModel, ExternalInitializerOfAnIfBranchReachesTheAttributeAndTheCopy) {
  TensorProto w = float_tensor("w", {4}, {});
  w.data_location = TensorProto::EXTERNAL;
  w.external_data = {{"location", "w.bin"}};
  GraphProto branch = graph_of({node("Identity", {"w"}, {"o"})}, {}, {untyped("o")});
  branch.initializer.push_back(w);
  NodeProto iff = node("If", {"c"}, {"r"});
  iff.attribute.push_back(attr_graph("then_branch", branch));
  auto r = build_graph_from_model(model_of(graph_of({iff}, {untyped("c")}, {untyped("r")})));
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  const Graph& copy = r->graph.subgraphs.at({ir::NodeId(0), "then_branch"});
  ASSERT_EQ(copy.initializers.size(), 1u);
  EXPECT_EQ(copy.initializers.begin()->second.external()->path, "w.bin");
  const Graph* in_attr = r->graph.node(ir::NodeId(0)).attribute("then_branch")->as_graph();
  EXPECT_EQ(in_attr->initializers.begin()->second.external()->length, 16u);
}

// Mend: sparse initializers are dense Inline initializers, not dropped.
TEST(GraphBuilder, SparseInitializerBecomesADenseInitializerOfTheMainGraph) {
  SparseTensorProto sparse;
  sparse.values = float_tensor("s", {2}, {5.0f, 7.0f});
  sparse.indices = int64_tensor("", {2}, {1, 4});
  sparse.dims = {2, 3};
  GraphProto g = graph_of({node("Relu", {"s"}, {"y"})}, {}, {untyped("y")});
  g.sparse_initializer.push_back(sparse);
  Built b = build_top(g);
  ValueId s = b.names.at("s");
  EXPECT_EQ(b.graph.value(s).dtype, DataType::Float32);
  EXPECT_EQ(b.graph.value(s).shape, (std::vector<Dim>{Dim::fixed(2), Dim::fixed(3)}));
  EXPECT_TRUE(b.graph.has_declared_dtype(s));
  ASSERT_TRUE(b.graph.initializers.contains(s));
  const ir::TensorData* t = b.graph.initializers.at(s).inline_data();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->data.to_vector(), le_bytes_f32({0, 5, 0, 0, 7, 0}));
  EXPECT_EQ(b.graph.node(ir::NodeId(0)).inputs[0], s);
}

TEST(GraphBuilder, SparseInitializerRepeatingAnInitializerNameIsRefused) {
  SparseTensorProto sparse;
  sparse.values = float_tensor("w", {1}, {5.0f});
  sparse.indices = int64_tensor("", {1}, {0});
  sparse.dims = {2};
  GraphProto g;
  g.initializer.push_back(float_tensor("w", {1}, {1}));
  g.sparse_initializer.push_back(sparse);
  Graph graph;
  LoadError e = error_of(GraphBuilder::build(graph, g, true));
  EXPECT_EQ(e.display(),
            "graph construction failed: sparse initializer 'w' repeats the name of another initializer of its graph");
}

TEST(BuildSubgraph, SparseInitializerOfASubgraphIsDenseToo) {
  SparseTensorProto sparse;
  sparse.values = int64_tensor("k", {1}, {9});
  sparse.indices = int64_tensor("", {1, 2}, {1, 0});
  sparse.dims = {2, 2};
  GraphProto body;
  body.sparse_initializer.push_back(sparse);
  auto r = build_subgraph(body);
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  ASSERT_EQ(r->initializers.size(), 1u);
  const ir::TensorData* t = r->initializers.begin()->second.inline_data();
  ASSERT_NE(t, nullptr);
  std::vector<uint8_t> expected(32, 0);
  expected[16] = 9;  // row 1, column 0
  EXPECT_EQ(t->data.to_vector(), expected);
}

TEST(BuildGraphFromModel, FunctionTablesMoveIntoTheMainGraph) {
  ModelProto m = model_of(graph_of({}, {untyped("x")}, {untyped("x")}));
  m.functions.push_back(function_of("F", {"a"}, {"b"}, {node("Relu", {"a"}, {"b"})}, {opset("", 17)}));
  m.functions.push_back(function_of("G", {}, {}, {}, {}, "ai.onnx"));
  m.functions.push_back(function_of("G", {}, {}, {}, {}, ""));
  auto r = build_graph_from_model(m);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->graph.model_functions.size(), 1u);
  EXPECT_TRUE(r->graph.model_functions.contains({"local", "F"}));
  EXPECT_EQ(r->graph.ambiguous_model_functions, (std::set<ir::FunctionKey>{{"", "G"}}));
}

TEST(BuildGraphFromModel, ReturnsTheMainGraphsNameTable) {
  GraphProto g = graph_of({node("Relu", {"x"}, {"y"})}, {untyped("x")}, {untyped("y")});
  g.initializer.push_back(float_tensor("w", {1}, {1}));
  auto r = build_graph_from_model(model_of(g));
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->names.size(), 3u);
  EXPECT_EQ(r->graph.value(r->names.at("w")).name, std::optional<std::string>("w"));
}

}  // namespace
}  // namespace dovra::loader
