#include "dovra-optimizer/fusion/fusion_pattern.hpp"

#include <algorithm>

#include "dovra-optimizer/fusion/predicates.hpp"
#include "dovra-optimizer/fusion/structural_matchers.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::optimizer {
namespace {

using ir::Dim;
using ir::NodeId;
using ir::ValueId;

// A bias broadcasts onto the product's trailing dimensions: equal or unit
// static extents, the same symbol, or a static unit against a symbol.
bool bias_dim_fits(const Dim& bias, const Dim& out) {
  if (bias.is_static() && out.is_static()) return *bias.static_extent() == 1 || bias == out;
  if (bias.is_symbolic() && out.is_symbolic()) return bias == out;
  return bias.is_static() && *bias.static_extent() == 1;
}

// The MatMul output and the Add's other operand: the fused kernels add the
// bias along the trailing axes only, so anything wider stays unfused.
bool bias_fits(const ir::Graph& g, const std::vector<NodeId>& nodes) {
  if (nodes.size() < 2) return false;
  std::optional<ValueId> product = first_output(g.node(nodes[0]));
  if (!product) return false;
  std::optional<ValueId> bias = other_input(g.node(nodes[1]), *product);
  if (!bias) return false;
  const std::vector<Dim>& b = g.value(*bias).shape;
  const std::vector<Dim>& o = g.value(*product).shape;
  if (b.size() > o.size()) return false;
  for (size_t i = 1; i <= b.size(); ++i)
    if (!bias_dim_fits(b[b.size() - i], o[o.size() - i])) return false;
  return true;
}

}  // namespace

FusionPattern FusionPattern::sequence(std::string name, std::vector<std::string> ops, std::string fused_op_type) {
  DOVRA_ASSERT(!ops.empty(), "fusion pattern must have at least one op");
  return FusionPattern(std::move(name), std::move(ops), std::move(fused_op_type), FusionKind::Sequence);
}

FusionPattern FusionPattern::layer_norm() {
  return FusionPattern("LayerNorm",
                       {"ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul", "Add"},
                       "LayerNormalization", FusionKind::LayerNorm);
}

FusionPattern FusionPattern::attention() {
  return FusionPattern("Attention", {"Softmax"}, "FusedAttention", FusionKind::Attention);
}

FusionPattern FusionPattern::gelu() { return FusionPattern("Gelu", {"Erf"}, "Gelu", FusionKind::Gelu); }

size_t FusionPattern::depth() const {
  switch (kind_) {
    case FusionKind::LayerNorm: return 9;
    case FusionKind::Attention: return 5;
    case FusionKind::Gelu: return 4;
    case FusionKind::Sequence: break;
  }
  return ops_.size() - 1;
}

std::optional<FusionMatch> FusionPattern::match_at(const ir::Graph& g, NodeId node) const {
  if (!g.try_node(node)) return std::nullopt;
  switch (kind_) {
    case FusionKind::Sequence: return match_sequence(g, node);
    case FusionKind::LayerNorm: return layer_norm_match(g, node);
    case FusionKind::Attention: {
      std::optional<AttentionMatch> m = attention_match(g, node);
      if (!m) return std::nullopt;
      std::vector<ValueId> inputs{m->q, m->k, m->v};
      if (m->has_mask) inputs.push_back(m->mask);
      return FusionMatch{std::move(m->nodes), std::move(inputs), m->output};
    }
    case FusionKind::Gelu: {
      std::optional<GeluMatch> m = gelu_match(g, node);
      if (!m) return std::nullopt;
      return FusionMatch{std::move(m->nodes), {m->x}, m->output};
    }
  }
  return std::nullopt;
}

std::optional<FusedNodeSpec> FusionPattern::node_spec(const ir::Graph& g, const FusionMatch& m) const {
  switch (kind_) {
    case FusionKind::Sequence: return FusedNodeSpec{m.inputs, {}};
    case FusionKind::LayerNorm: return layer_norm_spec(g, m.nodes);
    case FusionKind::Attention: return attention_spec(g, m.nodes);
    case FusionKind::Gelu: return gelu_spec(g, m.nodes);
  }
  return std::nullopt;
}

// Follows the chain through first fitting successors, without backtracking.
std::optional<FusionMatch> FusionPattern::match_sequence(const ir::Graph& g, NodeId anchor) const {
  if (!is_default_domain_op(g.node(anchor), ops_[0])) return std::nullopt;
  std::vector<NodeId> nodes{anchor};
  NodeSet matched{anchor};
  for (size_t i = 1; i < ops_.size(); ++i) {
    std::optional<NodeId> next;
    for (NodeId s : g.successor_nodes(nodes.back()))
      if (!matched.contains(s) && is_default_domain_op(g.node(s), ops_[i])) {
        next = s;
        break;
      }
    if (!next) return std::nullopt;
    nodes.push_back(*next);
    matched.insert(*next);
  }
  const ir::Node& last = g.node(nodes.back());
  if (escapes_match(g, nodes, nodes.back(), matched)) return std::nullopt;
  if (last.outputs.size() != 1 || !has_outside_use(g, last.outputs[0], matched)) return std::nullopt;
  if ((fused_op_type_ == "FusedGemm" || fused_op_type_ == "FusedMatMulBias") && !bias_fits(g, nodes))
    return std::nullopt;
  std::vector<ValueId> inputs = external_inputs(g, nodes);
  return FusionMatch{std::move(nodes), std::move(inputs), last.outputs[0]};
}

}  // namespace dovra::optimizer
