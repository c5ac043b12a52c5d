// The exact GELU written as (1 + Erf(x / sqrt 2)) * (x * 0.5) becomes one
// Gelu node reading x.
#include <algorithm>
#include <array>
#include <cmath>

#include "dovra-optimizer/fusion/predicates.hpp"
#include "dovra-optimizer/fusion/structural_matchers.hpp"

namespace dovra::optimizer {
namespace {

using ir::NodeId;
using ir::ValueId;

struct ConstantOp {
  std::string_view op;
  float constant;
};
using Alternatives = std::array<ConstantOp, 2>;

constexpr Alternatives kArgumentScaling{{{"Div", 1.4142135f}, {"Mul", 0.70710677f}}};
constexpr Alternatives kHalving{{{"Mul", 0.5f}, {"Div", 2.0f}}};

bool near(std::optional<float> k, float c) {
  return k && std::fabs(*k - c) <= std::max(std::fabs(c), 1.0f) * 1e-6f;
}

// The non-constant operand of a two-operand op with the table's constant;
// only a Mul may hold the constant in slot 0.
std::optional<ValueId> match_constant_operand(const ir::Graph& g, const ir::Node& n, const Alternatives& table) {
  if (n.inputs.size() != 2 || !n.inputs[0] || !n.inputs[1] || n.outputs.size() != 1) return std::nullopt;
  for (const ConstantOp& alt : table) {
    if (!is_default_domain_op(n, alt.op)) continue;
    if (near(scalar_f32_constant(g, *n.inputs[1]), alt.constant)) return n.inputs[0];
    if (alt.op == "Mul" && near(scalar_f32_constant(g, *n.inputs[0]), alt.constant)) return n.inputs[1];
  }
  return std::nullopt;
}

// Input 0 when present and not `not_this`, else input 1 under the same rule.
std::optional<ValueId> second_operand(const ir::Node& n, ValueId not_this) {
  for (size_t slot : {0, 1})
    if (std::optional<ValueId> in = input_at(n, slot); in && *in != not_this) return in;
  return std::nullopt;
}

// A two-input, one-output node of that op consuming `v` first.
const ir::Node* binary_consumer(const ir::Graph& g, ValueId v, std::string_view op) {
  std::optional<NodeId> c = first_consumer_with_op(g, v, op);
  if (!c) return nullptr;
  const ir::Node& n = g.node(*c);
  return n.inputs.size() == 2 && n.outputs.size() == 1 ? &n : nullptr;
}

}  // namespace

std::optional<GeluMatch> gelu_match(const ir::Graph& g, NodeId anchor) {
  const ir::Node& e = g.node(anchor);
  if (!is_default_domain_op(e, "Erf") || e.inputs.size() != 1 || e.outputs.size() != 1 || !e.inputs[0])
    return std::nullopt;
  const ValueId u = *e.inputs[0], erf = e.outputs[0];
  const ir::Node* c = producer_of(g, u);
  if (!c || first_output(*c) != u) return std::nullopt;
  std::optional<ValueId> x = match_constant_operand(g, *c, kArgumentScaling);
  if (!x) return std::nullopt;
  const ir::Node* a = binary_consumer(g, erf, "Add");
  if (!a) return std::nullopt;
  std::optional<ValueId> one = second_operand(*a, erf);
  std::optional<float> k = one ? scalar_f32_constant(g, *one) : std::nullopt;
  if (!k || !(std::fabs(*k - 1.0f) <= 1e-6f)) return std::nullopt;
  const ir::Node* m = binary_consumer(g, a->outputs[0], "Mul");
  if (!m) return std::nullopt;
  std::optional<ValueId> h = second_operand(*m, a->outputs[0]);
  const ir::Node* half = h ? producer_of(g, *h) : nullptr;
  if (!half || first_output(*half) != h || match_constant_operand(g, *half, kHalving) != x) return std::nullopt;
  GeluMatch match{{anchor, c->id, a->id, m->id, half->id}, *x, m->outputs[0]};
  const NodeSet matched(match.nodes.begin(), match.nodes.end());
  if (matched.size() != match.nodes.size()) return std::nullopt;
  if (escapes_match(g, match.nodes, m->id, matched) || !has_outside_use(g, match.output, matched))
    return std::nullopt;
  return match;
}

std::optional<FusedNodeSpec> gelu_spec(const ir::Graph& g, const std::vector<NodeId>& nodes) {
  if (nodes.empty() || !g.try_node(nodes[0])) return std::nullopt;
  std::optional<GeluMatch> m = gelu_match(g, nodes[0]);
  if (!m || m->nodes != nodes) return std::nullopt;
  return FusedNodeSpec{{m->x}, {}};
}

}  // namespace dovra::optimizer
