// Mul(x, Sigmoid(x)) -> Swish and Add(MatMulNBits, b) -> MatMulNBits bias, in
// exporter form and in the near misses that must stay as they are.
#include "graph_passes/pass_fixtures.hpp"

namespace dovra::ep_cpu::graph_passes::testing {
namespace {

// x -> Sigmoid -> Mul(x, s) -> y (graph output), varied per case.
struct SiluGraph {
  Graph g;
  ValueId x;
  NodeId sigmoid, mul;
};

SiluGraph silu_graph(bool sigmoid_first, const std::string& domain = "") {
  SiluGraph s;
  s.x = input(s.g, DataType::Float32, dims({2, 3}), "x");
  s.sigmoid = node(s.g, "sig", {"Sigmoid", {s.x}, {}, 1, domain}, DataType::Float32, dims({2, 3}));
  const ValueId sv = out(s.g, s.sigmoid);
  s.mul = node(s.g, "mul", {"Mul", {sigmoid_first ? sv : s.x, sigmoid_first ? s.x : sv}, {{"junk", int_attr(1)}}},
               DataType::Float32, dims({2, 3}));
  s.g.add_output(out(s.g, s.mul));
  s.g.opset_imports[""] = 13;
  return s;
}

TEST(CpuSiluFusion, BothOperandOrdersBecomeOneSwishWithTheMulsNameAndOutput) {
  for (bool sigmoid_first : {false, true}) {
    SiluGraph s = silu_graph(sigmoid_first);
    const ValueId y = out(s.g, s.mul);
    run_clean(CpuSiluFusion(), s.g);
    ASSERT_EQ(op_types(s.g), std::vector<std::string>{"Swish"});
    const ir::Node& swish = s.g.node(s.mul);
    EXPECT_EQ(swish.name, "mul");
    EXPECT_EQ(swish.version, 24);  // whatever the model imports
    EXPECT_EQ(swish.inputs, (std::vector<std::optional<ValueId>>{s.x}));
    EXPECT_EQ(swish.outputs, std::vector<ValueId>{y});
    EXPECT_TRUE(swish.attributes.empty());
    EXPECT_FALSE(value_named(s.g, "sig_out0"));
  }
}

TEST(CpuSiluFusion, NearMissesStayUntouched) {
  struct Case {
    const char* what;
    std::function<void(SiluGraph&)> edit;
  };
  const Case cases[] = {
      {"sigmoid output is a graph output", [](SiluGraph& s) { s.g.add_output(out(s.g, s.sigmoid)); }},
      {"sigmoid output read twice",
       [](SiluGraph& s) {
         s.g.add_output(out(s.g, node(s.g, "neg", {"Neg", {out(s.g, s.sigmoid)}}, DataType::Float32, dims({2, 3}))));
       }},
      {"product of another value",
       [](SiluGraph& s) {
         ValueId z = input(s.g, DataType::Float32, dims({2, 3}), "z");
         s.g.replace_input(s.mul, 1, z);
         s.g.replace_input(s.mul, 0, out(s.g, s.sigmoid));
       }},
      {"Mul in ai.onnx", [](SiluGraph& s) { s.g.node_mut(s.mul).domain = "ai.onnx"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SiluGraph s = silu_graph(false);
    c.edit(s);
    const size_t values = s.g.values.len();
    run_clean(CpuSiluFusion(), s.g);
    EXPECT_EQ(find_op(s.g, "Swish"), nullptr);
    EXPECT_EQ(s.g.values.len(), values);
  }
  SiluGraph onnx_domain = silu_graph(false, "ai.onnx");
  run_clean(CpuSiluFusion(), onnx_domain.g);
  EXPECT_EQ(find_op(onnx_domain.g, "Swish"), nullptr);
}

TEST(CpuSiluFusion, TwoPatternsInOneRunAndAFailedValidationNamesThePass) {
  SiluGraph s = silu_graph(false);
  const NodeId sig2 = node(s.g, "sig2", {"Sigmoid", {s.x}}, DataType::Float32, dims({2, 3}));
  const NodeId mul2 = node(s.g, "mul2", {"Mul", {out(s.g, sig2), s.x}}, DataType::Float32, dims({2, 3}));
  s.g.add_output(out(s.g, mul2));
  run_clean(CpuSiluFusion(), s.g);
  EXPECT_EQ(op_types(s.g), (std::vector<std::string>{"Swish", "Swish"}));

  // A graph broken elsewhere: the rewrite happens, then validation fails it.
  SiluGraph broken = silu_graph(false);
  broken.g.opset_imports["bad"] = 0;
  auto ran = CpuSiluFusion().run(broken.g, nullptr);
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().display().find("CpuSiluFusion"), std::string::npos) << ran.error().display();
  // With nothing to rewrite the same broken graph is not validated.
  Graph idle;
  idle.opset_imports["bad"] = 0;
  EXPECT_TRUE(CpuSiluFusion().run(idle, nullptr));
}

// x -> MatMulNBits (N = 8) -> m; Add(m, b) -> y, a graph output.
struct BiasGraph {
  Graph g;
  NodeId matmul, add;
  ValueId m, b;
};

BiasGraph bias_graph(bool matmul_first, DataType bias_type = DataType::Float32, std::vector<Dim> bias_shape = dims({8})) {
  BiasGraph s;
  ValueId x = input(s.g, DataType::Float32, dims({1, 16}), "x");
  ValueId w = initializer(s.g, tensor<uint8_t>(DataType::Uint8, {8, 1, 8}, std::vector<uint8_t>(64, 0x88)), "w");
  ValueId sc = initializer(s.g, f32({8}, std::vector<float>(8, 0.5f)), "sc");
  s.matmul = node(s.g, "proj",
                  {"MatMulNBits", {x, w, sc}, {{"K", int_attr(16)}, {"N", int_attr(8)}, {"bits", int_attr(4)},
                                               {"block_size", int_attr(16)}}, 1, "com.microsoft"},
                  DataType::Float32, dims({1, 8}));
  s.m = out(s.g, s.matmul);
  s.b = input(s.g, bias_type, std::move(bias_shape), "b");
  s.add = node(s.g, "add", {"Add", {matmul_first ? s.m : s.b, matmul_first ? s.b : s.m}}, DataType::Float32, dims({1, 8}));
  s.g.add_output(out(s.g, s.add));
  return s;
}

TEST(CpuMatMulNBitsBiasFusion, TheBiasMovesIntoSlotFiveAndTheAddOutputStays) {
  for (bool matmul_first : {true, false}) {
    BiasGraph s = bias_graph(matmul_first);
    const ValueId y = out(s.g, s.add);
    run_clean(CpuMatMulNBitsBiasFusion(), s.g);
    ASSERT_EQ(op_types(s.g), std::vector<std::string>{"MatMulNBits"});
    const ir::Node& p = s.g.node(s.matmul);
    ASSERT_EQ(p.inputs.size(), 6u);
    EXPECT_FALSE(p.inputs[3]);
    EXPECT_FALSE(p.inputs[4]);
    EXPECT_EQ(p.inputs[5], s.b);
    EXPECT_EQ(p.name, "proj");
    // The graph output is still the Add's value under its name.
    EXPECT_EQ(p.outputs, std::vector<ValueId>{y});
    EXPECT_FALSE(s.g.try_value(s.m));
  }
}

TEST(CpuMatMulNBitsBiasFusion, NearMissesStayUntouched) {
  struct Case {
    const char* what;
    std::function<BiasGraph()> make;
  };
  const Case cases[] = {
      {"bias [1, N]", [] { return bias_graph(true, DataType::Float32, dims({1, 8})); }},
      {"bias float64", [] { return bias_graph(true, DataType::Float64); }},
      {"bias int32", [] { return bias_graph(true, DataType::Int32); }},
      {"bias float16 on a float32 product", [] { return bias_graph(true, DataType::Float16); }},
      {"bias of a symbolic width",
       [] {
         Graph tmp;
         return bias_graph(true, DataType::Float32, {Dim::symbolic(tmp.new_symbol("n"))});
       }},
      {"product read twice",
       [] {
         BiasGraph s = bias_graph(true);
         s.g.add_output(out(s.g, node(s.g, "neg", {"Neg", {s.m}}, DataType::Float32, dims({1, 8}))));
         return s;
       }},
      {"product is a graph output",
       [] {
         BiasGraph s = bias_graph(true);
         s.g.add_output(s.m);
         return s;
       }},
      {"bias slot already present",
       [] {
         BiasGraph s = bias_graph(true);
         ir::Node p = s.g.node(s.matmul);
         p.inputs.resize(6);
         p.inputs[5] = input(s.g, DataType::Float32, dims({8}), "b0");
         s.g.replace_node(s.matmul, std::move(p));
         return s;
       }},
      {"Add in another domain",
       [] {
         BiasGraph s = bias_graph(true);
         s.g.node_mut(s.add).domain = "com.microsoft";
         return s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BiasGraph s = c.make();
    run_clean(CpuMatMulNBitsBiasFusion(), s.g);
    EXPECT_TRUE(find_op(s.g, "Add"));
  }
}

TEST(CpuMatMulNBitsBiasFusion, TheSecondOrientationIsTriedWhenTheFirstFails) {
  // Add(m0, m1) of two products: m1 [1, 8] is no bias for m0, but m0 [8] is
  // one for m1.
  BiasGraph s = bias_graph(true);
  Graph& g = s.g;
  ir::Node second = g.node(s.matmul);
  second.name = "proj2";
  second.outputs = {g.add_value(DataType::Float32, dims({8}))};
  const ValueId m0 = second.outputs[0];
  const NodeId p0 = g.add_node(std::move(second));
  g.replace_input(s.add, 1, s.m);
  g.replace_input(s.add, 0, m0);
  g.prune_value(s.b);
  run_clean(CpuMatMulNBitsBiasFusion(), g);
  EXPECT_EQ(op_types(g), (std::vector<std::string>{"MatMulNBits", "MatMulNBits"}));
  ASSERT_EQ(g.node(s.matmul).inputs.size(), 6u);
  EXPECT_EQ(g.node(s.matmul).inputs[5], m0);
  EXPECT_EQ(g.node(p0).inputs.size(), 3u);
}

}  // namespace
}  // namespace dovra::ep_cpu::graph_passes::testing
