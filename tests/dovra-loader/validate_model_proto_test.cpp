// Model-proto validation.
#include "dovra-loader/validate_model_proto.hpp"

#include <gtest/gtest.h>

#include "model_building_support.hpp"

namespace dovra::loader {
namespace {

using namespace testing;

TEST(ValidateModelProto, IrVersionZeroOrNegativeIsInvalidWhateverElse) {
  ModelProto m;
  m.ir_version = 0;
  LoadError e = error_of(validate_model_proto(m));
  ASSERT_NE(as<LoadError::InvalidIrVersion>(e), nullptr);
  EXPECT_EQ(as<LoadError::InvalidIrVersion>(e)->ir_version, 0);

  m.ir_version = -5;  // no opset import either: the opset rule is not evaluated
  e = error_of(validate_model_proto(m));
  ASSERT_NE(as<LoadError::InvalidIrVersion>(e), nullptr);
  EXPECT_NE(e.display().find("ir_version -5 is invalid"), std::string::npos);
}

TEST(ValidateModelProto, OpsetImportRequiredFromIrVersion3) {
  ModelProto m;
  m.ir_version = 2;
  auto ok2 = validate_model_proto(m);
  ASSERT_TRUE(ok2.is_ok());
  EXPECT_EQ(ok2->graph_count, 0u);

  m.ir_version = 3;
  LoadError e = error_of(validate_model_proto(m));
  ASSERT_NE(as<LoadError::MissingModelOpsetImport>(e), nullptr);
  EXPECT_EQ(as<LoadError::MissingModelOpsetImport>(e)->ir_version, 3);
}

TEST(ValidateModelProto, CountsGraphAndMetadata) {
  ModelProto m = model_of(graph_of({}, {untyped("x")}, {untyped("x")}));
  m.metadata_props.push_back({"a", "b"});
  m.metadata_props.push_back({"c", "d"});
  auto r = validate_model_proto(m);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->graph_count, 1u);
  EXPECT_EQ(r->metadata_props, 2u);
}

TEST(ValidateGraphProto, DuplicateGraphInputsPassButANodeOutputRepeatingOneFails) {
  GraphProto g = graph_of({}, {untyped("x"), untyped("x")}, {});
  EXPECT_TRUE(validate_graph_proto(g).is_ok());
  g.node.push_back(node("Relu", {}, {"x"}));
  LoadError e = error_of(validate_graph_proto(g));
  const auto* dup = as<LoadError::DuplicateValueProducer>(e);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->tensor, "x");
  EXPECT_EQ(dup->first, "graph input");
  EXPECT_EQ(dup->second, "output of <unnamed node #0>");
}

TEST(ValidateGraphProto, NodeWithTwoEqualOutputsNamesItselfTwice) {
  GraphProto g = graph_of({node("Split", {}, {"y", "y"}, "split")}, {}, {});
  LoadError e = error_of(validate_graph_proto(g));
  const auto* dup = as<LoadError::DuplicateValueProducer>(e);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->first, "output of split");
  EXPECT_EQ(dup->second, "output of split");
}

TEST(ValidateGraphProto, UnnamedNodesAreNumberedByPosition) {
  GraphProto g = graph_of({node("A", {}, {"a"}, "first"), node("B", {}, {"b"}), node("C", {}, {"a"})}, {}, {});
  LoadError e = error_of(validate_graph_proto(g));
  const auto* dup = as<LoadError::DuplicateValueProducer>(e);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->first, "output of first");
  EXPECT_EQ(dup->second, "output of <unnamed node #2>");
}

TEST(ValidateGraphProto, EmptyOutputNamesAreNotRegistered) {
  GraphProto g = graph_of({node("A", {}, {"", "z"}), node("B", {}, {"", "w"})}, {}, {untyped("z")});
  EXPECT_TRUE(validate_graph_proto(g).is_ok());
}

TEST(ValidateGraphProto, InitializerCollidingWithNodeOutputIsNotCaughtHere) {
  GraphProto g = graph_of({node("A", {}, {"w"})}, {}, {untyped("w")});
  g.initializer.push_back(float_tensor("w", {1}, {1.0f}));
  EXPECT_TRUE(validate_graph_proto(g).is_ok());
}

TEST(ValidateGraphProto, GraphOutputs) {
  GraphProto empty = graph_of({}, {}, {untyped("o")});
  LoadError e = error_of(validate_graph_proto(empty));
  ASSERT_NE(as<LoadError::GraphOutputMissingProducer>(e), nullptr);
  EXPECT_EQ(as<LoadError::GraphOutputMissingProducer>(e)->tensor, "o");

  GraphProto fine = graph_of({}, {}, {untyped(""), untyped("w")});
  fine.initializer.push_back(float_tensor("w", {1}, {1.0f}));
  EXPECT_TRUE(validate_graph_proto(fine).is_ok());

  // A sparse initializer is loaded as a dense value: it can be an output, and
  // a subgraph input may not shadow it.
  GraphProto sparse = graph_of({}, {}, {untyped("s")});
  sparse.sparse_initializer.emplace_back().values = float_tensor("s", {1}, {1.0f});
  EXPECT_TRUE(validate_graph_proto(sparse).is_ok());
  AttributeProto body;
  body.name = "body";
  body.g = graph_of({}, {untyped("s")}, {});
  NodeProto loop = node("Loop", {}, {});
  loop.attribute.push_back(body);
  sparse.node.push_back(loop);
  EXPECT_NE(as<LoadError::SubgraphInputShadowsInitializer>(error_of(validate_graph_proto(sparse))), nullptr);
}

TEST(ValidateGraphProto, RefAttributeOutsideFunction) {
  NodeProto n = node("LeakyRelu", {"x"}, {"y"});
  n.attribute.push_back(attr_ref("alpha", AttributeProto::FLOAT, "a"));
  GraphProto g = graph_of({n}, {untyped("x")}, {untyped("y")});
  LoadError e = error_of(validate_graph_proto(g));
  const auto* ref = as<LoadError::RefAttributeOutsideFunction>(e);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->domain, "ai.onnx");
  EXPECT_EQ(ref->op_type, "LeakyRelu");
  EXPECT_EQ(ref->node, "<unnamed node #0>");
  EXPECT_EQ(ref->attr, "alpha");
  EXPECT_EQ(ref->ref_attr_name, "a");
}

TEST(ValidateGraphProto, OutputsOfANodeAreCheckedBeforeItsAttributes) {
  NodeProto first = node("A", {}, {"a"}, "first");
  NodeProto second = node("B", {}, {"a"}, "second");
  second.attribute.push_back(attr_ref("alpha", AttributeProto::FLOAT, "a"));
  LoadError e = error_of(validate_graph_proto(graph_of({first, second}, {}, {})));
  EXPECT_NE(as<LoadError::DuplicateValueProducer>(e), nullptr);
}

TEST(ValidateGraphProto, RefAttributeInsideSubgraphFails) {
  NodeProto inner = node("Relu", {"x"}, {"y"}, "", "com.x");
  inner.attribute.push_back(attr_ref("k", AttributeProto::INT, "kk"));
  NodeProto iff = node("If", {"c"}, {"out"});
  iff.attribute.push_back(attr_graph("then_branch", graph_of({inner}, {}, {untyped("y")})));
  LoadError e = error_of(validate_graph_proto(graph_of({iff}, {untyped("c"), untyped("x")}, {})));
  const auto* ref = as<LoadError::RefAttributeOutsideFunction>(e);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->domain, "com.x");
}

TEST(ValidateGraphProto, SubgraphInputShadowingDirectParentInitializerOnly) {
  GraphProto body = graph_of({}, {untyped("w")}, {untyped("w")});
  NodeProto loop = node("Loop", {}, {"o"});
  loop.attribute.push_back(attr_graph("body", body));
  GraphProto parent = graph_of({loop}, {}, {});
  parent.initializer.push_back(float_tensor("w", {1}, {1.0f}));
  LoadError e = error_of(validate_graph_proto(parent));
  ASSERT_NE(as<LoadError::SubgraphInputShadowsInitializer>(e), nullptr);
  EXPECT_EQ(as<LoadError::SubgraphInputShadowsInitializer>(e)->tensor, "w");

  // Grandparent initializer only: passes.
  NodeProto outer = node("If", {}, {"p"});
  outer.attribute.push_back(attr_graph("then_branch", graph_of({loop}, {}, {})));
  GraphProto grand = graph_of({outer}, {}, {});
  grand.initializer.push_back(float_tensor("w", {1}, {1.0f}));
  EXPECT_TRUE(validate_graph_proto(grand).is_ok());

  // Named like a node output of the parent: passes.
  GraphProto by_output = graph_of({node("A", {}, {"w"}), loop}, {}, {});
  EXPECT_TRUE(validate_graph_proto(by_output).is_ok());
}

TEST(ValidateGraphProto, SubgraphsHaveTheirOwnProducerMaps) {
  GraphProto body = graph_of({node("B", {}, {"v"})}, {}, {untyped("v")});
  NodeProto loop = node("Loop", {}, {"v"});
  loop.attribute.push_back(attr_graph("body", body));
  EXPECT_TRUE(validate_graph_proto(graph_of({loop}, {}, {})).is_ok());
}

TEST(ValidateGraphProto, GComesBeforeGraphsAndAttributesInOrder) {
  // g's subgraph fails with a missing output, graphs[0] with a shadowed input.
  AttributeProto a;
  a.name = "both";
  a.g = graph_of({}, {}, {untyped("missing")});
  a.graphs.push_back(graph_of({}, {untyped("w")}, {}));
  NodeProto n = node("Custom", {}, {"o"});
  n.attribute.push_back(a);
  GraphProto g = graph_of({n}, {}, {});
  g.initializer.push_back(float_tensor("w", {1}, {1.0f}));
  LoadError e = error_of(validate_graph_proto(g));
  EXPECT_NE(as<LoadError::GraphOutputMissingProducer>(e), nullptr);

  // Without g, the list's graph is the one reported.
  g.node[0].attribute[0].g.reset();
  e = error_of(validate_graph_proto(g));
  EXPECT_NE(as<LoadError::SubgraphInputShadowsInitializer>(e), nullptr);
}

TEST(ValidateModelProto, FunctionBodiesAreNotExamined) {
  ModelProto m = model_of(graph_of({}, {untyped("x")}, {untyped("x")}));
  NodeProto body = node("LeakyRelu", {"x"}, {"y"});
  body.attribute.push_back(attr_ref("alpha", AttributeProto::FLOAT, "a"));
  m.functions.push_back(function_of("F", {"x"}, {"y"}, {body}));
  EXPECT_TRUE(validate_model_proto(m).is_ok());
}

}  // namespace
}  // namespace dovra::loader
