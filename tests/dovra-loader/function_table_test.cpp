// The model-local function table.
#include "dovra-loader/function_table.hpp"

#include <gtest/gtest.h>

#include "model_building_support.hpp"

namespace dovra::loader {
namespace {

using namespace testing;

TEST(FunctionTable, RecordFields) {
  FunctionProto f = function_of("F", {"x", ""}, {"y"}, {node("Relu", {"x"}, {"y"})},
                                {opset("ai.onnx", 17), opset("com.x", 0), opset("com.y", 1), opset("com.y", 2)},
                                "ai.onnx");
  f.attribute = {"beta", "alpha"};
  f.attribute_proto.push_back(attr_float("alpha", 1.0f));
  f.attribute_proto.push_back(attr_float("", 1.0f));
  f.overload = "fast";
  auto r = build_model_function_table({f});
  ASSERT_TRUE(r.is_ok());
  ASSERT_EQ(r->functions.size(), 1u);
  const ir::ModelFunction& rec = r->functions.at({"", "F"});
  EXPECT_EQ(rec.domain, "");
  EXPECT_EQ(rec.name, "F");
  EXPECT_EQ(rec.inputs, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(rec.outputs, (std::vector<std::string>{"y"}));
  EXPECT_EQ(rec.attributes, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_FALSE(rec.has_attribute_refs);
  EXPECT_EQ(rec.body->opset_imports, (std::map<std::string, uint64_t>{{"", 17}, {"com.y", 2}}));
  // The body: inputs and outputs are untyped Float32 values.
  EXPECT_EQ(rec.body->inputs.size(), 1u);  // the empty input name is skipped
  EXPECT_EQ(rec.body->outputs.size(), 1u);
  EXPECT_EQ(rec.body->nodes.len(), 1u);
  EXPECT_FALSE(rec.body->has_declared_dtype(rec.body->inputs[0]));
  EXPECT_TRUE(r->ambiguous.empty());
}

TEST(FunctionTable, DuplicateKeysBecomeAmbiguous) {
  std::vector<FunctionProto> fs = {function_of("F", {}, {}, {}, {}, "ai.onnx"), function_of("F", {}, {}, {}, {}, ""),
                                   function_of("F", {}, {}, {}, {}, "")};
  auto r = build_model_function_table(fs);
  ASSERT_TRUE(r.is_ok());
  EXPECT_TRUE(r->functions.empty());
  EXPECT_EQ(r->ambiguous, (std::set<ir::FunctionKey>{{"", "F"}}));

  FunctionProto a = function_of("G", {}, {}, {});
  FunctionProto b = a;
  b.overload = "other";
  r = build_model_function_table({a, b});
  ASSERT_TRUE(r.is_ok());
  EXPECT_TRUE(r->ambiguous.contains({"local", "G"}));
}

TEST(FunctionTable, AttributeReferencesAtAnyDepth) {
  NodeProto inner = node("LeakyRelu", {"x"}, {"y"});
  inner.attribute.push_back(attr_ref("alpha", AttributeProto::FLOAT, "alpha"));
  NodeProto iff = node("If", {"c"}, {"o"});
  iff.attribute.push_back(attr_graph("then_branch", graph_of({inner}, {}, {untyped("y")})));
  auto r = build_model_function_table({function_of("F", {"c"}, {"o"}, {iff})});
  ASSERT_TRUE(r.is_ok());
  EXPECT_TRUE(r->functions.at({"local", "F"}).has_attribute_refs);
}

TEST(FunctionTable, ReferenceAttributeIsConvertedFromItsUnsetFields) {
  NodeProto n = node("LeakyRelu", {"x"}, {"y"});
  n.attribute.push_back(attr_ref("alpha", AttributeProto::FLOAT, "a"));
  n.attribute.push_back(attr_ref("t", AttributeProto::TENSOR, "tt"));
  auto r = build_model_function_table({function_of("F", {"x"}, {"y"}, {n})});
  ASSERT_TRUE(r.is_ok());
  const ir::Graph& body = *r->functions.at({"local", "F"}).body;
  const ir::Node& built = body.node(ir::NodeId(0));
  EXPECT_EQ(*built.attribute("alpha")->as_float(), 0.0f);
  EXPECT_EQ(built.attribute("t"), nullptr);
}

TEST(FunctionTable, BodyErrorEndsTheStepEvenBeforeADuplicate) {
  NodeProto n = node("Constant", {}, {"y"});
  AttributeProto value;
  value.name = "value";
  value.type = AttributeProto::TENSOR;
  value.t = float_tensor("c", {1}, {1});
  value.t->data_type = 0;
  n.attribute.push_back(value);
  auto r = build_model_function_table({function_of("F", {}, {"y"}, {n}), function_of("F", {}, {}, {})});
  ASSERT_FALSE(r.is_ok());
  EXPECT_NE(as<LoadError::UnsupportedDataType>(r.error()), nullptr);
}

}  // namespace
}  // namespace dovra::loader
