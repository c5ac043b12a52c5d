// The fusion driver and the MatMul+Bias(+Relu) chains: what is replaced, what
// the fused node reads and writes, and the near misses left alone.
#include <gtest/gtest.h>

#include <functional>

#include "fusion_helpers.hpp"

namespace dovra::optimizer {
namespace {

using namespace testing;
using ir::Dim;

struct Mlp {
  Graph g;
  ValueId a, w, bias;
  NodeId matmul, add_bias;
  // A[4,8] x W[8,16] + bias, bias shaped `bias_shape`.
  explicit Mlp(std::vector<Dim> bias_shape = static_shape({16}),
               std::vector<Dim> product = static_shape({4, 16})) {
    a = input(g, DataType::Float32, static_shape({product.size() > 1 ? 4u : 1u, 8}), "a");
    w = initializer(g, f32({8, 16}, std::vector<float>(128, 0.5f)), "w");
    bias = input(g, DataType::Float32, std::move(bias_shape), "bias");
    matmul = typed(g, {"MatMul", present({a, w})}, product);
    add_bias = typed(g, {"Add", present({out(g, matmul), bias})}, product);
  }
};

TEST(OpFusion, GraphWithoutPatternsIsUnchanged) {
  Graph g;
  ValueId x = input(g, DataType::Float32, static_shape({2}));
  NodeId r = add(g, {"Relu", {x}});
  NodeId s = add(g, {"Softmax", {out(g, r)}, {{"axis", int_attr(-1)}}});
  g.add_output(out(g, s));
  const std::string before = support::debug_string(g);
  fuse(g);
  EXPECT_EQ(support::debug_string(g), before);
}

TEST(OpFusion, MatMulAddReluBecomesOneFusedGemm) {
  Mlp m;
  NodeId relu = add(m.g, {"Relu", {out(m.g, m.add_bias)}});
  NodeId next = add(m.g, {"Neg", {out(m.g, relu)}});
  const ValueId relu_out = out(m.g, relu);
  m.g.add_output(out(m.g, next));
  fuse(m.g);
  EXPECT_EQ(op_types(m.g), (std::vector<std::string>{"FusedGemm", "Neg"}));
  const ir::Node* fused = only_node(m.g, "FusedGemm");
  ASSERT_TRUE(fused);
  EXPECT_EQ(fused->domain, "com.microsoft");
  EXPECT_EQ(fused->name, "");
  EXPECT_TRUE(fused->attributes.empty());
  EXPECT_EQ(fused->inputs, present({m.a, m.w, m.bias}));
  EXPECT_EQ(fused->outputs, std::vector<ValueId>{relu_out});
  EXPECT_EQ(m.g.opset_imports.at("com.microsoft"), 1u);
  // The fused node's own successors are unchanged.
  EXPECT_EQ(m.g.consumers(relu_out), std::vector<NodeId>{next});
}

TEST(OpFusion, MatMulAddWritingAGraphOutputKeepsItsIdAndName) {
  Mlp m;
  const ValueId y = out(m.g, m.add_bias);
  m.g.value_mut(y).name = "y";
  m.g.add_output(y);
  m.g.opset_imports["com.microsoft"] = 2;
  m.g.node_mut(m.matmul).name = "proj";
  fuse(m.g);
  const ir::Node* fused = only_node(m.g, "FusedMatMulBias");
  ASSERT_TRUE(fused);
  EXPECT_EQ(fused->name, "");
  EXPECT_EQ(fused->inputs, present({m.a, m.w, m.bias}));
  EXPECT_EQ(m.g.outputs, std::vector<ValueId>{y});
  EXPECT_EQ(m.g.value(y).name, "y");
  EXPECT_EQ(m.g.value(y).producer, fused->id);
  EXPECT_EQ(m.g.opset_imports.at("com.microsoft"), 2u);
  // The value between the two nodes went with them.
  EXPECT_EQ(m.g.values.len(), 4u);
}

TEST(OpFusion, MatMulAddNearMissesStayUnfused) {
  struct Case {
    const char* what;
    std::function<void(Mlp&)> shape_graph;
  };
  const Case cases[] = {
      {"MatMul output read elsewhere",
       [](Mlp& m) {
         m.g.add_output(out(m.g, m.add_bias));
         m.g.add_output(out(m.g, add(m.g, {"Neg", {out(m.g, m.matmul)}})));
       }},
      {"MatMul output is a graph output",
       [](Mlp& m) {
         m.g.add_output(out(m.g, m.add_bias));
         m.g.add_output(out(m.g, m.matmul));
       }},
      {"Add output read by nobody", [](Mlp&) {}},
      {"MatMul of another domain",
       [](Mlp& m) {
         m.g.node_mut(m.matmul).domain = "com.example";
         m.g.add_output(out(m.g, m.add_bias));
       }},
      {"Add of the product with itself",
       [](Mlp& m) {
         NodeId twice = typed(m.g, {"Add", present({out(m.g, m.matmul), out(m.g, m.matmul)})},
                              static_shape({4, 16}));
         m.g.remove_node(m.add_bias);
         m.g.add_output(out(m.g, twice));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mlp m;
    c.shape_graph(m);
    const size_t nodes = m.g.nodes.len();
    fuse(m.g);
    EXPECT_EQ(m.g.nodes.len(), nodes);
    EXPECT_FALSE(m.g.opset_imports.contains("com.microsoft"));
  }
}

TEST(OpFusion, BiasMustBroadcastOverTheTrailingAxes) {
  Graph scratch;
  const Dim m_sym = Dim::symbolic(scratch.new_symbol("M"));
  const Dim other_sym = Dim::symbolic(ir::SymbolId(m_sym.symbol()->value + 1));
  struct Case {
    const char* what;
    std::vector<Dim> bias;
    std::vector<Dim> product;
    bool fused;
  };
  const Case cases[] = {
      {"[N] on [M,N]", static_shape({16}), static_shape({4, 16}), true},
      {"[M,1] on [M,N]", static_shape({4, 1}), static_shape({4, 16}), true},
      {"no dims", {}, static_shape({4, 16}), true},
      {"[1,1,N] on [M,N]", static_shape({1, 1, 16}), static_shape({4, 16}), false},
      {"[2,N] on [4,N]", static_shape({2, 16}), static_shape({4, 16}), false},
      {"[M,N] on [M,N], M symbolic", {m_sym, Dim::fixed(16)}, {m_sym, Dim::fixed(16)}, true},
      {"other symbol", {other_sym, Dim::fixed(16)}, {m_sym, Dim::fixed(16)}, false},
      {"static 1 on a symbol", {Dim::fixed(1), Dim::fixed(16)}, {m_sym, Dim::fixed(16)}, true},
      {"static 4 on a symbol", {Dim::fixed(4), Dim::fixed(16)}, {m_sym, Dim::fixed(16)}, false},
      {"symbol on static", {m_sym, Dim::fixed(16)}, static_shape({4, 16}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mlp m(c.bias, c.product);
    m.g.add_output(out(m.g, m.add_bias));
    fuse(m.g);
    const std::vector<std::string> want =
        c.fused ? std::vector<std::string>{"FusedMatMulBias"} : std::vector<std::string>{"MatMul", "Add"};
    EXPECT_EQ(op_types(m.g), want);
  }
}

TEST(OpFusion, IndependentChainsAreAllFusedAndASecondRunChangesNothing) {
  Graph g;
  ValueId x = input(g, DataType::Float32, static_shape({2, 3}));
  ValueId w = initializer(g, f32({3, 3}, std::vector<float>(9, 1.0f)));
  ValueId b = initializer(g, f32({3}, {1, 2, 3}));
  ValueId v = x;
  for (int i = 0; i < 3; ++i) {
    NodeId mm = typed(g, {"MatMul", present({v, w})}, static_shape({2, 3}));
    NodeId ad = typed(g, {"Add", present({b, out(g, mm)})}, static_shape({2, 3}));
    v = out(g, ad);
  }
  g.add_output(v);
  fuse(g);
  EXPECT_EQ(op_types(g), std::vector<std::string>(3, "FusedMatMulBias"));
  // The bias in slot 0 of the Add still comes after the MatMul's operands.
  for (NodeId n : g.nodes.ids()) EXPECT_EQ(g.node(n).inputs[2], b);
  const std::string once = support::debug_string(g);
  fuse(g);
  EXPECT_EQ(support::debug_string(g), once);
}

TEST(OpFusion, EmptySequenceIsAProgrammingError) {
  EXPECT_THROW((void)FusionPattern::sequence("none", {}, "X"), support::InternalFault);
  EXPECT_EQ(FusionPattern::sequence("pair", {"MatMul", "Add"}, "Y").depth(), 1u);
  EXPECT_EQ(FusionPattern::sequence("one", {"Relu"}, "Y").depth(), 0u);
}

TEST(OpFusion, DefaultTableOrder) {
  const OpFusion pass = OpFusion::with_default_patterns();
  std::vector<std::string> names, fused;
  for (const FusionPattern& p : pass.patterns()) {
    names.push_back(p.name());
    fused.push_back(p.fused_op_type());
  }
  EXPECT_EQ(pass.name(), "OpFusion");
  EXPECT_EQ(names, (std::vector<std::string>{"Attention", "MatMul+Bias+Relu", "LayerNorm", "Gelu", "MatMul+Bias"}));
  EXPECT_EQ(fused, (std::vector<std::string>{"FusedAttention", "FusedGemm", "LayerNormalization", "Gelu",
                                             "FusedMatMulBias"}));
}

TEST(OpFusion, ApplyRefusesAMatchThatNoLongerHolds) {
  Mlp m;
  m.g.add_output(out(m.g, m.add_bias));
  const std::string before = support::debug_string(m.g);
  const OpFusion pass = OpFusion::with_default_patterns();
  FusionMatch stale{{m.matmul, m.add_bias}, {m.a}, out(m.g, m.add_bias)};
  auto applied = pass.apply(FusionPattern::gelu(), m.g, stale);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().display(), "fusion 'Gelu' could not be applied");
  EXPECT_EQ(support::debug_string(m.g), before);
}

}  // namespace
}  // namespace dovra::optimizer
