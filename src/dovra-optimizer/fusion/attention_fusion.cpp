// Scaled dot-product attention written as
//   MatMul(Softmax(MatMul(Q, K^T) * scale [+ mask]), V)
// becomes one FusedAttention node reading (Q, K, V[, mask]).
#include "dovra-optimizer/fusion/predicates.hpp"
#include "dovra-optimizer/fusion/structural_matchers.hpp"

namespace dovra::optimizer {
namespace {

using ir::NodeId;
using ir::ValueId;

struct Scaling {
  ValueId scores;
  float scale;
};

// A Div by, or Mul with, a scalar constant applied to a MatMul's output.
std::optional<Scaling> match_scale_node(const ir::Graph& g, const ir::Node& n) {
  if (n.inputs.size() != 2 || n.outputs.size() != 1 || !n.inputs[0] || !n.inputs[1]) return std::nullopt;
  std::optional<Scaling> found;
  if (is_default_domain_op(n, "Div")) {
    std::optional<float> d = scalar_f32_constant(g, *n.inputs[1]);
    if (!d || *d == 0.0f) return std::nullopt;
    found = Scaling{*n.inputs[0], 1.0f / *d};
  } else if (is_default_domain_op(n, "Mul")) {
    if (std::optional<float> c = scalar_f32_constant(g, *n.inputs[0])) {
      if (scalar_f32_constant(g, *n.inputs[1])) return std::nullopt;
      found = Scaling{*n.inputs[1], *c};
    } else if (std::optional<float> c1 = scalar_f32_constant(g, *n.inputs[1])) {
      found = Scaling{*n.inputs[0], *c1};
    }
  }
  if (!found) return std::nullopt;
  const ir::Node* product = producer_of(g, found->scores);
  if (!product || !is_default_domain_op(*product, "MatMul")) return std::nullopt;
  return found;
}

struct KeyInput {
  ValueId k;
  int64_t k_transposed;
  std::optional<NodeId> transpose;
};

// Absorbs a Transpose that swaps the last two axes and feeds only the score
// product; anything else is taken as a key already laid out transposed.
KeyInput match_key_transpose(const ir::Graph& g, ValueId kin, NodeId m1) {
  const ir::Node* t = producer_of(g, kin);
  if (t && is_default_domain_op(*t, "Transpose") && t->inputs.size() == 1 && t->outputs.size() == 1 &&
      t->outputs[0] == kin && g.consumers(kin) == std::vector<NodeId>{m1} && t->inputs[0]) {
    const ir::AttributeValue* perm = t->attribute("perm");
    const std::vector<int64_t>* p = perm ? perm->as_ints() : nullptr;
    if (p && p->size() >= 2) {
      const int64_t n = static_cast<int64_t>(p->size());
      bool swap_last = (*p)[n - 2] == n - 1 && (*p)[n - 1] == n - 2;
      for (int64_t i = 0; i + 2 < n && swap_last; ++i) swap_last = (*p)[i] == i;
      if (swap_last) return {*t->inputs[0], 0, t->id};
    }
  }
  return {kin, 1, std::nullopt};
}

// The Softmax's single input and output, over the last axis of a known rank.
bool softmax_over_last_axis(const ir::Graph& g, const ir::Node& s) {
  if (!is_default_domain_op(s, "Softmax") || s.inputs.size() != 1 || !s.inputs[0] || s.outputs.size() != 1)
    return false;
  const int64_t rank = static_cast<int64_t>(g.value(*s.inputs[0]).shape.size());
  if (rank < 1) return false;
  const ir::AttributeValue* axis = s.attribute("axis");
  if (!axis || !axis->as_int()) return false;
  const int64_t a = *axis->as_int() < 0 ? *axis->as_int() + rank : *axis->as_int();
  return a == rank - 1;
}

// The value product: the first MatMul reading the probabilities in slot 0.
std::optional<NodeId> value_product(const ir::Graph& g, ValueId probs) {
  for (NodeId c : g.consumers(probs)) {
    const ir::Node& n = g.node(c);
    if (is_default_domain_op(n, "MatMul") && input_at(n, 0) == probs) return c;
  }
  return std::nullopt;
}

bool scaled_operand(const ir::Graph& g, ValueId v) {
  const ir::Node* p = producer_of(g, v);
  return p && match_scale_node(g, *p);
}

}  // namespace

std::optional<AttentionMatch> attention_match(const ir::Graph& g, NodeId anchor) {
  const ir::Node& s = g.node(anchor);
  if (!softmax_over_last_axis(g, s)) return std::nullopt;
  const ValueId logits = *s.inputs[0];
  std::optional<NodeId> m2 = value_product(g, s.outputs[0]);
  if (!m2) return std::nullopt;
  const ir::Node& mm2 = g.node(*m2);
  if (mm2.inputs.size() != 2 || mm2.outputs.size() != 1 || !mm2.inputs[1]) return std::nullopt;
  AttentionMatch m;
  m.v = *mm2.inputs[1];
  m.output = mm2.outputs[0];
  const ir::Node* p = producer_of(g, logits);
  if (!p) return std::nullopt;
  ValueId scores = logits;
  std::optional<NodeId> mask_add;
  if (is_default_domain_op(*p, "Add") && p->inputs.size() == 2) {
    if (!p->inputs[0] || !p->inputs[1]) return std::nullopt;
    const bool a_scaled = scaled_operand(g, *p->inputs[0]), b_scaled = scaled_operand(g, *p->inputs[1]);
    if (a_scaled == b_scaled) return std::nullopt;
    scores = a_scaled ? *p->inputs[0] : *p->inputs[1];
    m.mask = a_scaled ? *p->inputs[1] : *p->inputs[0];
    m.has_mask = true;
    mask_add = p->id;
  }
  const ir::Node* n = producer_of(g, scores);
  if (!n || n->outputs.size() != 1 || n->outputs[0] != scores) return std::nullopt;
  std::optional<Scaling> scaling = match_scale_node(g, *n);
  if (!scaling) return std::nullopt;
  m.scale = scaling->scale;
  const ir::Node* m1 = producer_of(g, scaling->scores);
  if (!m1 || !is_default_domain_op(*m1, "MatMul") || m1->inputs.size() != 2 || m1->outputs.size() != 1 ||
      m1->outputs[0] != scaling->scores || !m1->inputs[0] || !m1->inputs[1])
    return std::nullopt;
  m.q = *m1->inputs[0];
  KeyInput key = match_key_transpose(g, *m1->inputs[1], m1->id);
  m.k = key.k;
  m.k_transposed = key.k_transposed;
  m.nodes = {anchor, m1->id, n->id, *m2};
  if (mask_add) m.nodes.push_back(*mask_add);
  if (key.transpose) m.nodes.push_back(*key.transpose);
  const NodeSet matched(m.nodes.begin(), m.nodes.end());
  if (matched.size() != m.nodes.size()) return std::nullopt;
  if (escapes_match(g, m.nodes, *m2, matched) || !has_outside_use(g, m.output, matched)) return std::nullopt;
  return m;
}

std::optional<FusedNodeSpec> attention_spec(const ir::Graph& g, const std::vector<NodeId>& nodes) {
  if (nodes.empty() || !g.try_node(nodes[0])) return std::nullopt;
  std::optional<AttentionMatch> m = attention_match(g, nodes[0]);
  if (!m || m->nodes != nodes) return std::nullopt;
  FusedNodeSpec spec{{m->q, m->k, m->v}, {}};
  if (m->has_mask) spec.inputs.push_back(m->mask);
  spec.attributes.emplace("scale", ir::AttributeValue{m->scale});
  spec.attributes.emplace("k_transposed", ir::AttributeValue{m->k_transposed});
  return spec;
}

}  // namespace dovra::optimizer
