// Softmax attention blocks become one FusedAttention node reading
// (Q, K, V[, mask]) with the scale and the key layout as attributes.
#include <gtest/gtest.h>

#include <functional>

#include "fusion_helpers.hpp"

namespace dovra::optimizer {
namespace {

using namespace testing;

struct AttentionGraph {
  enum class Scaling { Div, MulConstantFirst, MulConstantSecond } scaling = Scaling::Div;
  float divisor = 8.0f;
  std::vector<int64_t> perm{0, 1, 3, 2};
  bool key_transpose = true;
  bool transpose_read_elsewhere = false;
  enum class Mask { None, First, Second, BothScaled } mask = Mask::None;
  std::optional<int64_t> axis = -1;
  bool scalar_logits = false;
  bool probs_in_slot_1 = false;

  Graph g;
  ValueId q, k, v, mask_value, y;
  NodeId transpose{};

  ValueId scale_of(ValueId scores) {
    switch (scaling) {
      case Scaling::Div: return out(g, add(g, {"Div", present({scores, scalar(g, divisor)})}));
      case Scaling::MulConstantFirst: return out(g, add(g, {"Mul", present({scalar(g, 0.125f), scores})}));
      case Scaling::MulConstantSecond: break;
    }
    return out(g, add(g, {"Mul", present({scores, scalar(g, 0.125f)})}));
  }

  Graph& build() {
    q = input(g, DataType::Float32, static_shape({1, 2, 4, 8}), "q");
    k = input(g, DataType::Float32, static_shape({1, 2, 4, 8}), "k");
    v = input(g, DataType::Float32, static_shape({1, 2, 4, 8}), "v");
    mask_value = input(g, DataType::Float32, static_shape({1, 1, 4, 4}), "mask");
    ValueId key = k;
    if (key_transpose) {
      transpose = add(g, {"Transpose", {k}, {{"perm", ints(perm)}}});
      key = out(g, transpose);
    }
    NodeId m1 = typed(g, {"MatMul", present({q, key})}, static_shape({1, 2, 4, 4}));
    ValueId logits = scale_of(out(g, m1));
    if (mask != Mask::None) {
      ValueId other = mask == Mask::BothScaled ? scale_of(out(g, m1)) : mask_value;
      logits = out(g, add(g, {"Add", mask == Mask::First ? present({other, logits}) : present({logits, other})}));
    }
    ir::Value& lv = g.value_mut(logits);
    lv.dtype = DataType::Float32;
    lv.shape = scalar_logits ? std::vector<ir::Dim>{} : static_shape({1, 2, 4, 4});
    NodeSpec softmax{"Softmax", {logits}};
    if (axis) softmax.attributes.emplace("axis", int_attr(*axis));
    NodeId s = add(g, std::move(softmax));
    NodeId m2 = add(g, {"MatMul", probs_in_slot_1 ? present({v, out(g, s)}) : present({out(g, s), v})});
    y = out(g, m2);
    g.add_output(y);
    if (transpose_read_elsewhere) g.add_output(out(g, add(g, {"Neg", {out(g, transpose)}})));
    return g;
  }
};

TEST(AttentionFusion, TransposedKeyAndDivBecomeOneNode) {
  AttentionGraph a;
  Graph& g = a.build();
  fuse(g);
  ASSERT_EQ(op_types(g), std::vector<std::string>{"FusedAttention"});
  const ir::Node& n = *only_node(g, "FusedAttention");
  EXPECT_EQ(n.domain, "com.microsoft");
  EXPECT_EQ(n.inputs, present({a.q, a.k, a.v}));
  EXPECT_EQ(n.outputs, std::vector<ValueId>{a.y});
  EXPECT_EQ(*n.attribute("scale")->as_float(), 0.125f);
  EXPECT_EQ(*n.attribute("k_transposed")->as_int(), 0);
}

TEST(AttentionFusion, FusedAndUnfusedForms) {
  struct Case {
    const char* what;
    std::function<void(AttentionGraph&)> knob;
    size_t replaced;  // 0: not fused
    bool mask_input = false;
    int64_t k_transposed = 0;
  };
  using A = AttentionGraph;
  const Case cases[] = {
      {"key already transposed", [](A& a) { a.key_transpose = false; }, 4, false, 1},
      {"Mul with the constant first", [](A& a) { a.scaling = A::Scaling::MulConstantFirst; }, 5},
      {"Mul with the constant second", [](A& a) { a.scaling = A::Scaling::MulConstantSecond; }, 5},
      {"mask first", [](A& a) { a.mask = A::Mask::First; }, 6, true},
      {"mask second", [](A& a) { a.mask = A::Mask::Second; }, 6, true},
      {"Transpose read elsewhere stays", [](A& a) { a.transpose_read_elsewhere = true; }, 4, false, 1},
      {"perm [1,0,2,3] stays", [](A& a) { a.perm = {1, 0, 2, 3}; }, 4, false, 1},
      {"both Add operands scaled", [](A& a) { a.mask = A::Mask::BothScaled; }, 0},
      {"Div by zero", [](A& a) { a.divisor = 0.0f; }, 0},
      {"Softmax without axis", [](A& a) { a.axis.reset(); }, 0},
      {"Softmax over an inner axis", [](A& a) { a.axis = 1; }, 0},
      {"logits without dims", [](A& a) { a.scalar_logits = true; }, 0},
      {"probabilities in slot 1", [](A& a) { a.probs_in_slot_1 = true; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AttentionGraph a;
    c.knob(a);
    Graph& g = a.build();
    const size_t before = g.nodes.len();
    fuse(g);
    if (c.replaced == 0) {
      EXPECT_EQ(g.nodes.len(), before);
      continue;
    }
    EXPECT_EQ(g.nodes.len(), before - c.replaced + 1);
    const ir::Node* n = only_node(g, "FusedAttention");
    ASSERT_TRUE(n);
    // A Transpose left in place is read through its output.
    const bool kept_transpose = a.key_transpose && c.k_transposed == 1;
    std::vector<ValueId> want{a.q, kept_transpose ? g.node(a.transpose).outputs[0] : a.k, a.v};
    if (c.mask_input) want.push_back(a.mask_value);
    EXPECT_EQ(n->inputs, present(want));
    EXPECT_EQ(*n->attribute("scale")->as_float(), 0.125f);
    EXPECT_EQ(*n->attribute("k_transposed")->as_int(), c.k_transposed);
  }
}

}  // namespace
}  // namespace dovra::optimizer
