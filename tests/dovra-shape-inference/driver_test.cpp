#include "dovra-shape-inference/driver.hpp"

#include <gtest/gtest.h>

#include "printers.hpp"

namespace dovra::shape_inference {
namespace {

using ir::DataType;
using ir::Dim;
using ir::Graph;
using ir::Node;
constexpr uint32_t kBase = kInferenceSymbolBase;

// Output 0 takes input 0's type.
Result<void, InferError> same_as_input(InferContext& ctx) {
  if (const TensorType* t = ctx.input_type(0)) ctx.set_output(0, *t);
  return support::ok;
}
// Output 0 is input 0 with its first extent doubled, plus known contents.
Result<void, InferError> doubled(InferContext& ctx) {
  const Shape* s = ctx.input_shape(0);
  if (!s || s->empty()) return support::ok;
  Shape out = *s;
  out[0] = DimExpr::constant(2) * out[0];
  ctx.set_output_values(0, ShapeData::vector(DataType::Int64, out));
  ctx.set_output(0, TensorType{ctx.input_type(0)->dtype, std::move(out)});
  return support::ok;
}
// Output 0 gets a fresh first extent.
Result<void, InferError> fresh(InferContext& ctx) {
  ctx.set_output(0, TensorType{DataType::Float32, Shape{ctx.fresh_symbol(), DimExpr::constant(8)}});
  return support::ok;
}
// A vector of 1025 known integers.
Result<void, InferError> huge_values(InferContext& ctx) {
  ctx.set_output(0, TensorType{DataType::Int64, Shape{DimExpr::constant(1025)}});
  ctx.set_output_values(0, ShapeData::vector(DataType::Int64, Shape(1025, DimExpr::constant(1))));
  return support::ok;
}
Result<void, InferError> failing(InferContext& ctx) {
  return support::err(InferError::Invalid{ctx.op(), "always fails"});
}

ShapeInferenceRegistry toy_registry() {
  ShapeInferenceRegistry r;
  r.register_handler("", "Same", 1, same_as_input);
  r.register_handler("", "Double", 1, doubled);
  r.register_handler("", "Fresh", 1, fresh);
  r.register_handler("", "Huge", 1, huge_values);
  r.register_handler("", "Fail", 1, failing);
  return r;
}

struct DriverFixture : ::testing::Test {
  Graph g;
  ShapeInferenceRegistry registry = toy_registry();
  OpsetImports opsets{{"", 17}};

  ir::ValueId undeclared() {
    ir::ValueId v = g.add_value(DataType::Undefined, {});
    g.mark_dtype_unknown(v);
    g.mark_shape_unknown(v);
    return v;
  }
  ir::NodeId node(std::string op, std::vector<std::optional<ir::ValueId>> in, std::vector<ir::ValueId> out) {
    Node n;
    n.op_type = std::move(op);
    n.inputs = std::move(in);
    n.outputs = std::move(out);
    return g.add_node(std::move(n));
  }
};

TEST_F(DriverFixture, ChainOfHandlersWritesTypesAndDerivedSymbols) {
  ir::ValueId x = g.add_value(DataType::Float32, {Dim::symbolic(SymbolId(0)), Dim::fixed(3)});
  g.add_input(x);
  ir::ValueId a = undeclared(), b = undeclared(), c = undeclared();
  node("Same", {x}, {a});
  node("Double", {a}, {b});
  node("NoHandler", {b}, {c});
  auto report = infer_graph_shapes(registry, g, opsets);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(g.value(a).shape, g.value(x).shape);
  EXPECT_EQ(g.value(a).dtype, DataType::Float32);
  // 2*N is not a graph dimension: it becomes one derived symbol.
  EXPECT_EQ(g.value(b).shape, (std::vector<Dim>{Dim::symbolic(SymbolId(kBase)), Dim::fixed(3)}));
  EXPECT_EQ(g.symbol_derivations, (std::vector<std::pair<SymbolId, SymbolId>>{{SymbolId(kBase), SymbolId(0)}}));
  EXPECT_TRUE(g.symbol_constraints.contains(SymbolId(kBase)));
  EXPECT_EQ(g.inference_symbol_floor, kBase);
  EXPECT_EQ(report->unresolved, std::vector<ir::ValueId>{c});
  EXPECT_EQ(report->fresh_symbols, 1u);
  EXPECT_EQ(report->live_values, 4u);
}

TEST_F(DriverFixture, SymbolFloorStaysAboveSymbolsTheGraphUses) {
  ir::ValueId x = g.add_value(DataType::Float32, {Dim::symbolic(SymbolId(kBase + 2))});
  g.add_input(x);
  ir::ValueId y = undeclared();
  node("Fresh", {x}, {y});
  ASSERT_TRUE(infer_graph_shapes(registry, g, opsets));
  EXPECT_EQ(g.inference_symbol_floor, kBase + 3);
  EXPECT_EQ(g.value(y).shape[0], Dim::symbolic(SymbolId(kBase + 3)));
}

TEST_F(DriverFixture, RunningOutOfSymbolsIsAnErrorNotAReusedId) {
  // The graph already uses the largest id: inference has none left.
  ir::ValueId x = g.add_value(DataType::Float32, {Dim::symbolic(SymbolId(0xFFFFFFFF))});
  g.add_input(x);
  node("Fresh", {x}, {undeclared()});
  auto report = infer_graph_shapes(registry, g, opsets);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().display(),
            "op `Fresh`: symbol ids are exhausted: no new symbolic dimension can be created for this graph");
}

TEST_F(DriverFixture, CycleAndHandlerErrorsLeaveTheGraphUnchanged) {
  ir::ValueId p = undeclared(), q = undeclared();
  node("Same", {q}, {p});
  node("Same", {p}, {q});
  auto cyc = infer_graph_shapes(registry, g, opsets);
  ASSERT_FALSE(cyc);
  EXPECT_EQ(cyc.error().display(), "graph has a cycle; cannot order nodes for shape inference");

  Graph h;
  ir::ValueId x = h.add_value(DataType::Float32, {Dim::fixed(2)});
  ir::ValueId y = h.add_value(DataType::Float32, {Dim::fixed(2)});
  h.add_input(x);
  Node n;
  n.op_type = "Fail";
  n.inputs = {x};
  n.outputs = {y};
  h.add_node(std::move(n));
  auto failed = infer_graph_shapes(registry, h, opsets);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "op `Fail`: always fails");
  EXPECT_FALSE(h.inference_symbol_floor);
}

TEST_F(DriverFixture, KnownValuesAboveTheCapAreDropped) {
  ir::ValueId big = undeclared(), out = undeclared();
  node("Huge", {}, {big});
  node("Double", {big}, {out});
  ir::ValueId x = g.add_value(DataType::Int64, {Dim::fixed(2)});
  g.add_input(x);
  ASSERT_TRUE(infer_graph_shapes(registry, g, opsets));
  EXPECT_EQ(g.value(out).shape, std::vector<Dim>{Dim::fixed(2050)});
}

TEST_F(DriverFixture, DeclaredOutputsFillInferredUnknowns) {
  ir::ValueId x = g.add_value(DataType::Float32, {Dim::fixed(1)});
  g.add_input(x);
  struct Case {
    std::vector<Dim> declared;
    std::vector<Dim> written;
  };
  const Case cases[] = {
      {{Dim::fixed(4), Dim::fixed(8)}, {Dim::fixed(4), Dim::fixed(8)}},
      {{Dim::symbolic(SymbolId(5)), Dim::fixed(8)}, {Dim::symbolic(SymbolId(kBase)), Dim::fixed(8)}},
      {{Dim::fixed(4), Dim::fixed(9)}, {Dim::fixed(4), Dim::fixed(8)}},
      {{Dim::fixed(4)}, {Dim::symbolic(SymbolId(kBase)), Dim::fixed(8)}},
  };
  for (const Case& k : cases) {
    Graph h;
    ir::ValueId in = h.add_value(DataType::Float32, {Dim::fixed(1)});
    ir::ValueId out = h.add_value(DataType::Float32, k.declared);
    h.add_input(in);
    h.add_output(out);
    Node n;
    n.op_type = "Fresh";
    n.inputs = {in};
    n.outputs = {out};
    h.add_node(std::move(n));
    ASSERT_TRUE(infer_graph_shapes(registry, h, opsets));
    EXPECT_EQ(h.value(out).shape, k.written);
  }
}

TEST_F(DriverFixture, StrictOutputsReportConflicts) {
  ir::ValueId in = g.add_value(DataType::Float32, {Dim::fixed(3)});
  ir::ValueId out = g.add_value(DataType::Float32, {Dim::fixed(5)});
  g.add_input(in);
  g.add_output(out);
  node("Double", {in}, {out});
  auto r = infer_graph_shapes(registry, g, opsets, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "value ValueId(1): inferred dim 6 conflicts with declared dim 5 at axis 0");
}

// Writing inferred types back does not turn them into declarations: the
// values stay marked undeclared, so a later run seeds nothing from the first
// run's results and infers them afresh (here: not at all, once the input
// they came from is no longer known).
TEST_F(DriverFixture, WriteBackKeepsUndeclaredMarksSoAReRunInfersAfresh) {
  ir::ValueId x = g.add_value(DataType::Float32, {Dim::fixed(4)});
  g.add_input(x);
  ir::ValueId a = undeclared(), b = undeclared();
  node("Same", {x}, {a});
  node("Double", {a}, {b});
  auto first = infer_graph_shapes(registry, g, opsets);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(g.value(a).shape, std::vector<Dim>{Dim::fixed(4)});
  EXPECT_EQ(g.value(b).shape, std::vector<Dim>{Dim::fixed(8)});
  for (ir::ValueId v : {a, b}) {
    EXPECT_EQ(g.value(v).dtype, DataType::Float32);
    EXPECT_FALSE(g.has_declared_dtype(v)) << v.index();
    EXPECT_FALSE(g.has_declared_shape(v)) << v.index();
  }
  // Had the write-back declared them, this run would seed a with [4] and
  // give b a stale [8].
  g.mark_dtype_unknown(x);
  g.mark_shape_unknown(x);
  auto again = infer_graph_shapes(registry, g, opsets);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->unresolved, (std::vector<ir::ValueId>{x, a, b}));
  EXPECT_TRUE(again->updated.empty());
}

TEST_F(DriverFixture, LoopBodyInputsAreSeededAndTheBodyInferred) {
  ir::ValueId trip = g.add_value(DataType::Int64, {});
  ir::ValueId v = g.add_value(DataType::Float32, {Dim::fixed(2), Dim::symbolic(SymbolId(0))});
  g.add_input(trip);
  g.add_input(v);
  ir::ValueId out = undeclared();
  Node loop;
  loop.op_type = "Loop";
  loop.inputs = {trip, std::nullopt, v};
  loop.outputs = {out};
  ir::NodeId id = g.add_node(std::move(loop));

  Graph body;
  ir::ValueId iter = body.add_value(DataType::Undefined, {}), cond = body.add_value(DataType::Undefined, {});
  ir::ValueId carried = body.add_value(DataType::Undefined, {});
  ir::ValueId next = body.add_value(DataType::Undefined, {});
  for (ir::ValueId b : {iter, cond, carried, next}) {
    body.mark_dtype_unknown(b);
    body.mark_shape_unknown(b);
  }
  for (ir::ValueId b : {iter, cond, carried}) body.add_input(b);
  Node same;
  same.op_type = "Same";
  same.inputs = {carried};
  same.outputs = {next};
  body.add_node(std::move(same));
  g.subgraphs.emplace(ir::SubgraphKey{id, "body"}, std::move(body));

  auto report = infer_graph_shapes(registry, g, opsets);
  ASSERT_TRUE(report);
  const Graph& seeded = g.subgraphs.at({id, "body"});
  EXPECT_EQ(seeded.value(iter).dtype, DataType::Int64);
  EXPECT_TRUE(seeded.value(iter).shape.empty());
  EXPECT_EQ(seeded.value(cond).dtype, DataType::Bool);
  EXPECT_TRUE(seeded.has_declared_shape(carried));
  EXPECT_EQ(seeded.value(next).shape, (std::vector<Dim>{Dim::fixed(2), Dim::symbolic(SymbolId(0))}));
  // Output typing from the body is not in place yet: the node stays unknown.
  EXPECT_EQ(report->unresolved, std::vector<ir::ValueId>{out});
}

}  // namespace
}  // namespace dovra::shape_inference
