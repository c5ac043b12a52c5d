// The erf form of GELU becomes one Gelu node reading x; other arrangements
// and constants stay as written.
#include <gtest/gtest.h>

#include <functional>

#include "fusion_helpers.hpp"

namespace dovra::optimizer {
namespace {

using namespace testing;

struct GeluGraph {
  // Each step is (op, constant, constant in slot 0).
  struct Step {
    const char* op;
    float c;
    bool constant_first = false;
  };
  Step scaling{"Div", 1.4142135f};
  Step halving{"Mul", 0.5f};
  float one = 1.0f;
  bool one_first = false;
  bool halve_other_value = false;
  bool x_times_erf_then_half = false;  // Mul(Mul(x, 1 + erf), 0.5)
  bool half_first = false;             // Mul(halved, 1 + erf)
  bool erf_escapes = false, add_is_output = false, constants_from_nodes = false;

  Graph g;
  ValueId x, y;

  ValueId constant(float v) {
    if (!constants_from_nodes) return scalar(g, v);
    return out(g, add(g, {"Constant", {}, {{"value", AttributeValue{f32({}, {v})}}}}));
  }
  NodeId step(const Step& s, ValueId in) {
    ValueId c = constant(s.c);
    return add(g, {s.op, s.constant_first ? present({c, in}) : present({in, c})});
  }

  Graph& build() {
    x = input(g, DataType::Float32, static_shape({2, 8}), "x");
    ValueId other = input(g, DataType::Float32, static_shape({2, 8}), "other");
    NodeId c = step(scaling, x);
    NodeId e = add(g, {"Erf", {out(g, c)}});
    ValueId one_v = constant(one);
    NodeId a = add(g, {"Add", one_first ? present({one_v, out(g, e)}) : present({out(g, e), one_v})});
    NodeId m;
    if (x_times_erf_then_half) {
      NodeId xm = add(g, {"Mul", present({x, out(g, a)})});
      m = add(g, {"Mul", present({out(g, xm), constant(0.5f)})});
    } else {
      NodeId h = step(halving, halve_other_value ? other : x);
      m = add(g, {"Mul", half_first ? present({out(g, h), out(g, a)}) : present({out(g, a), out(g, h)})});
    }
    y = out(g, m);
    g.add_output(y);
    if (erf_escapes) g.add_output(out(g, add(g, {"Neg", {out(g, e)}})));
    if (add_is_output) g.add_output(out(g, a));
    return g;
  }
};

TEST(GeluFusion, ErfFormBecomesOneNode) {
  GeluGraph l;
  Graph& g = l.build();
  fuse(g);
  ASSERT_EQ(op_types(g), std::vector<std::string>{"Gelu"});
  const ir::Node& n = *only_node(g, "Gelu");
  EXPECT_EQ(n.domain, "com.microsoft");
  EXPECT_EQ(n.inputs, present({l.x}));
  EXPECT_EQ(n.outputs, std::vector<ValueId>{l.y});
  EXPECT_TRUE(n.attributes.empty());
}

TEST(GeluFusion, FusedAndUnfusedForms) {
  struct Case {
    const char* what;
    std::function<void(GeluGraph&)> knob;
    bool fused;
  };
  const Case cases[] = {
      {"Mul by 1/sqrt2", [](GeluGraph& l) { l.scaling = {"Mul", 0.70710677f}; }, true},
      {"Mul by 1/sqrt2, constant first", [](GeluGraph& l) { l.scaling = {"Mul", 0.70710677f, true}; }, true},
      {"Div within tolerance", [](GeluGraph& l) { l.scaling = {"Div", 1.4142145f}; }, true},
      {"Div outside tolerance", [](GeluGraph& l) { l.scaling = {"Div", 1.41421f}; }, false},
      {"Div with the constant as dividend", [](GeluGraph& l) { l.scaling = {"Div", 1.4142135f, true}; }, false},
      {"halving as Div by 2", [](GeluGraph& l) { l.halving = {"Div", 2.0f}; }, true},
      {"halving as Mul(0.5, x)", [](GeluGraph& l) { l.halving = {"Mul", 0.5f, true}; }, true},
      {"1.0 in slot 0", [](GeluGraph& l) { l.one_first = true; }, true},
      {"halved value first in the final Mul", [](GeluGraph& l) { l.half_first = true; }, true},
      {"Add of 1.00001", [](GeluGraph& l) { l.one = 1.00001f; }, false},
      {"halving of another value", [](GeluGraph& l) { l.halve_other_value = true; }, false},
      {"Mul(Mul(x, 1 + erf), 0.5)", [](GeluGraph& l) { l.x_times_erf_then_half = true; }, false},
      {"Erf read outside", [](GeluGraph& l) { l.erf_escapes = true; }, false},
      {"Add output a graph output", [](GeluGraph& l) { l.add_is_output = true; }, false},
      {"constants from Constant nodes", [](GeluGraph& l) { l.constants_from_nodes = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GeluGraph l;
    c.knob(l);
    Graph& g = l.build();
    const size_t before = g.nodes.len();
    fuse(g);
    EXPECT_EQ(g.nodes.len(), c.fused ? before - 4 : before);
    if (c.fused) EXPECT_EQ(only_node(g, "Gelu")->inputs, present({l.x}));
  }
}

}  // namespace
}  // namespace dovra::optimizer
