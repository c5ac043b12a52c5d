// Nodes that own subgraphs: their bodies are seeded from the enclosing
// scope, inferred, and their outputs typed from what the bodies settled.
#include <gtest/gtest.h>

#include "graph_building.hpp"
#include "handler_harness.hpp"

#include "dovra-shape-inference/control_flow.hpp"
#include "dovra-shape-inference/driver.hpp"
#include "dovra-shape-inference/scope.hpp"

namespace dovra::shape_inference::testing {
namespace {

using ir::Dim;
const Dim kN = Dim::symbolic(SymbolId(1));
const Dim kM = Dim::symbolic(SymbolId(2));
Dim fixed(uint64_t n) { return Dim::fixed(n); }
Dim sym(uint32_t s) { return Dim::symbolic(SymbolId(s)); }

struct GraphRun {
  GraphBuilder outer;
  std::optional<ShapeInferenceReport> report;
  std::optional<InferError> error;

  explicit GraphRun(GraphBuilder b, uint64_t opset = 21) : outer(std::move(b)) {
    auto r = infer_graph_shapes(default_registry(), outer.g, OpsetImports{{"", opset}});
    if (r) report = std::move(*r);
    else error = std::move(r).error();
  }
  const ir::Value& value(const std::string& name) { return outer.g.value(outer.id(name)); }
  std::vector<Dim> shape(const std::string& name) { return value(name).shape; }
  bool resolved(const std::string& name) {
    const auto& u = report->unresolved;
    return std::find(u.begin(), u.end(), outer.id(name)) == u.end();
  }
  std::optional<InferredType> container(const std::string& name) {
    auto it = report->container_types.find(outer.id(name));
    return it == report->container_types.end() ? std::nullopt : std::optional(it->second);
  }
};

// A branch that returns `source` (an enclosing value) through Identity.
GraphBuilder passing(const std::string& source, const std::string& out = "r") {
  GraphBuilder b;
  b.node("Identity", {source}, {out});
  b.output(out);
  return b;
}

GraphBuilder if_node(GraphBuilder then_b, GraphBuilder else_b, size_t outputs = 1) {
  GraphBuilder g;
  g.input("c", DataType::Bool, {});
  g.input("m", F32, {kM, fixed(3)});
  g.input("x", F32, {kN, fixed(3)});
  g.input("y", F32, {fixed(4), fixed(3)});
  g.input("z", F32, {fixed(5), fixed(3)});
  g.input("w", F32, {fixed(4)});
  g.input("i", I64, {fixed(4)});
  std::vector<std::string> outs;
  for (size_t k = 0; k < outputs; ++k) outs.push_back("out" + std::to_string(k));
  ir::NodeId n = g.node("If", {"c"}, outs);
  g.body(n, "then_branch", std::move(then_b));
  g.body(n, "else_branch", std::move(else_b));
  return g;
}

TEST(ControlFlowTest, IfMergesBranchShapesInEnclosingSymbols) {
  {
    GraphRun r(if_node(passing("x"), passing("x")));
    ASSERT_TRUE(r.report) << r.error->display();
    EXPECT_EQ(r.shape("out0"), (std::vector<Dim>{kN, fixed(3)}));
    EXPECT_EQ(r.value("out0").dtype, F32);
  }
  {
    GraphRun r(if_node(passing("y"), passing("z")));
    ASSERT_TRUE(r.report);
    const std::vector<Dim> s = r.shape("out0");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_TRUE(s[0].is_symbolic());
    EXPECT_NE(s[0], kN);
    EXPECT_EQ(s[1], fixed(3));
  }
  {
    // Different ranks: only the element type is known.
    GraphRun r(if_node(passing("y"), passing("w")));
    ASSERT_TRUE(r.report);
    EXPECT_EQ(r.value("out0").dtype, F32);
    EXPECT_TRUE(r.outer.g.has_declared_dtype(r.outer.id("out0")));
    EXPECT_FALSE(r.outer.g.has_declared_shape(r.outer.id("out0")));
    EXPECT_FALSE(r.resolved("out0"));
  }
}

TEST(ControlFlowTest, IfWritesOnlyOutputsBothBranchesHave) {
  GraphBuilder t = passing("x", "a"), e = passing("x", "a");
  t.node("Identity", {"y"}, {"b"});
  t.output("b");
  e.node("Identity", {"y"}, {"b"});
  e.output("b");
  GraphRun r(if_node(std::move(t), std::move(e), 3));
  ASSERT_TRUE(r.report);
  EXPECT_EQ(r.shape("out0"), (std::vector<Dim>{kN, fixed(3)}));
  EXPECT_EQ(r.shape("out1"), (std::vector<Dim>{fixed(4), fixed(3)}));
  EXPECT_FALSE(r.resolved("out2"));
}

GraphBuilder sequence_branch(const std::string& source) {
  GraphBuilder b;
  b.node("SequenceConstruct", {source}, {"s"});
  b.output("s");
  return b;
}

TEST(ControlFlowTest, IfRefusesBranchesThatDisagree) {
  struct Case {
    GraphBuilder then_b, else_b;
    const char* text;
  };
  Case cases[] = {
      {sequence_branch("x"), passing("x"),
       "op `If`: one branch produces a container output while the other produces a tensor"},
      {passing("y"), passing("i"), "op `If`: branch output element types differ: Float32 != Int64"},
      {sequence_branch("y"), sequence_branch("i"),
       "op `If`: sequence elements must share a dtype, found Float32 and Int64"},
  };
  for (Case& k : cases) {
    GraphRun r(if_node(std::move(k.then_b), std::move(k.else_b)));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->display(), k.text);
  }
}

TEST(ControlFlowTest, IfContainerOutputsCompareInEnclosingSymbols) {
  // Each branch inherits the enclosing values under symbols of its own run.
  // The then-branch's first inherited symbol stands for m's M; the
  // else-branch shadows m, so its first one stands for x's N. The two
  // elements carry the same id but different extents.
  GraphBuilder e;
  e.node("Identity", {"x"}, {"m"});
  e.node("SequenceConstruct", {"m"}, {"s"});
  e.output("s");
  GraphRun r(if_node(sequence_branch("m"), std::move(e)));
  ASSERT_TRUE(r.report) << r.error->display();
  auto out = r.container("out0");
  ASSERT_TRUE(out && out->as_sequence());
  const TensorType* el = out->as_sequence()->element->as_tensor();
  ASSERT_TRUE(el && el->shape && el->shape->size() == 2);
  EXPECT_NE((*el->shape)[0], M);
  EXPECT_NE((*el->shape)[0], N);
  EXPECT_EQ((*el->shape)[1], c(3));

  // Both branches holding m: the element keeps M.
  GraphRun same(if_node(sequence_branch("m"), sequence_branch("m")));
  ASSERT_TRUE(same.report);
  EXPECT_EQ(same.container("out0"), sequence_of(TensorType{F32, Shape{M, c(3)}}));
}

// Loop over (trip, cond, v): the body passes v on and emits Relu(v) per
// iteration.
GraphBuilder loop_graph(bool known_trip) {
  GraphBuilder g;
  if (known_trip) {
    g.declared("trip", I64, {});
    ir::TensorData t;
    t.dtype = I64;
    int64_t five = 5;
    t.data = support::Bytes::copy_of(std::string(reinterpret_cast<const char*>(&five), 8));
    g.g.set_initializer(g.id("trip"), ir::InitializerData{std::move(t)});
  } else {
    g.input("trip", I64, {});
  }
  g.input("v", F32, {kN, fixed(3)});
  ir::NodeId n = g.node("Loop", {"trip", "", "v"}, {"final", "stacked"});
  GraphBuilder b;
  b.open_input("iter");
  b.open_input("cond");
  b.open_input("x");
  b.node("Identity", {"cond"}, {"cond_out"});
  b.node("Identity", {"x"}, {"x_next"});
  b.node("Relu", {"x"}, {"y"});
  for (const char* o : {"cond_out", "x_next", "y"}) b.output(o);
  g.body(n, "body", std::move(b));
  return g;
}

TEST(ControlFlowTest, LoopCarriesStateAndStacksScanOutputs) {
  for (bool known_trip : {false, true}) {
    GraphRun r(loop_graph(known_trip));
    ASSERT_TRUE(r.report) << r.error->display();
    EXPECT_EQ(r.shape("final"), (std::vector<Dim>{kN, fixed(3)}));
    const std::vector<Dim> s = r.shape("stacked");
    ASSERT_EQ(s.size(), 3u);
    // The iteration count stays a fresh symbol: the condition may stop early.
    EXPECT_EQ(s[0], sym(kInferenceSymbolBase));
    EXPECT_EQ(s[1], kN);
    EXPECT_EQ(s[2], fixed(3));
  }
}

TEST(ControlFlowTest, LoopCarriesSequences) {
  GraphBuilder g;
  g.input("t", F32, {fixed(2)});
  g.node("SequenceEmpty", {}, {"empty"}, {{"dtype", int_attr(1)}});
  ir::NodeId n = g.node("Loop", {"", "", "empty"}, {"final"});
  GraphBuilder b;
  b.open_input("iter");
  b.open_input("cond");
  b.open_input("acc");
  b.node("Identity", {"cond"}, {"cond_out"});
  b.node("SequenceInsert", {"acc", "t"}, {"acc_next"});
  b.output("cond_out");
  b.output("acc_next");
  g.body(n, "body", std::move(b));
  GraphRun r(std::move(g));
  ASSERT_TRUE(r.report) << r.error->display();
  EXPECT_EQ(r.container("final"), sequence_of(TensorType{F32, std::nullopt}));
}

TEST(ControlFlowTest, NestedBodiesSeeTheirEnclosingValues) {
  // An If inside a Loop body returns the body's carried value, which it
  // reaches by name: N travels Loop input -> body input -> branch scope and
  // back out through each level's symbol map.
  GraphBuilder g;
  g.input("v", F32, {kN, fixed(3)});
  ir::NodeId loop = g.node("Loop", {"", "", "v"}, {"final"});
  GraphBuilder b;
  b.open_input("iter");
  b.open_input("cond");
  b.open_input("x");
  b.node("Identity", {"cond"}, {"cond_out"});
  ir::NodeId inner = b.node("If", {"cond"}, {"picked"});
  b.body(inner, "then_branch", passing("x"));
  b.body(inner, "else_branch", passing("x"));
  b.output("cond_out");
  b.output("picked");
  g.body(loop, "body", std::move(b));
  GraphRun r(std::move(g));
  ASSERT_TRUE(r.report) << r.error->display();
  EXPECT_EQ(r.shape("final"), (std::vector<Dim>{kN, fixed(3)}));
}

GraphBuilder scan_graph(Attrs attrs, uint64_t body_inputs = 2) {
  GraphBuilder g;
  g.input("state", F32, {fixed(2)});
  g.input("xs", F32, {fixed(7), fixed(4)});
  ir::NodeId n = g.node("Scan", {"state", "xs"}, {"final", "ys"}, std::move(attrs));
  GraphBuilder b;
  b.open_input("s");
  b.open_input("x");
  for (uint64_t k = 2; k < body_inputs; ++k) b.open_input("extra" + std::to_string(k));
  b.node("Identity", {"s"}, {"s_next"});
  b.node("Relu", {"x"}, {"y"});
  b.output("s_next");
  b.output("y");
  g.body(n, "body", std::move(b));
  return g;
}

TEST(ControlFlowTest, ScanSeedsSlicesAndStacksOutputs) {
  struct Case {
    Attrs attrs;
    std::vector<Dim> ys;
  };
  const Case cases[] = {
      {{{"num_scan_inputs", int_attr(1)}}, {fixed(7), fixed(4)}},
      {{{"num_scan_inputs", int_attr(1)}, {"scan_output_axes", ints_attr({1})}}, {fixed(4), fixed(7)}},
      {{{"num_scan_inputs", int_attr(1)}, {"scan_output_axes", ints_attr({-1})}}, {fixed(4), fixed(7)}},
      {{{"num_scan_inputs", int_attr(1)}, {"scan_output_axes", ints_attr({5})}}, {fixed(7), fixed(4)}},
      {{{"num_scan_inputs", int_attr(1)}, {"scan_input_axes", ints_attr({1})}}, {fixed(4), fixed(7)}},
  };
  for (const Case& k : cases) {
    GraphRun r(scan_graph(k.attrs));
    ASSERT_TRUE(r.report) << r.error->display();
    const ir::Graph& body = r.outer.g.subgraphs.begin()->second;
    EXPECT_EQ(body.value(body.inputs[0]).shape, std::vector<Dim>{fixed(2)});
    EXPECT_EQ(r.shape("final"), std::vector<Dim>{fixed(2)});
    EXPECT_EQ(r.shape("ys"), k.ys);
  }
}

TEST(ControlFlowTest, ScanLeftAloneWhenItsRuleDoesNotApply) {
  {
    // More scan inputs than the body has: nothing seeded, nothing written.
    GraphRun r(scan_graph({{"num_scan_inputs", int_attr(3)}}));
    ASSERT_TRUE(r.report);
    const ir::Graph& body = r.outer.g.subgraphs.begin()->second;
    EXPECT_FALSE(body.has_declared_shape(body.inputs[0]));
    EXPECT_FALSE(r.resolved("final"));
    EXPECT_FALSE(r.resolved("ys"));
  }
  {
    // Scan-8 has another signature (a sequence_lens input); not typed here.
    GraphRun r(scan_graph({{"num_scan_inputs", int_attr(1)}}), 8);
    ASSERT_TRUE(r.report);
    EXPECT_FALSE(r.resolved("final"));
  }
}

TEST(ControlFlowTest, SequenceMapMapsElements) {
  GraphBuilder g;
  g.input("a", F32, {kN, fixed(3)});
  g.input("b", F32, {kN, fixed(3)});
  g.node("SequenceConstruct", {"a", "b"}, {"seq"});
  ir::NodeId n = g.node("SequenceMap", {"seq"}, {"mapped", "split"});
  GraphBuilder body;
  body.open_input("e");
  body.node("Relu", {"e"}, {"r"});
  body.node("SplitToSequence", {"e"}, {"parts"}, {{"keepdims", int_attr(0)}});
  body.output("r");
  body.output("parts");
  g.body(n, "body", std::move(body));
  GraphRun r(std::move(g));
  ASSERT_TRUE(r.report) << r.error->display();
  EXPECT_EQ(r.container("mapped"), sequence_of(TensorType{F32, Shape{N, c(3)}}));
  EXPECT_EQ(r.container("split"), InferredType::sequence(sequence_of(TensorType{F32, Shape{c(3)}})));
}

TEST(ControlFlowTest, OnlyTheDefaultDomainIsHandled) {
  GraphBuilder g;
  g.input("c", DataType::Bool, {});
  g.input("x", F32, {fixed(2)});
  ir::NodeId n = g.node("If", {"c"}, {"out"}, {}, "com.example");
  g.body(n, "then_branch", passing("x"));
  g.body(n, "else_branch", passing("x"));
  GraphRun r(std::move(g));
  ASSERT_TRUE(r.report);
  EXPECT_FALSE(r.resolved("out"));
}

TEST(ControlFlowTest, OutputTypeEntryRefusesUnstorableStaticShapes) {
  auto is_typed = [](const OutputTypeEntry& e) { return std::holds_alternative<OutputTypeEntry::Typed>(e.v); };
  EXPECT_TRUE(is_typed(output_type_entry(F32, {c(2), N})));
  EXPECT_TRUE(is_typed(output_type_entry(F32, {c(INT64_MAX), N})));
  EXPECT_FALSE(is_typed(output_type_entry(F32, {c(INT64_MAX), c(2)})));
  EXPECT_FALSE(is_typed(output_type_entry(F32, {c(-1), c(2)})));
  EXPECT_TRUE(is_typed(output_type_entry(DataType::Uint8, {c(INT64_MAX)})));
}

TEST(ControlFlowTest, MapDimToOuter) {
  InferenceState state(100);
  const SymbolMap symbols{{SymbolId(7), SymbolId(1)}};
  EXPECT_EQ(map_dim_to_outer(c(0), symbols, state), c(0));
  EXPECT_EQ(map_dim_to_outer(s(7), symbols, state), N);
  EXPECT_EQ(map_dim_to_outer(s(8), symbols, state), s(100));
  EXPECT_EQ(map_dim_to_outer(c(2) * s(7), symbols, state), s(101));
  EXPECT_EQ(map_dim_to_outer(DimExpr::overflowed(), symbols, state), s(102));
}

// ---- scope seeding ----------------------------------------------------------

TEST(ScopeTest, TopGraphInheritsNothing) {
  GraphBuilder g;
  g.input("x", F32, {kN});
  InferenceState state(kInferenceSymbolBase);
  InheritedScope in = inherit_scope(g.g, ScopeMap{}, state);
  EXPECT_TRUE(in.scope.empty());
  EXPECT_TRUE(in.symbols.empty());
  EXPECT_TRUE(state.symbols().empty());
}

TEST(ScopeTest, InheritedEntriesTakeRunSymbolsInNameOrder) {
  GraphBuilder sub;
  sub.node("Identity", {"x"}, {"own"});  // "own" is produced here
  sub.input("in", F32, {});
  const SymbolId sx(5), tx(6);
  ScopeMap enclosing{
      {"y", typed(F32, {s(6), s(5)})},
      {"xy", unknown()},
      {"x", typed(F32, {s(5)})},
      {"own", typed(F32, {c(1)})},
      {"in", typed(F32, {c(1)})},
      {"compound", typed(F32, {c(2) * s(5), s(5) + c(1), c(7)})},
  };
  InferenceState state(100);
  InheritedScope in = inherit_scope(sub.g, enclosing, state);
  EXPECT_EQ(in.scope.size(), 4u);
  EXPECT_FALSE(in.scope.contains("own"));
  EXPECT_FALSE(in.scope.contains("in"));
  // "compound" < "x" < "xy" < "y": compound extents are fresh each time and
  // unrecorded; s gets its run symbol where it first stands alone.
  EXPECT_EQ(in.scope.at("compound").tensor, tt(F32, {s(100), s(101), c(7)}));
  EXPECT_EQ(in.scope.at("x").tensor, tt(F32, {s(102)}));
  EXPECT_FALSE(in.scope.at("xy").tensor || in.scope.at("xy").value || in.scope.at("xy").container);
  EXPECT_EQ(in.scope.at("y").tensor, tt(F32, {s(103), s(102)}));
  EXPECT_EQ(in.symbols, (SymbolMap{{SymbolId(102), sx}, {SymbolId(103), tx}}));
}

TEST(ScopeTest, FreeValuesTakeWhatTheScopeHolds) {
  GraphBuilder sub;
  sub.open("free");
  sub.open("missing");
  sub.input("arg", F32, {fixed(1)});
  ScopeMap scope{
      {"free", with_values(typed(I64, {c(2)}), ShapeData::vector(I64, {c(3), N}))},
      {"arg", typed(I64, {c(9)})},
  };
  TypeMap types;
  KnownValueMap values;
  ContainerMap containers;
  seed_from_graph(sub.g, types, values);
  seed_free_values(sub.g, scope, types, values, containers);
  EXPECT_EQ(types.at(sub.id("free")), tt(I64, {c(2)}));
  EXPECT_EQ(values.at(sub.id("free")), ShapeData::vector(I64, {c(3), N}));
  EXPECT_EQ(types.at(sub.id("arg")), tt(F32, {c(1)}));  // its own declaration
  EXPECT_FALSE(types.contains(sub.id("missing")));
}

}  // namespace
}  // namespace dovra::shape_inference::testing
