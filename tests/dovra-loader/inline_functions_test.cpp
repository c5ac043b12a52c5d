// Model-local function inlining; inlined nodes carry their function's opset
// version.
#include "dovra-loader/inline_functions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dovra-loader/graph_builder.hpp"
#include "dovra-loader/inline_state.hpp"
#include "model_building_support.hpp"

namespace dovra::loader {
namespace {

using namespace testing;

// The rewritten model (a copy: callers often pass a temporary result).
ModelProto rewritten(const support::Result<InlinedModel, LoadError>& r) {
  if (!r.is_ok()) ADD_FAILURE() << r.error().display();
  return r.is_ok() && r->rewritten ? *r->rewritten : ModelProto{};
}

std::vector<std::string> node_names(const GraphProto& g) {
  std::vector<std::string> out;
  for (const auto& n : g.node) out.push_back(n.name);
  return out;
}

const NodeProto* find_node(const GraphProto& g, const std::string& name) {
  for (const auto& n : g.node) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

// F(x) -> y: t = Mul(x, x) named mul; y = Add(t, x); an unnamed Relu.
FunctionProto mul_add_function() {
  return function_of("F", {"x"}, {"y"},
                     {node("Mul", {"x", "x"}, {"t"}, "mul"), node("Add", {"t", "x"}, {"y"}, "add"),
                      node("Relu", {"y"}, {"r"})},
                     {opset("", 17)});
}

ModelProto calling(std::vector<NodeProto> nodes, std::vector<FunctionProto> functions,
                   std::vector<OperatorSetIdProto> imports = {opset("", 17), opset("local", 1)}) {
  ModelProto m = model_of(graph_of(std::move(nodes), {untyped("a")}, {untyped("b")}), std::move(imports));
  m.functions = std::move(functions);
  return m;
}

TEST(InlineModelFunctions, ModelWithoutFunctionsIsUnchanged) {
  ModelProto m;  // no graph either
  auto r = inline_model_functions(m, nullptr);
  ASSERT_TRUE(r.is_ok());
  EXPECT_FALSE(r->rewritten.has_value());
  EXPECT_TRUE(r->versions.empty());
  EXPECT_EQ(&r->model(m), &m);
}

TEST(InlineModelFunctions, FunctionsWithoutGraphFail) {
  ModelProto m;
  m.functions.push_back(mul_add_function());
  LoadError e = error_of(inline_model_functions(m, nullptr));
  EXPECT_EQ(e.display(), "graph construction failed: ModelProto has no graph");
}

TEST(InlineModelFunctions, UncalledFunctionStillMergesImportsAndEmptiesFunctions) {
  ModelProto m = calling({node("Relu", {"a"}, {"b"}, "r")}, {function_of("F", {}, {}, {}, {opset("com.f", 3)})},
                         {opset("", 17)});
  m.producer_name = "p";
  m.metadata_props.push_back({"k", "v"});
  auto r = inline_model_functions(m, nullptr);
  const ModelProto out = rewritten(r);
  EXPECT_TRUE(out.functions.empty());
  ASSERT_EQ(out.opset_import.size(), 2u);
  EXPECT_EQ(out.opset_import[1].domain, "com.f");
  EXPECT_EQ(out.opset_import[1].version, 3);
  EXPECT_EQ(node_names(*out.graph), (std::vector<std::string>{"r"}));
  EXPECT_EQ(out.producer_name, "p");
  EXPECT_EQ(out.metadata_props.size(), 1u);
  EXPECT_EQ(out.graph->input.size(), 1u);
  EXPECT_TRUE(r->versions.empty());
}

TEST(InlineModelFunctions, FirstExpansionNamesAndBindings) {
  ModelProto m = calling({node("F", {"a"}, {"b"}, "call", "local")}, {mul_add_function()});
  const ModelProto out = rewritten(inline_model_functions(m, nullptr));
  const GraphProto& g = *out.graph;
  EXPECT_EQ(node_names(g), (std::vector<std::string>{"__fn0_mul", "__fn0_add", "__fn0_n2"}));
  EXPECT_EQ(g.node[0].input, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(g.node[0].output, (std::vector<std::string>{"__fn0_t"}));
  EXPECT_EQ(g.node[1].input, (std::vector<std::string>{"__fn0_t", "a"}));
  EXPECT_EQ(g.node[1].output, (std::vector<std::string>{"b"}));
  EXPECT_EQ(g.node[2].input, (std::vector<std::string>{"b"}));
  EXPECT_EQ(g.node[2].output, (std::vector<std::string>{"__fn0_r"}));
}

TEST(InlineModelFunctions, FreshNamesAvoidUsedNames) {
  ModelProto m = calling({node("Relu", {"a"}, {"__fn0_t"}), node("F", {"a"}, {"b"}, "call", "local")},
                         {mul_add_function()});
  const ModelProto out = rewritten(inline_model_functions(m, nullptr));
  EXPECT_EQ(find_node(*out.graph, "__fn0_mul")->output[0], "__fn0_t__1");

  m.graph->value_info.push_back(untyped("__fn0_t__1"));
  const ModelProto out2 = rewritten(inline_model_functions(m, nullptr));
  EXPECT_EQ(find_node(*out2.graph, "__fn0_mul")->output[0], "__fn0_t__2");
}

TEST(InlineModelFunctions, CountersAreUniqueAcrossCalls) {
  ModelProto m = calling({node("F", {"a"}, {"m"}, "", "local"), node("F", {"m"}, {"b"}, "", "local")},
                         {mul_add_function()});
  const ModelProto out = rewritten(inline_model_functions(m, nullptr));
  EXPECT_EQ(node_names(*out.graph), (std::vector<std::string>{"__fn0_mul", "__fn0_add", "__fn0_n2", "__fn1_mul",
                                                              "__fn1_add", "__fn1_n2"}));
}

TEST(InlineModelFunctions, LaterFunctionOfTheSameKeyWinsAndDomainsAreNotFolded) {
  FunctionProto first = function_of("F", {"x"}, {"y"}, {node("Relu", {"x"}, {"y"}, "first")});
  FunctionProto second = function_of("F", {"x"}, {"y"}, {node("Exp", {"x"}, {"y"}, "second")});
  ModelProto m = calling({node("F", {"a"}, {"b"}, "", "local")}, {first, second});
  EXPECT_EQ(node_names(*rewritten(inline_model_functions(m, nullptr)).graph),
            (std::vector<std::string>{"__fn0_second"}));

  FunctionProto default_domain = function_of("F", {"x"}, {"y"}, {node("Relu", {"x"}, {"y"})}, {}, "");
  ModelProto not_a_call = calling({node("F", {"a"}, {"b"}, "keep", "ai.onnx")}, {default_domain});
  EXPECT_EQ(node_names(*rewritten(inline_model_functions(not_a_call, nullptr)).graph),
            (std::vector<std::string>{"keep"}));
}

TEST(InlineModelFunctions, OmittedInputsBindToEmpty) {
  FunctionProto f = function_of("F", {"x", "bias"}, {"y"}, {node("Add", {"x", "bias"}, {"y"}, "add")});
  ModelProto m = calling({node("F", {"a"}, {"b"}, "", "local")}, {f});
  const ModelProto out = rewritten(inline_model_functions(m, nullptr));
  EXPECT_EQ(out.graph->node[0].input, (std::vector<std::string>{"a", ""}));
}

TEST(InlineModelFunctions, ArityMismatch) {
  FunctionProto f = function_of("F", {"x"}, {"y"}, {node("Relu", {"x"}, {"y"})});
  LoadError e = error_of(inline_model_functions(calling({node("F", {"a", "c"}, {"b"}, "", "local")}, {f}), nullptr));
  const auto* mismatch = as<LoadError::FunctionArityMismatch>(e);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->function, "local::F");
  EXPECT_EQ(mismatch->node, "<local::F (unnamed)>");
  EXPECT_EQ(mismatch->kind, "input");
  EXPECT_EQ(mismatch->formal, 1u);
  EXPECT_EQ(mismatch->actual, 2u);

  e = error_of(inline_model_functions(calling({node("F", {"a"}, {"b", "c"}, "call", "local")}, {f}), nullptr));
  mismatch = as<LoadError::FunctionArityMismatch>(e);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->kind, "output");
  EXPECT_EQ(mismatch->node, "call");
}

TEST(InlineModelFunctions, PassThroughOutputBecomesAnIdentityAlias) {
  FunctionProto f = function_of("F", {"x"}, {"x"}, {});
  ModelProto m = calling({node("F", {"a"}, {"b"}, "", "local")}, {f}, {opset("local", 1)});
  const ModelProto out = rewritten(inline_model_functions(m, nullptr));
  ASSERT_EQ(out.graph->node.size(), 1u);
  const NodeProto& alias = out.graph->node[0];
  EXPECT_EQ(alias.name, "__fn0_alias0");
  EXPECT_EQ(alias.op_type, "Identity");
  EXPECT_EQ(alias.domain, "");
  EXPECT_EQ(alias.input, (std::vector<std::string>{"a"}));
  EXPECT_EQ(alias.output, (std::vector<std::string>{"b"}));
  ASSERT_EQ(out.opset_import.size(), 2u);
  EXPECT_EQ(out.opset_import[1].domain, "");
  EXPECT_EQ(out.opset_import[1].version, 17);

  // No Identity when the output is omitted or is the input itself.
  ModelProto none = calling({node("F", {"a"}, {}, "", "local"), node("F", {"a"}, {"a"}, "", "local")}, {f},
                            {opset("local", 1)});
  const ModelProto out2 = rewritten(inline_model_functions(none, nullptr));
  EXPECT_TRUE(out2.graph->node.empty());
  EXPECT_EQ(out2.opset_import.size(), 1u);
}

TEST(InlineModelFunctions, RecursionIsReportedWithTheChain) {
  FunctionProto f = function_of("F", {"x"}, {"y"}, {node("G", {"x"}, {"y"}, "", "local")});
  FunctionProto g = function_of("G", {"x"}, {"y"}, {node("F", {"x"}, {"y"}, "", "local")});
  LoadError e = error_of(inline_model_functions(calling({node("F", {"a"}, {"b"}, "", "local")}, {f, g}), nullptr));
  const auto* rec = as<LoadError::RecursiveFunction>(e);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->function, "local::F");
  EXPECT_EQ(rec->chain, "local::F -> local::G -> local::F");

  FunctionProto self = function_of("F", {"x"}, {"y"}, {node("F", {"x"}, {"y"}, "", "local")});
  e = error_of(inline_model_functions(calling({node("F", {"a"}, {"b"}, "", "local")}, {self}), nullptr));
  EXPECT_EQ(as<LoadError::RecursiveFunction>(e)->chain, "local::F -> local::F");
}

// f0 = Relu; f{i} calls f{i-1}: a chain of `depth` nested calls.
std::vector<FunctionProto> call_chain(size_t depth) {
  std::vector<FunctionProto> chain;
  for (size_t i = 0; i < depth; ++i) {
    NodeProto body = i == 0 ? node("Relu", {"x"}, {"y"}) : node("f" + std::to_string(i - 1), {"x"}, {"y"}, "", "local");
    chain.push_back(function_of("f" + std::to_string(i), {"x"}, {"y"}, {body}, {opset("", 17), opset("local", 1)}));
  }
  return chain;
}

// Each nested call is one more level of recursion, so the nesting is bounded
// (a 6,000-deep chain overflowed the native stack).
TEST(InlineModelFunctions, CallsNestAtMostTheDocumentedDepth) {
  const size_t limit = kMaxFunctionCallDepth;
  auto call = [](size_t depth) { return node("f" + std::to_string(depth - 1), {"a"}, {"b"}, "top", "local"); };
  const ModelProto deepest = rewritten(inline_model_functions(calling({call(limit)}, call_chain(limit)), nullptr));
  ASSERT_EQ(deepest.graph->node.size(), 1u);
  EXPECT_EQ(deepest.graph->node[0].op_type, "Relu");

  for (size_t depth : {limit + 1, size_t{100000}}) {
    LoadError e = error_of(inline_model_functions(calling({call(depth)}, call_chain(depth)), nullptr));
    EXPECT_EQ(e.display(), fmt::format("graph construction failed: calls of model-local functions nest more than {} "
                                       "levels deep: local::f{} is called at level {} by __fn{}_n0",
                                       limit, depth - limit - 1, limit + 1, limit - 1));
  }
}

// Inlined bodies stack their subgraphs onto the caller's: the nesting stays
// within what a model without functions can hold.
TEST(InlineModelFunctions, InlinedSubgraphsNestAtMostTheDocumentedDepth) {
  // g{i} holds an If whose then-branch calls g{i-1}; g0 is Relu.
  auto chain = [](size_t depth) {
    std::vector<FunctionProto> out;
    for (size_t i = 0; i < depth; ++i) {
      NodeProto body = node("Relu", {"x"}, {"y"});
      if (i > 0) {
        body = node("If", {"x"}, {"y"}, "if");
        body.attribute.push_back(attr_graph(
            "then_branch", graph_of({node("g" + std::to_string(i - 1), {"x"}, {"t"}, "", "local")}, {}, {untyped("t")})));
      }
      out.push_back(function_of("g" + std::to_string(i), {"x"}, {"y"}, {body}, {opset("", 17), opset("local", 1)}));
    }
    return out;
  };
  const size_t limit = kMaxInlinedSubgraphDepth;
  auto call = [](size_t depth) { return node("g" + std::to_string(depth - 1), {"a"}, {"b"}, "top", "local"); };
  EXPECT_TRUE(inline_model_functions(calling({call(limit + 1)}, chain(limit + 1)), nullptr).is_ok());
  LoadError e = error_of(inline_model_functions(calling({call(limit + 2)}, chain(limit + 2)), nullptr));
  EXPECT_EQ(e.display(), fmt::format("graph construction failed: subgraphs nest more than {} levels below the main "
                                     "graph once model-local functions are inlined (at node __fn{}_if)",
                                     limit, limit));
}

TEST(InlineDisplays, FunctionAndNode) {
  EXPECT_EQ(function_display({"", "Softplus2", "fast"}), "ai.onnx::Softplus2:fast");
  EXPECT_EQ(function_display({"", "Softplus2", ""}), "ai.onnx::Softplus2");
  EXPECT_EQ(call_node_display(node("Op", {}, {}, "", "")), "<::Op (unnamed)>");
}

FunctionProto leaky_function() {
  NodeProto body = node("LeakyRelu", {"x"}, {"y"}, "leaky");
  body.attribute.push_back(attr_ref("alpha", AttributeProto::FLOAT, "alpha"));
  FunctionProto f = function_of("F", {"x"}, {"y"}, {body});
  return f;
}

TEST(InlineModelFunctions, AttributeReferences) {
  // From the call, under the body attribute's name.
  FunctionProto f = leaky_function();
  f.node[0].attribute[0].name = "slope";
  NodeProto call = node("F", {"a"}, {"b"}, "call", "local");
  call.attribute.push_back(attr_float("alpha", 0.25f));
  const ModelProto out = rewritten(inline_model_functions(calling({call}, {f}), nullptr));
  ASSERT_EQ(out.graph->node[0].attribute.size(), 1u);
  const AttributeProto& a = out.graph->node[0].attribute[0];
  EXPECT_EQ(a.name, "slope");
  EXPECT_EQ(a.f, 0.25f);
  EXPECT_TRUE(a.ref_attr_name.empty());

  // From the function's default.
  FunctionProto with_default = leaky_function();
  with_default.attribute_proto.push_back(attr_float("alpha", 0.5f));
  const ModelProto out2 =
      rewritten(inline_model_functions(calling({node("F", {"a"}, {"b"}, "", "local")}, {with_default}), nullptr));
  EXPECT_EQ(out2.graph->node[0].attribute[0].f, 0.5f);

  // Declared without default and not supplied: refused.
  FunctionProto required = leaky_function();
  required.attribute = {"alpha"};
  LoadError e =
      error_of(inline_model_functions(calling({node("F", {"a"}, {"b"}, "c1", "local")}, {required}), nullptr));
  const auto* missing = as<LoadError::MissingRequiredFunctionAttribute>(e);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->function, "local::F");
  EXPECT_EQ(missing->node, "c1");
  EXPECT_EQ(missing->attribute, "alpha");

  // Not declared at all: the attribute vanishes.
  const ModelProto out3 =
      rewritten(inline_model_functions(calling({node("F", {"a"}, {"b"}, "", "local")}, {leaky_function()}), nullptr));
  EXPECT_TRUE(out3.graph->node[0].attribute.empty());
}

TEST(InlineModelFunctions, ReferencesInsideNestedGraphsAreResolved) {
  NodeProto inner = node("LeakyRelu", {"x"}, {"z"});
  inner.attribute.push_back(attr_ref("alpha", AttributeProto::FLOAT, "alpha"));
  NodeProto iff = node("If", {"c"}, {"y"}, "if");
  iff.attribute.push_back(attr_graph("then_branch", graph_of({inner}, {}, {untyped("z")})));
  FunctionProto f = function_of("F", {"c", "x"}, {"y"}, {iff});
  NodeProto call = node("F", {"a", "q"}, {"b"}, "", "local");
  call.attribute.push_back(attr_float("alpha", 2.0f));
  const ModelProto out = rewritten(inline_model_functions(calling({call}, {f}), nullptr));
  const GraphProto& branch = *out.graph->node[0].attribute[0].g;
  EXPECT_EQ(branch.node[0].attribute[0].f, 2.0f);
  // The branch reads the formal input x: renamed to the caller's q.
  EXPECT_EQ(branch.node[0].input, (std::vector<std::string>{"q"}));
  // z is the branch's own output: unchanged.
  EXPECT_EQ(branch.node[0].output, (std::vector<std::string>{"z"}));
}

TEST(InlineModelFunctions, SubgraphOwnNamesAreNotRenamed) {
  GraphProto body = graph_of({node("Relu", {"x"}, {"o"})}, {untyped("x")}, {untyped("o")});
  NodeProto loop = node("Loop", {"x"}, {"y"}, "loop");
  loop.attribute.push_back(attr_graph("body", body));
  FunctionProto f = function_of("F", {"x"}, {"y"}, {loop});
  const ModelProto out =
      rewritten(inline_model_functions(calling({node("F", {"a"}, {"b"}, "", "local")}, {f}), nullptr));
  const NodeProto& n = out.graph->node[0];
  EXPECT_EQ(n.input, (std::vector<std::string>{"a"}));
  EXPECT_EQ(n.attribute[0].g->node[0].input, (std::vector<std::string>{"x"}));
}

TEST(InlineModelFunctions, CallsInsideBranchesOfBodyNodesAreExpanded) {
  FunctionProto g = function_of("G", {"u"}, {"v"}, {node("Exp", {"u"}, {"v"}, "exp")});
  NodeProto inner_call = node("G", {"x"}, {"z"}, "inner", "local");
  NodeProto iff = node("If", {"c"}, {"y"}, "if");
  iff.attribute.push_back(attr_graph("then_branch", graph_of({inner_call}, {}, {untyped("z")})));
  FunctionProto f = function_of("F", {"c", "x"}, {"y"}, {iff});
  const ModelProto out =
      rewritten(inline_model_functions(calling({node("F", {"a", "q"}, {"b"}, "", "local")}, {f, g}), nullptr));
  const GraphProto& branch = *out.graph->node[0].attribute[0].g;
  EXPECT_EQ(node_names(branch), (std::vector<std::string>{"__fn1_exp"}));
  EXPECT_EQ(branch.node[0].input, (std::vector<std::string>{"q"}));

  // A recursive call there is detected.
  FunctionProto self = f;
  self.node[0].attribute[0].g->node[0] = node("F", {"c", "x"}, {"z"}, "again", "local");
  LoadError e =
      error_of(inline_model_functions(calling({node("F", {"a", "q"}, {"b"}, "", "local")}, {self}), nullptr));
  EXPECT_NE(as<LoadError::RecursiveFunction>(e), nullptr);
}

TEST(InlineModelFunctions, CallsInMainGraphSubgraphsAreExpanded) {
  NodeProto iff = node("If", {"c"}, {"b"}, "if");
  iff.attribute.push_back(attr_graph("else_branch", graph_of({node("F", {"a"}, {"z"}, "", "local")}, {}, {})));
  const ModelProto out = rewritten(inline_model_functions(calling({iff}, {mul_add_function()}), nullptr));
  EXPECT_EQ(node_names(*out.graph->node[0].attribute[0].g),
            (std::vector<std::string>{"__fn0_mul", "__fn0_add", "__fn0_n2"}));
}

TEST(InlineModelFunctions, KeepPredicateClaimsACallBeforeAnyCheck) {
  GraphProto g = graph_of({node("F", {"a", "w", "", "m"}, {"b", "extra"}, "call", "local")},
                          {tensor_info("a", TensorProto::FLOAT16)}, {untyped("b")});
  g.node[0].attribute.push_back(attr_int("k", 3));
  g.initializer.push_back(int64_tensor("w", {1}, {1}));
  ModelProto m = model_of(g, {opset("", 17), opset("local", 2)});
  m.functions.push_back(mul_add_function());
  std::vector<std::string> seen;
  InlineKeepPredicate keep = [&](const ir::Node& call, int64_t version, std::span<const uint8_t> types) {
    seen.push_back(call.name + "@" + std::to_string(version));
    EXPECT_EQ(std::vector<uint8_t>(types.begin(), types.end()), (std::vector<uint8_t>{10, 7, 0, 0}));
    EXPECT_EQ(*call.attribute("k")->as_int(), 3);
    return true;
  };
  const ModelProto out = rewritten(inline_model_functions(m, &keep));
  EXPECT_EQ(seen, (std::vector<std::string>{"call@2"}));
  EXPECT_EQ(node_names(*out.graph), (std::vector<std::string>{"call"}));
}

TEST(InlineModelFunctions, EmptyKeepPredicateIsNone) {
  InlineKeepPredicate none;
  ModelProto m = calling({node("F", {"a"}, {"b"}, "", "local")}, {mul_add_function()});
  EXPECT_EQ(rewritten(inline_model_functions(m, &none)).graph->node.size(), 3u);
}

// ---- function imports govern the nodes inlined from them ----------

TEST(InlineVersions, InlinedNodesCarryTheirFunctionsVersion) {
  FunctionProto g = function_of("G", {"u"}, {"v"}, {node("Exp", {"u"}, {"v"}, "exp")}, {opset("", 11)});
  NodeProto inner = node("Relu", {"x"}, {"z"}, "inner_relu");
  NodeProto iff = node("If", {"c"}, {"y1"}, "if");
  iff.attribute.push_back(attr_graph("then_branch", graph_of({inner}, {}, {untyped("z")})));
  FunctionProto f = function_of("F", {"c", "x"}, {"y1", "y2", "x2"},
                                {iff, node("G", {"x"}, {"y2"}, "call_g", "local"),
                                 node("Custom", {"x"}, {"w"}, "custom", "com.other")},
                                {opset("ai.onnx", 18), opset("local", 1)});
  f.output[2] = "x";  // passes x through: an Identity alias
  ModelProto m = calling({node("Sigmoid", {"a"}, {"s"}, "own"), node("F", {"a", "s"}, {"b", "d", "e"}, "", "local")},
                         {f, g}, {opset("", 13), opset("local", 1), opset("com.other", 1)});
  auto r = inline_model_functions(m, nullptr);
  const ModelProto out = rewritten(r);
  EXPECT_EQ(node_names(*out.graph),
            (std::vector<std::string>{"own", "__fn0_if", "__fn1_exp", "__fn0_custom", "__fn0_alias0"}));
  const InlinedVersions& v = r->versions;
  EXPECT_EQ(v.node_version(0), std::nullopt);                // the model's own node
  EXPECT_EQ(v.node_version(1), std::optional<int64_t>(18));  // from F
  EXPECT_EQ(v.node_version(2), std::optional<int64_t>(11));  // from G, called inside F
  EXPECT_EQ(v.node_version(3), std::nullopt);                // F does not import com.other
  EXPECT_EQ(v.node_version(4), std::optional<int64_t>(18));  // F's alias Identity
  const InlinedVersions* branch = v.subgraph({1, 0, -1});
  ASSERT_NE(branch, nullptr);
  EXPECT_EQ(branch->node_version(0), std::optional<int64_t>(18));
  // The model keeps its own import of the default domain.
  EXPECT_EQ(out.opset_import[0].domain, "");
  EXPECT_EQ(out.opset_import[0].version, 13);
}

TEST(InlineVersions, GraphBuildingCopiesThemIntoTheNodes) {
  NodeProto inner = node("Relu", {"x"}, {"z"}, "inner_relu");
  NodeProto iff = node("If", {"c"}, {"y"}, "if");
  iff.attribute.push_back(attr_graph("then_branch", graph_of({inner}, {}, {untyped("z")})));
  FunctionProto f = function_of("F", {"c", "x"}, {"y"}, {iff}, {opset("", 18)});
  NodeProto outer_if = node("If", {"a"}, {"b"}, "outer");
  outer_if.attribute.push_back(
      attr_graph("else_branch", graph_of({node("F", {"a", "a"}, {"k"}, "", "local"), node("Neg", {"k"}, {"n"}, "neg")},
                                         {}, {untyped("n")})));
  ModelProto m = calling({node("Sigmoid", {"a"}, {"s"}, "own"), outer_if}, {f});
  m.opset_import = {opset("ai.onnx", 13), opset("local", 1)};
  auto built = build_graph_from_model(m);
  ASSERT_TRUE(built.is_ok()) << built.error().display();
  const ir::Graph& graph = built->graph;
  EXPECT_EQ(graph.opset_imports.at(""), 13u);
  EXPECT_FALSE(graph.node(ir::NodeId(0)).version.has_value());
  EXPECT_EQ(graph.effective_opset(graph.node(ir::NodeId(0))), std::optional<uint64_t>(13));

  const ir::Graph& else_branch = graph.subgraphs.at({ir::NodeId(1), "else_branch"});
  const ir::Node& inlined_if = else_branch.node(ir::NodeId(0));
  EXPECT_EQ(inlined_if.name, "__fn0_if");
  EXPECT_EQ(inlined_if.version, std::optional<int64_t>(18));
  EXPECT_FALSE(else_branch.node(ir::NodeId(1)).version.has_value());  // the model's Neg
  // The branch nested in the inlined If: its node came from F too, both in
  // the attribute's graph and in the subgraph copy.
  const ir::Graph* nested = inlined_if.attribute("then_branch")->as_graph();
  EXPECT_EQ(nested->node(ir::NodeId(0)).version, std::optional<int64_t>(18));
  EXPECT_EQ(else_branch.subgraphs.at({ir::NodeId(0), "then_branch"}).node(ir::NodeId(0)).version,
            std::optional<int64_t>(18));
}

TEST(InlineVersions, KeptCallInsideABodyCarriesTheEnclosingVersion) {
  FunctionProto g = function_of("G", {"u"}, {"v"}, {node("Exp", {"u"}, {"v"})}, {opset("", 11)});
  FunctionProto f = function_of("F", {"x"}, {"y"}, {node("G", {"x"}, {"y"}, "call_g", "local")},
                                {opset("", 18), opset("local", 4)});
  std::vector<int64_t> versions;
  InlineKeepPredicate keep = [&](const ir::Node& call, int64_t version, std::span<const uint8_t>) {
    versions.push_back(version);
    return call.op_type == "G";
  };
  auto r = inline_model_functions(calling({node("F", {"a"}, {"b"}, "", "local")}, {f, g}), &keep);
  const ModelProto out = rewritten(r);
  EXPECT_EQ(versions, (std::vector<int64_t>{1, 4}));  // model imports local at 1; F at 4
  EXPECT_EQ(node_names(*out.graph), (std::vector<std::string>{"__fn0_call_g"}));
  EXPECT_EQ(r->versions.node_version(0), std::optional<int64_t>(4));
}

}  // namespace
}  // namespace dovra::loader
