// The plan the build derives from a placed graph: one step per node in
// topological order, input and output facts per slot, and the last-use and
// release facts that decide when the run may free a value.
#include "dovra-session/executor/plan/plan_derivation.hpp"

#include <gtest/gtest.h>

#include "dovra-session/counting_provider.hpp"
#include "dovra-session/executor/build/build_executor.hpp"
#include "dovra-session/executor/plan/node_facts.hpp"

namespace dovra::session {
namespace {

using ir::DataType;
using ir::ValueId;
using Inputs = std::vector<std::optional<ValueId>>;

ValueId named(ir::Graph& g, const char* name, DataType t = DataType::Float32, std::vector<ir::Dim> shape = {}) {
  ValueId v = g.add_value(t, std::move(shape));
  g.value_mut(v).name = name;
  return v;
}

ir::NodeId node(ir::Graph& g, const char* op, Inputs in, std::vector<ValueId> out, const char* domain = "") {
  ir::Node n;
  n.op_type = op;
  n.domain = domain;
  n.inputs = std::move(in);
  n.outputs = std::move(out);
  return g.add_node(std::move(n));
}

void set_weight(ir::Graph& g, ValueId v) {
  ir::TensorData data;
  data.dtype = DataType::Float32;
  data.dims = {1};
  data.data = support::Bytes(std::vector<uint8_t>(4));
  g.set_initializer(v, ir::InitializerData{std::move(data)});
}

// A body that reads `outer` from the enclosing graph, either through one of
// its nodes or by handing it straight out as its output.
ir::Graph body_reading(const char* outer, bool as_output) {
  ir::Graph body;
  ValueId v = named(body, outer);
  if (as_output) {
    body.add_output(v);
  } else {
    ValueId r = named(body, "body_out");
    node(body, "Identity", {v}, {r});
    body.add_output(r);
  }
  return body;
}

struct Derived {
  Executor ex;
  PlanDerivationCounts counts;
  ValueId x, w, a, b, c, d, e, f;
};

//   A = Add(X, W)                 step 0
//   B = Mul(A, _, A, _, _)        step 1: trailing absents dropped
//   [EPContext(B)]                no step
//   C = Relu(B)                   step 2; C is a graph output
//   D = Loop(C) body reads B      step 3
//   E = If(D) then_branch hands A out, else_branch reads D
//   F = Neg(E, E)                 step 5
Derived derive() {
  Derived r;
  ir::Graph& g = r.ex.plan.graph;
  g.opset_imports[""] = 17;
  ir::Dim batch = ir::Dim::symbolic(g.new_symbol("batch"));
  r.x = named(g, "X", DataType::Float32, {batch});
  g.add_input(r.x);
  r.w = named(g, "W");
  set_weight(g, r.w);
  r.a = named(g, "A", DataType::Float16);
  r.b = named(g, "B", DataType::Int64);
  r.c = named(g, "C");
  r.d = named(g, "D");
  r.e = named(g, "E");
  r.f = named(g, "F", DataType::Bool);
  node(g, "Add", {r.x, r.w}, {r.a});
  node(g, "Mul", {r.a, std::nullopt, r.a, std::nullopt, std::nullopt}, {r.b});
  node(g, "EPContext", {r.b}, {named(g, "ctx")}, "com.microsoft");
  node(g, "Relu", {r.b}, {r.c});
  ir::NodeId loop = node(g, "Loop", {r.c}, {r.d});
  g.subgraphs.emplace(ir::SubgraphKey{loop, "body"}, body_reading("B", false));
  ir::NodeId if_node = node(g, "If", {r.d}, {r.e});
  g.subgraphs.emplace(ir::SubgraphKey{if_node, "then_branch"}, body_reading("A", true));
  g.subgraphs.emplace(ir::SubgraphKey{if_node, "else_branch"}, body_reading("D", false));
  node(g, "Neg", {r.e, r.e}, {r.f});
  g.add_output(r.c);
  g.add_output(r.f);
  r.ex.identity.provider = std::make_shared<testing::CountingProvider>();
  r.ex.plan.declared_types[r.w] = DataType::Float32;  // as the initializer phase leaves it
  r.ex.plan.declared_shapes[r.w] = {ir::Dim::fixed(1)};
  auto order = g.topological_order();
  EXPECT_TRUE(order);
  r.counts = derive_execution_plan(r.ex.plan, *r.ex.identity.provider, *order);
  return r;
}

TEST(PlanDerivation, StepsFollowTheOrderAndSkipEpContext) {
  Derived r = derive();
  const auto& plan = r.ex.plan.steps;
  ASSERT_EQ(plan.size(), 6u);
  EXPECT_EQ(r.counts.topological_nodes, 7u);
  EXPECT_EQ(r.counts.plan_len, 6u);
  EXPECT_EQ(r.counts.skipped_epcontext_nodes, 1u);
  EXPECT_EQ(r.counts.inputs, 1u);
  EXPECT_EQ(r.counts.outputs, 2u);
  EXPECT_TRUE(r.counts.has_symbols);
  EXPECT_EQ(r.ex.plan.frames.size(), plan.size());

  // Trailing absent inputs go; one in the middle stays as an empty entry.
  EXPECT_EQ(plan[1].inputs, (Inputs{r.a, std::nullopt, r.a}));
  EXPECT_EQ(plan[1].input_types, (std::vector<DataType>{DataType::Float16, DataType::Undefined, DataType::Float16}));
  EXPECT_EQ(plan[1].output_types, std::vector<DataType>{DataType::Int64});
  EXPECT_EQ(plan[5].output_types, std::vector<DataType>{DataType::Bool});
  for (const PlanStep& s : plan) EXPECT_TRUE(s.weight_handle_inputs.empty());

  // Every graph input, initializer and node output is declared.
  for (ValueId v : {r.x, r.w, r.a, r.b, r.c, r.d, r.e, r.f}) {
    EXPECT_TRUE(r.ex.plan.declared_shapes.contains(v)) << v.value;
    EXPECT_TRUE(r.ex.plan.declared_types.contains(v)) << v.value;
  }
  EXPECT_EQ(r.ex.plan.planned_values.size(), r.ex.plan.declared_shapes.size());
  EXPECT_EQ(r.ex.plan.control_flow_outputs, (ValueSet{r.d, r.e}));
  EXPECT_TRUE(r.ex.plan.sequence_values.empty());
}

TEST(PlanDerivation, LastUseAndReleaseFacts) {
  Derived r = derive();
  const auto& plan = r.ex.plan.steps;
  struct Row {
    size_t step;
    std::vector<bool> last_use;
    std::vector<ValueId> release;
  };
  const Row rows[] = {
      // X is a graph input and W a weight: flagged, never released.
      {0, {true, true}, {}},
      // A is handed out by the If's then_branch, so its last reader is the
      // If step, which lists no A input: A is in no release list.
      {1, {false, false, false}, {}},
      // B is still read by the Loop body at step 3.
      {2, {false}, {}},
      // C is a graph output.
      {3, {false}, {}},
      // D: read by the If itself and by its else_branch.
      {4, {true}, {r.d}},
      // E read twice by one step: released once, flags at both slots.
      {5, {true, true}, {r.e}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(plan[row.step].last_use, row.last_use) << "step " << row.step;
    EXPECT_EQ(plan[row.step].release_after_step, row.release) << "step " << row.step;
  }
  memory::SubgraphReads reads = subgraph_reads(r.ex.plan.graph);
  EXPECT_EQ(reads.at(plan[3].node), std::vector<ValueId>{r.b});
  EXPECT_EQ(reads.at(plan[4].node).size(), 2u);
}

TEST(PlanDerivation, OnlyEpContextNodesGiveAnEmptyPlan) {
  Executor ex;
  ex.identity.provider = std::make_shared<testing::CountingProvider>();
  ValueId in = named(ex.plan.graph, "in");
  ex.plan.graph.add_input(in);
  node(ex.plan.graph, "EPContext", {in}, {named(ex.plan.graph, "o1")}, "com.microsoft");
  node(ex.plan.graph, "EPContext", {in}, {named(ex.plan.graph, "o2")}, "com.microsoft");
  auto order = ex.plan.graph.topological_order();
  ASSERT_TRUE(order);
  PlanDerivationCounts counts = derive_execution_plan(ex.plan, *ex.identity.provider, *order);
  EXPECT_TRUE(ex.plan.steps.empty());
  EXPECT_EQ(counts.skipped_epcontext_nodes, 2u);
  EXPECT_FALSE(counts.has_symbols);
}

// Values the model gives no shape: an inferred scalar keeps its empty shape
// as a real one, and only what inference could not resolve is left to each
// run.
TEST(PlanDerivation, OnlyUnresolvedValuesAreUndeclared) {
  ir::Graph g;
  g.opset_imports[""] = 13;
  ValueId x = named(g, "x", DataType::Float32, {ir::Dim::fixed(3)});
  g.add_input(x);
  ValueId scalar = named(g, "scalar");
  ValueId unknown = named(g, "unknown");
  ValueId declared_scalar = named(g, "declared_scalar");
  for (ValueId v : {scalar, unknown}) {
    g.mark_shape_unknown(v);
    g.mark_dtype_unknown(v);
  }
  ir::NodeId reduce = node(g, "ReduceMax", {x}, {scalar});
  g.node_mut(reduce).attributes["keepdims"] = ir::AttributeValue{int64_t{0}};
  node(g, "Mystery", {scalar}, {unknown}, "x.custom");
  node(g, "Identity", {x}, {declared_scalar});
  g.add_output(unknown);
  g.add_output(declared_scalar);
  auto order = g.topological_order();
  ASSERT_TRUE(order);

  // Without inference's answer every candidate is resolved per run.
  Executor conservative;
  conservative.identity.provider = std::make_shared<testing::CountingProvider>();
  conservative.plan.graph = g;
  derive_execution_plan(conservative.plan, *conservative.identity.provider, *order);
  EXPECT_EQ(conservative.plan.undeclared_shapes, (ValueSet{scalar, unknown}));

  Executor informed;
  informed.identity.provider = conservative.identity.provider;
  informed.plan.graph = g;
  const std::vector<ValueId> unresolved{unknown};
  derive_execution_plan(informed.plan, *informed.identity.provider, *order, {}, &unresolved);
  EXPECT_EQ(informed.plan.undeclared_shapes, ValueSet{unknown});
  EXPECT_TRUE(informed.plan.has_symbols);

  // The build asks inference itself: ReduceMax without keepdims gives a
  // scalar, the custom operator stays unknown.
  g.opset_imports["x.custom"] = 1;
  auto built = build_executor_instance({std::move(g), std::make_shared<loader::WeightStore>(),
                                        std::make_shared<testing::CountingProvider>()});
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built.value().plan.undeclared_shapes, ValueSet{unknown});
}

TEST(NodeFacts, PerInputFacts) {
  ir::Graph g;
  ValueId weight = named(g, "w");
  set_weight(g, weight);
  ValueId input = named(g, "in");
  g.add_input(input);
  ValueId act = named(g, "act", DataType::Float32, {ir::Dim::fixed(2)});
  g.value_mut(act).layout.alignment = 16;
  ValueId kept = named(g, "kept");
  Inputs inputs{act, std::nullopt, weight, input, kept, act};
  TypeTable types{{act, DataType::Int8}, {weight, DataType::Float32}, {input, DataType::Int32}, {kept, DataType::Bool}};
  LastUseTable last{{act, 3}, {weight, 3}, {input, 3}, {kept, 3}};
  KeepSet keep{kept};

  EXPECT_EQ(input_element_types(inputs, types),
            (std::vector<DataType>{DataType::Int8, DataType::Undefined, DataType::Float32, DataType::Int32,
                                   DataType::Bool, DataType::Int8}));
  EXPECT_EQ(release_after_use_flags(inputs, 3, last, keep),
            (std::vector<bool>{true, false, true, true, false, true}));
  EXPECT_EQ(release_after_use_flags(inputs, 2, last, keep), std::vector<bool>(6, false));
  // Weights, graph inputs and kept values stay; a repeated value is listed once.
  EXPECT_EQ(release_list(g, inputs, 3, last, keep), std::vector<ValueId>{act});

  StaticShapeTable shapes{{act, {2}}, {weight, {1}}, {input, {}}, {kept, {7, 1}}};
  EXPECT_EQ(static_input_shapes(inputs, shapes),
            (std::vector<std::vector<uint64_t>>{{2}, {}, {1}, {}, {7, 1}, {2}}));
  auto declared = input_declared_shapes(g, inputs);
  EXPECT_EQ(declared[0], std::vector<ir::Dim>{ir::Dim::fixed(2)});
  EXPECT_TRUE(declared[1].empty());
  auto layouts = input_layouts(g, inputs);
  EXPECT_EQ(layouts[0].alignment, 16u);
  EXPECT_EQ(layouts[1], ir::TensorLayout{});
  EXPECT_EQ(layouts[1].alignment, 64u);

  // A value the build's tables do not cover is a build fault, not an input error.
  TypeTable partial{{act, DataType::Int8}};
  EXPECT_THROW(input_element_types(inputs, partial), support::InternalFault);
  EXPECT_THROW(output_element_types(std::vector<ValueId>{kept}, partial), support::InternalFault);

  ValueId unnamed = g.add_value(DataType::Int64, {ir::Dim::fixed(3)});
  auto described = io_value_descriptions(g, std::vector<ValueId>{input, unnamed});
  EXPECT_EQ(described[0].name, "in");
  EXPECT_EQ(described[1].name, "");
  EXPECT_EQ(described[1].dtype, DataType::Int64);
  EXPECT_EQ(described[1].shape, std::vector<ir::Dim>{ir::Dim::fixed(3)});
}

}  // namespace
}  // namespace dovra::session
