// Decomposed layer normalisation becomes one LayerNormalization node exactly
// when it computes the same numbers: mean of x, exponent 2, (x - mean) over
// the root, the last axis, a one-element epsilon.
#include <gtest/gtest.h>

#include <functional>

#include "fusion_helpers.hpp"

namespace dovra::optimizer {
namespace {

using namespace testing;

// The exported form; each knob makes one near miss.
struct LayerNormGraph {
  float exponent = 2.0f;
  bool swapped_div = false;
  bool reversed_sub = false;
  bool two_subs = false;
  std::vector<int64_t> axes1{-1}, axes2{-1};
  std::optional<int64_t> keepdims;
  std::vector<float> eps{1e-5f};
  enum class Axes { Attribute, Initializer, ConstantNode } axes_from = Axes::Attribute;
  bool mean_escapes = false;
  bool variance_is_output = false;
  bool eps_from_constant_node = false;
  bool unknown_rank = false;
  std::vector<uint64_t> gamma_dims{8};

  Graph g;
  ValueId x, gamma, beta, y;
  NodeId final_add;

  NodeId reduce_mean(ValueId in, const std::vector<int64_t>& axes) {
    NodeSpec spec{"ReduceMean", {in}};
    if (keepdims) spec.attributes.emplace("keepdims", int_attr(*keepdims));
    if (axes_from == Axes::Attribute) {
      spec.attributes.emplace("axes", ints(axes));
    } else if (axes_from == Axes::Initializer) {
      spec.inputs.push_back(initializer(g, i64({axes.size()}, axes)));
    } else {
      spec.inputs.push_back(out(g, add(g, {"Constant", {}, {{"value_ints", ints(axes)}}})));
    }
    return add(g, std::move(spec));
  }

  Graph& build() {
    x = input(g, DataType::Float32, unknown_rank ? std::vector<ir::Dim>{} : static_shape({2, 3, 8}), "x");
    uint64_t gamma_count = 1;
    for (uint64_t d : gamma_dims) gamma_count *= d;
    gamma = initializer(g, f32(gamma_dims, std::vector<float>(gamma_count, 1.5f)), "gamma");
    beta = initializer(g, f32({8}, std::vector<float>(8, 0.25f)), "beta");
    NodeId r1 = reduce_mean(x, axes1);
    const ValueId mean = out(g, r1);
    auto centre = [&] {
      return add(g, {"Sub", reversed_sub ? present({mean, x}) : present({x, mean})});
    };
    NodeId s = centre();
    NodeId p = add(g, {"Pow", present({out(g, s), scalar(g, exponent)})});
    NodeId r2 = reduce_mean(out(g, p), axes2);
    ValueId eps_value = eps_from_constant_node
                            ? out(g, add(g, {"Constant", {}, {{"value", AttributeValue{f32({}, eps)}}}}))
                            : initializer(g, f32({eps.size()}, eps));
    NodeId e = add(g, {"Add", present({out(g, r2), eps_value})});
    NodeId q = add(g, {"Sqrt", {out(g, e)}});
    const ValueId numerator = two_subs ? out(g, centre()) : out(g, s);
    NodeId d = add(g, {"Div", swapped_div ? present({out(g, q), numerator}) : present({numerator, out(g, q)})});
    NodeId m = add(g, {"Mul", present({gamma, out(g, d)})});
    final_add = add(g, {"Add", present({out(g, m), beta})});
    y = out(g, final_add);
    g.add_output(y);
    if (mean_escapes) g.add_output(out(g, add(g, {"Neg", {mean}})));
    if (variance_is_output) g.add_output(out(g, r2));
    return g;
  }
};

TEST(LayerNormFusion, ExportedFormBecomesOneNode) {
  LayerNormGraph l;
  Graph& g = l.build();
  fuse(g);
  ASSERT_EQ(op_types(g), std::vector<std::string>{"LayerNormalization"});
  const ir::Node& n = *only_node(g, "LayerNormalization");
  EXPECT_EQ(n.domain, "com.microsoft");
  EXPECT_EQ(n.inputs, present({l.x, l.gamma, l.beta}));
  EXPECT_EQ(n.outputs, std::vector<ValueId>{l.y});
  EXPECT_EQ(n.attributes.size(), 2u);
  EXPECT_EQ(*n.attribute("axis")->as_int(), -1);
  EXPECT_EQ(*n.attribute("epsilon")->as_float(), 1e-5f);
}

TEST(LayerNormFusion, FusedAndUnfusedForms) {
  struct Case {
    const char* what;
    std::function<void(LayerNormGraph&)> knob;
    bool fused;
  };
  const Case cases[] = {
      {"two Sub nodes for x - mean", [](LayerNormGraph& l) { l.two_subs = true; }, true},
      {"axes as an Int64 initializer", [](LayerNormGraph& l) { l.axes_from = LayerNormGraph::Axes::Initializer; },
       true},
      {"axes from a Constant node",
       [](LayerNormGraph& l) { l.axes_from = LayerNormGraph::Axes::ConstantNode; }, true},
      {"last axis written as 2", [](LayerNormGraph& l) { l.axes1 = l.axes2 = {2}; }, true},
      {"keepdims 1 written", [](LayerNormGraph& l) { l.keepdims = 1; }, true},
      {"exponent 3", [](LayerNormGraph& l) { l.exponent = 3.0f; }, false},
      {"Div operands swapped", [](LayerNormGraph& l) { l.swapped_div = true; }, false},
      {"Sub written as mean - x", [](LayerNormGraph& l) { l.reversed_sub = true; }, false},
      {"inner axis", [](LayerNormGraph& l) { l.axes1 = l.axes2 = {1}; }, false},
      {"axes -1 and 2 compared as written", [](LayerNormGraph& l) { l.axes2 = {2}; }, false},
      {"two axes", [](LayerNormGraph& l) { l.axes1 = l.axes2 = {-2, -1}; }, false},
      {"keepdims 0", [](LayerNormGraph& l) { l.keepdims = 0; }, false},
      {"input of unknown rank", [](LayerNormGraph& l) { l.unknown_rank = true; }, false},
      {"scale shaped [1, 8]", [](LayerNormGraph& l) { l.gamma_dims = {1, 8}; }, true},
      {"scalar scale", [](LayerNormGraph& l) { l.gamma_dims = {1}; }, false},
      {"scale shaped [8, 1]", [](LayerNormGraph& l) { l.gamma_dims = {8, 1}; }, false},
      {"scale per row", [](LayerNormGraph& l) { l.gamma_dims = {3, 8}; }, false},
      {"epsilon of two elements", [](LayerNormGraph& l) { l.eps = {1e-5f, 1e-5f}; }, false},
      {"epsilon from a Constant node", [](LayerNormGraph& l) { l.eps_from_constant_node = true; }, false},
      {"mean read outside", [](LayerNormGraph& l) { l.mean_escapes = true; }, false},
      {"variance a graph output", [](LayerNormGraph& l) { l.variance_is_output = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LayerNormGraph l;
    c.knob(l);
    Graph& g = l.build();
    const size_t before = g.nodes.len();
    fuse(g);
    const size_t replaced = 9 + (l.two_subs ? 1 : 0);
    EXPECT_EQ(g.nodes.len(), c.fused ? before - replaced + 1 : before);
    if (c.fused) EXPECT_EQ(only_node(g, "LayerNormalization")->outputs, std::vector<ValueId>{l.y});
  }
}

TEST(LayerNormFusion, MissingScaleOrShiftOperandIsNotFused) {
  for (int which : {0, 1}) {
    LayerNormGraph l;
    Graph& g = l.build();
    // Rebuild the Mul or the final Add with a single input.
    NodeId target = which == 0 ? *g.value(g.node(l.final_add).inputs[0].value()).producer : l.final_add;
    ir::Node replacement = g.node(target);
    replacement.inputs = {which == 0 ? replacement.inputs[1] : replacement.inputs[0]};
    g.replace_node(target, std::move(replacement));
    const size_t before = g.nodes.len();
    fuse(g);
    EXPECT_EQ(g.nodes.len(), before);
  }
}

// The lower Sub feeds only the Div: the attempt from it fails, the one
// from the other Sub takes it as the tenth node.
TEST(LayerNormFusion, LowerSubFeedingOnlyTheDivJoinsAsTenthNode) {
  Graph g;
  ValueId x = input(g, DataType::Float32, static_shape({4, 8}));
  NodeId r1 = add(g, {"ReduceMean", {x}, {{"axes", ints({-1})}}});
  const ValueId mean = out(g, r1);
  NodeId numerator_sub = add(g, {"Sub", present({x, mean})});
  NodeId variance_sub = add(g, {"Sub", present({x, mean})});
  NodeId p = add(g, {"Pow", present({out(g, variance_sub), scalar(g, 2.0f)})});
  NodeId r2 = add(g, {"ReduceMean", {out(g, p)}, {{"axes", ints({-1})}}});
  NodeId e = add(g, {"Add", present({out(g, r2), scalar(g, 1e-6f)})});
  NodeId q = add(g, {"Sqrt", {out(g, e)}});
  NodeId d = add(g, {"Div", present({out(g, numerator_sub), out(g, q)})});
  NodeId m = add(g, {"Mul", present({out(g, d), initializer(g, f32({8}, std::vector<float>(8, 1)))})});
  NodeId b = add(g, {"Add", present({initializer(g, f32({8}, std::vector<float>(8, 0))), out(g, m)})});
  g.add_output(out(g, b));
  fuse(g);
  EXPECT_EQ(op_types(g), std::vector<std::string>{"LayerNormalization"});
  EXPECT_EQ(*only_node(g, "LayerNormalization")->attribute("epsilon")->as_float(), 1e-6f);
}

TEST(LayerNormFusion, ReductionAxisReading) {
  Graph g;
  ValueId x = input(g, DataType::Float32, static_shape({4, 8}));
  struct Case {
    const char* what;
    NodeSpec node;
    std::optional<int64_t> axis;
  };
  const Case cases[] = {
      {"attribute", {"ReduceMean", {x}, {{"axes", ints({-1})}}}, -1},
      {"keepdims as a float is ignored", {"ReduceMean", {x}, {{"axes", ints({1})}, {"keepdims", AttributeValue{1.0f}}}}, 1},
      {"no axes at all", {"ReduceMean", {x}}, std::nullopt},
      {"Int32 initializer", {"ReduceMean", {x, initializer(g, i32({1}, {-1}))}}, std::nullopt},
      {"two-dimensional initializer", {"ReduceMean", {x, initializer(g, i64({1, 1}, {-1}))}}, std::nullopt},
      {"Constant value tensor",
       {"ReduceMean", {x, out(g, add(g, {"Constant", {}, {{"value", AttributeValue{i64({1}, {1})}}}}))}}, 1},
      {"empty list", {"ReduceMean", {x}, {{"axes", ints({})}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeId n = add(g, c.node);
    EXPECT_EQ(single_reduction_axis(g, g.node(n)), c.axis);
  }
}

}  // namespace
}  // namespace dovra::optimizer
