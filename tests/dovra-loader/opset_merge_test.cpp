// Merged opset imports and the keep predicate's inputs; the model's own
// imports are never raised by its functions.
#include "dovra-loader/opset_merge.hpp"

#include <gtest/gtest.h>

#include "model_building_support.hpp"

namespace dovra::loader {
namespace {

using namespace testing;

std::vector<std::pair<std::string, int64_t>> entries(const std::vector<OperatorSetIdProto>& list) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& e : list) out.emplace_back(e.domain, e.version);
  return out;
}

ModelProto with_imports(std::vector<OperatorSetIdProto> model_imports,
                        std::vector<std::vector<OperatorSetIdProto>> function_imports) {
  ModelProto m = model_of(graph_of({}, {}, {}), std::move(model_imports));
  for (size_t i = 0; i < function_imports.size(); ++i) {
    m.functions.push_back(function_of("F" + std::to_string(i), {}, {}, {}, function_imports[i]));
  }
  return m;
}

using Entries = std::vector<std::pair<std::string, int64_t>>;

TEST(MergeOpsetImports, ModelDefaultDomainKeepsItsFormAndItsVersion) {
  // Mend: a function importing the default domain at 17 does not raise the
  // model's 13 (the function's nodes carry 17 themselves).
  auto merged = merge_opset_imports(with_imports({opset("ai.onnx", 13)}, {{opset("", 17)}}));
  EXPECT_EQ(entries(merged), (Entries{{"ai.onnx", 13}}));
}

TEST(MergeOpsetImports, FunctionLowerVersionChangesNothing) {
  auto merged = merge_opset_imports(with_imports({opset("", 13)}, {{opset("ai.onnx", 11)}}));
  EXPECT_EQ(entries(merged), (Entries{{"", 13}}));
}

TEST(MergeOpsetImports, DefaultDomainOnlyAFunctionImportsIsWrittenEmpty) {
  auto merged = merge_opset_imports(with_imports({opset("com.x", 1)}, {{opset("ai.onnx", 11)}}));
  EXPECT_EQ(entries(merged), (Entries{{"com.x", 1}, {"", 11}}));
}

TEST(MergeOpsetImports, ModelDomainStaysAtTheModelsVersionInItsPosition) {
  auto merged = merge_opset_imports(
      with_imports({opset("com.example", 1), opset("", 17)}, {{opset("com.example", 3)}, {opset("com.example", 2)}}));
  EXPECT_EQ(entries(merged), (Entries{{"com.example", 1}, {"", 17}}));
}

TEST(MergeOpsetImports, FunctionOnlyDomainsComeLastAtTheirLargestVersion) {
  auto merged = merge_opset_imports(
      with_imports({opset("", 17)}, {{opset("com.f", 2), opset("com.g", 1)}, {opset("com.f", 5)}}));
  EXPECT_EQ(entries(merged), (Entries{{"", 17}, {"com.f", 5}, {"com.g", 1}}));
}

TEST(MergeOpsetImports, ModelListIsReadAsGraphBuildingReadsIt) {
  // A later model entry replaces an earlier one; entries of version 0 or less
  // keep the domain's place but leave its version to the functions.
  auto merged = merge_opset_imports(with_imports({opset("", 13), opset("ai.onnx", 11)}, {}));
  EXPECT_EQ(entries(merged), (Entries{{"", 11}}));
  merged = merge_opset_imports(with_imports({opset("", 13), opset("", 0)}, {}));
  EXPECT_EQ(entries(merged), (Entries{{"", 13}}));
  merged = merge_opset_imports(with_imports({opset("com.x", 0), opset("", 17)}, {{opset("com.x", 4)}}));
  EXPECT_EQ(entries(merged), (Entries{{"com.x", 4}, {"", 17}}));
}

TEST(RecordOpsetImport, FunctionEntriesNeverSetTheDefaultForm) {
  MergedOpsetTable table;
  record_opset_import(table, "ai.onnx", 11, false);
  EXPECT_FALSE(table.default_form.has_value());
  record_opset_import(table, "", 13, true);
  ASSERT_TRUE(table.default_form.has_value());
  EXPECT_EQ(*table.default_form, "");
  EXPECT_EQ(table.versions.at("").version, 13);
  record_opset_import(table, "ai.onnx", 9, true);  // later model entry replaces
  EXPECT_EQ(*table.default_form, "");
  EXPECT_EQ(table.versions.at("").version, 9);
  EXPECT_EQ(table.order, (std::vector<std::string>{""}));
}

TEST(FunctionOpsetVersions, FoldedPositiveLaterWins) {
  FunctionProto f = function_of("F", {}, {},
                                {}, {opset("ai.onnx", 13), opset("", 15), opset("com.x", 0), opset("com.y", 2)});
  auto v = function_opset_versions(f);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v.at(""), 15);
  EXPECT_EQ(v.at("com.y"), 2);
}

TEST(KeepPredicateMaps, NameTypesFollowDeclarationOrderThenInitializers) {
  GraphProto g;
  g.value_info.push_back(tensor_info("a", TensorProto::INT32));
  g.input.push_back(tensor_info("a", TensorProto::INT64));   // replaces
  g.input.push_back(tensor_info("b", 0));                     // out of range: none
  g.output.push_back(tensor_info("c", TensorProto::DOUBLE));
  g.initializer.push_back(float_tensor("a", {1}, {1}));        // a already has a type
  g.initializer.push_back(float_tensor("w", {1}, {1}));
  ModelProto m = model_of(g);
  auto maps = build_keep_predicate_maps(m, {opset("ai.onnx", 18), opset("com.x", 0)});
  EXPECT_EQ(maps.name_types.at("a"), TensorProto::INT64);
  EXPECT_FALSE(maps.name_types.contains("b"));
  EXPECT_EQ(maps.name_types.at("c"), TensorProto::DOUBLE);
  EXPECT_EQ(maps.name_types.at("w"), TensorProto::FLOAT);
  EXPECT_EQ(maps.domain_versions.size(), 1u);
  EXPECT_EQ(maps.domain_versions.at(""), 18);

  EXPECT_EQ(collect_input_element_types({"w", "", "unknown", "a"}, maps.name_types),
            (std::vector<uint8_t>{1, 0, 0, 7}));
}

TEST(KeepPredicateCallNode, CarriesOnlyScalarAndListAttributes) {
  NodeProto call = node("F", {"x"}, {"y"}, "call", "ai.onnx");
  call.attribute.push_back(attr_int("i", 3));
  call.attribute.push_back(attr_float("f", 0.5f));
  call.attribute.push_back(attr_string("s", "\xff"));
  call.attribute.push_back(attr_graph("g", GraphProto{}));
  call.attribute.push_back(attr_int("i", 4));  // later replaces
  AttributeProto untyped_attr;
  untyped_attr.name = "u";
  untyped_attr.i = 9;
  call.attribute.push_back(untyped_attr);
  ir::Node n = keep_predicate_call_node(call);
  EXPECT_EQ(n.id, ir::NodeId(0));
  EXPECT_EQ(n.name, "call");
  EXPECT_EQ(n.op_type, "F");
  EXPECT_EQ(n.domain, "");
  EXPECT_FALSE(n.version.has_value());
  EXPECT_TRUE(n.inputs.empty());
  EXPECT_TRUE(n.outputs.empty());
  ASSERT_EQ(n.attributes.size(), 3u);
  EXPECT_EQ(*n.attribute("i")->as_int(), 4);
  EXPECT_EQ(*n.attribute("f")->as_float(), 0.5f);
  EXPECT_EQ(std::get<std::string>(n.attribute("s")->v), "\xff");
  EXPECT_EQ(n.attribute("g"), nullptr);
}

TEST(KeepFunctionCall, VersionInForce) {
  KeepPredicateMaps maps;
  maps.domain_versions[""] = 17;
  int64_t seen = -1;
  InlineKeepPredicate keep = [&](const ir::Node&, int64_t version, std::span<const uint8_t>) {
    seen = version;
    return true;
  };
  EXPECT_TRUE(keep_function_call(keep, maps, node("F", {}, {}, "", "com.absent"), nullptr));
  EXPECT_EQ(seen, 1);
  keep_function_call(keep, maps, node("F", {}, {}, "", "ai.onnx"), nullptr);
  EXPECT_EQ(seen, 17);
  // Inside a function body being inlined, the function's own import governs.
  std::unordered_map<std::string, int64_t> enclosing{{"", 13}};
  keep_function_call(keep, maps, node("F", {}, {}), &enclosing);
  EXPECT_EQ(seen, 13);
  keep_function_call(keep, maps, node("F", {}, {}, "", "com.absent"), &enclosing);
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace dovra::loader
