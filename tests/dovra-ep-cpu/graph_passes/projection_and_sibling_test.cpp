// Gate/up MatMulNBits projection fusion and the sibling MatMul merge: what
// they build, and the families they must leave alone.
#include "graph_passes/pass_fixtures.hpp"

namespace dovra::ep_cpu::graph_passes::testing {
namespace {

constexpr uint64_t kK = 32, kBlock = 16, kBlocks = 2;

struct Mlp {
  Graph g;
  ValueId a;
  NodeId gate, up, silu, mul;
};

NodeId projection(Graph& g, const std::string& name, ValueId a, uint64_t n, uint8_t fill,
                  std::map<std::string, ir::AttributeValue> extra = {}) {
  ValueId w = initializer(g, tensor<uint8_t>(DataType::Uint8, {n, kBlocks, kBlock / 2},
                                             std::vector<uint8_t>(n * kBlocks * kBlock / 2, fill)), name + "_w");
  std::vector<float> scales(n * kBlocks);
  for (size_t i = 0; i < scales.size(); ++i) scales[i] = fill + 0.25f * i;
  ValueId sc = initializer(g, f32({n * kBlocks}, scales), name + "_s");
  std::map<std::string, ir::AttributeValue> attrs{{"K", int_attr(kK)}, {"N", int_attr(n)}, {"bits", int_attr(4)},
                                                  {"block_size", int_attr(kBlock)}};
  for (auto& [k, v] : extra) attrs.insert_or_assign(k, v);
  return node(g, name, {"MatMulNBits", {a, w, sc}, std::move(attrs), 1, "com.microsoft"}, DataType::Float32, dims({1, n}));
}

// Mul(Swish(gate(a)), up(a)) -> graph output.
std::unique_ptr<Mlp> mlp(uint64_t n_gate = 8, uint64_t n_up = 8, bool silu_in_slot_0 = true) {
  auto m = std::make_unique<Mlp>();
  Graph& g = m->g;
  m->a = input(g, DataType::Float32, dims({1, kK}), "a");
  m->gate = projection(g, "gate", m->a, n_gate, 1);
  m->up = projection(g, "up", m->a, n_up, 2);
  m->silu = node(g, "silu", {"Swish", {out(g, m->gate)}}, DataType::Float32, dims({1, n_gate}));
  const ValueId s = out(g, m->silu), u = out(g, m->up);
  m->mul = node(g, "mul", {"Mul", {silu_in_slot_0 ? s : u, silu_in_slot_0 ? u : s}}, DataType::Float32, dims({1, n_up}));
  g.add_output(out(g, m->mul));
  return m;
}

TEST(CpuProjectionFusion, GateAndUpBecomeOneProjectionAndASplit) {
  for (bool slot0 : {true, false}) {
    SCOPED_TRACE(slot0);
    auto m = mlp(8, 4, slot0);
    Graph& g = m->g;
    const ValueId gate = out(g, m->gate), up = out(g, m->up);
    const std::vector<uint8_t> gate_w = inline_initializer(g, g.node(m->gate).inputs[1].value()).data.to_vector();
    run_clean(CpuProjectionFusion(true), g);
    const std::string id = std::to_string(m->gate.value);
    const ir::Node* fused = find_op(g, "MatMulNBits");
    const ir::Node* split = find_op(g, "Split");
    ASSERT_TRUE(fused && split);
    EXPECT_EQ(op_types(g).size(), 4u);
    EXPECT_EQ(fused->name, "fused_projection_gate_up_" + id);
    EXPECT_EQ(*fused->attribute("N")->as_int(), 12);
    EXPECT_EQ(*fused->attribute("K")->as_int(), int64_t(kK));
    const TensorData& w = inline_initializer(g, *fused->inputs[1]);
    EXPECT_EQ(w.dims, (std::vector<uint64_t>{12, kBlocks, kBlock / 2}));
    EXPECT_EQ(std::vector<uint8_t>(w.data.data(), w.data.data() + gate_w.size()), gate_w);
    EXPECT_EQ(w.data[w.data.size() - 1], 2);
    EXPECT_EQ(inline_initializer(g, *fused->inputs[2]).dims, (std::vector<uint64_t>{12, kBlocks}));
    EXPECT_EQ(g.value(*fused->inputs[1]).name, "__dovra_fused_projection_" + id + "_weight");
    EXPECT_EQ(split->name, "fused_projection_split_" + id);
    EXPECT_EQ(split->outputs, (std::vector<ValueId>{gate, up}));
    EXPECT_EQ(elements<int64_t>(inline_initializer(g, *split->inputs[1])), (std::vector<int64_t>{8, 4}));
    EXPECT_EQ(*split->attribute("axis")->as_int(), -1);
    EXPECT_EQ(split->version, 13);
    EXPECT_EQ(g.node(m->silu).inputs[0], gate);
  }
}

TEST(CpuProjectionFusion, NearMissesAndTheDisabledPassStayUntouched) {
  struct Case {
    const char* what;
    std::function<void(Mlp&)> edit;
  };
  auto set_attr = [](NodeId n, const char* k, ir::AttributeValue v) {
    return [=](Mlp& m) { m.g.node_mut(n == NodeId() ? m.up : n).attributes[k] = v; };
  };
  const Case cases[] = {
      {"swish alpha 1.5", [](Mlp& m) { m.g.node_mut(m.silu).attributes["alpha"] = ir::AttributeValue{1.5f}; }},
      {"swish Int alpha", [](Mlp& m) { m.g.node_mut(m.silu).attributes["alpha"] = int_attr(1); }},
      {"Silu in the default domain", [](Mlp& m) { m.g.node_mut(m.silu).op_type = "Silu"; }},
      {"gate read twice", [](Mlp& m) { m.g.add_output(out(m.g, m.gate)); }},
      {"up is a graph output", [](Mlp& m) { m.g.add_output(out(m.g, m.up)); }},
      {"8-bit up", set_attr(NodeId(), "bits", int_attr(8))},
      {"prepacked up", set_attr(NodeId(), "weight_prepacked", int_attr(1))},
      {"accuracy level differs", set_attr(NodeId(), "accuracy_level", int_attr(4))},
      {"unknown attribute", set_attr(NodeId(), "extra", int_attr(0))},
      {"different input",
       [](Mlp& m) { m.g.replace_input(m.up, 0, input(m.g, DataType::Float32, dims({1, kK}), "a2")); }},
      {"short scales",
       [](Mlp& m) { m.g.set_initializer(*m.g.node(m.up).inputs[2], ir::InitializerData{f32({16}, std::vector<float>(15))}); }},
      {"zero points present",
       [](Mlp& m) {
         ir::Node n = m.g.node(m.up);
         n.inputs.push_back(initializer(m.g, tensor<uint8_t>(DataType::Uint8, {8}, std::vector<uint8_t>(8, 8))));
         m.g.replace_node(m.up, std::move(n));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = mlp();
    c.edit(*m);
    const size_t values = m->g.values.len();
    run_clean(CpuProjectionFusion(true), m->g);
    EXPECT_EQ(find_op(m->g, "Split"), nullptr);
    EXPECT_EQ(m->g.values.len(), values);
  }
  auto m = mlp();
  run_clean(CpuProjectionFusion(false), m->g);
  EXPECT_EQ(find_op(m->g, "Split"), nullptr);
}

// MatMuls of x [2, K] with constant [K, n] weights, each a graph-output-free
// feeder of one Relu whose output is a graph output.
struct Siblings {
  Graph g;
  ValueId x;
  std::vector<NodeId> members;
};

NodeId sibling(Siblings& s, const std::string& name, uint64_t k, uint64_t n, float fill, bool bias = false,
               DataType wtype = DataType::Float32) {
  std::vector<float> w(k * n);
  for (size_t i = 0; i < w.size(); ++i) w[i] = fill + i;
  ValueId wv = wtype == DataType::Float32
                   ? initializer(s.g, f32({k, n}, w), name + "_w")
                   : initializer(s.g, tensor<uint16_t>(wtype, {k, n}, std::vector<uint16_t>(k * n, 0x3c00)), name + "_w");
  std::vector<std::optional<ValueId>> in{s.x, wv};
  if (bias) in.push_back(initializer(s.g, f32({n}, std::vector<float>(n, fill)), name + "_b"));
  NodeId m = node(s.g, name, {bias ? "FusedMatMulBias" : "MatMul", in, {}, 1, bias ? "com.microsoft" : ""},
                  DataType::Float32, dims({2, n}));
  NodeId r = node(s.g, name + "_relu", {"Relu", {out(s.g, m)}}, DataType::Float32, dims({2, n}));
  s.g.add_output(out(s.g, r));
  s.members.push_back(m);
  return m;
}

std::unique_ptr<Siblings> siblings() {
  auto s = std::make_unique<Siblings>();
  s->x = input(s->g, DataType::Float32, dims({2, 4}), "x");
  return s;
}

TEST(CpuSiblingProjectionMerge, MembersAreOrderedByWidthAndTheirColumnsInterleavedPerRow) {
  auto s = siblings();
  Graph& g = s->g;
  const NodeId a = sibling(*s, "a", 4, 2, 100), b = sibling(*s, "b", 4, 3, 200), c = sibling(*s, "c", 4, 2, 300);
  const ValueId oa = out(g, a), ob = out(g, b), oc = out(g, c);
  run_clean(CpuSiblingProjectionMerge(), g);
  const ir::Node* merged = find_op(g, "MatMul");
  const ir::Node* split = find_op(g, "Split");
  ASSERT_TRUE(merged && split);
  const std::string id = std::to_string(b.value);
  EXPECT_EQ(g.value(*merged->inputs[1]).name, "__dovra_sibling_merged_" + id + "_weight");
  const std::vector<float> w = elements<float>(inline_initializer(g, *merged->inputs[1]));
  ASSERT_EQ(w.size(), 28u);
  // Row 1: b's three columns, then a's two, then c's two.
  EXPECT_EQ(std::vector<float>(w.begin() + 7, w.begin() + 14),
            (std::vector<float>{203, 204, 205, 102, 103, 302, 303}));
  EXPECT_EQ(split->outputs, (std::vector<ValueId>{ob, oa, oc}));
  EXPECT_EQ(elements<int64_t>(inline_initializer(g, *split->inputs[1])), (std::vector<int64_t>{3, 2, 2}));
  EXPECT_EQ(*split->attribute("axis")->as_int(), 1);
  EXPECT_EQ(g.value(merged->outputs[0]).shape, dims({2, 7}));
}

TEST(CpuSiblingProjectionMerge, BiasFamiliesMergeTheirBiasesToo) {
  auto s = siblings();
  sibling(*s, "a", 4, 2, 1, true);
  sibling(*s, "b", 4, 2, 2, true);
  run_clean(CpuSiblingProjectionMerge(), s->g);
  const ir::Node* merged = find_op(s->g, "FusedMatMulBias");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->domain, "com.microsoft");
  EXPECT_EQ(elements<float>(inline_initializer(s->g, *merged->inputs[2])), (std::vector<float>{1, 1, 2, 2}));
}

TEST(CpuSiblingProjectionMerge, MixedFamiliesAreNotMerged) {
  struct Case {
    const char* what;
    std::function<void(Siblings&)> build;
  };
  const Case cases[] = {
      {"K differs", [](Siblings& s) { sibling(s, "a", 4, 2, 1); s.g.replace_input(sibling(s, "b", 3, 2, 1), 0, s.x); }},
      {"weight types differ", [](Siblings& s) { sibling(s, "a", 4, 2, 1); sibling(s, "b", 4, 2, 1, false, DataType::Float16); }},
      {"an output is a graph output",
       [](Siblings& s) { sibling(s, "a", 4, 2, 1); s.g.add_output(out(s.g, sibling(s, "b", 4, 2, 1))); }},
      {"a computed weight",
       [](Siblings& s) { sibling(s, "a", 4, 2, 1); s.g.initializers.erase(*s.g.node(sibling(s, "b", 4, 2, 1)).inputs[1]); }},
      {"short weight data",
       [](Siblings& s) {
         sibling(s, "a", 4, 2, 1);
         s.g.set_initializer(*s.g.node(sibling(s, "b", 4, 2, 1)).inputs[1], ir::InitializerData{f32({4, 2}, {1, 2, 3})});
       }},
      {"attributes differ",
       [](Siblings& s) { sibling(s, "a", 4, 2, 1); s.g.node_mut(sibling(s, "b", 4, 2, 1)).attributes["x"] = int_attr(1); }},
      {"one of each kind", [](Siblings& s) { sibling(s, "a", 4, 2, 1); sibling(s, "b", 4, 2, 1, true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = siblings();
    c.build(*s);
    const size_t values = s->g.values.len();
    run_clean(CpuSiblingProjectionMerge(), s->g);
    EXPECT_EQ(find_op(s->g, "Split"), nullptr);
    EXPECT_EQ(s->g.values.len(), values);
  }
}

}  // namespace
}  // namespace dovra::ep_cpu::graph_passes::testing
