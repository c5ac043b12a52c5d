// Layer normalisation written out as
//   (x - ReduceMean(x)) / Sqrt(ReduceMean((x - ReduceMean(x)) ^ 2) + eps) * gamma + beta
// becomes one LayerNormalization node over the reduced axis.
#include <cmath>
#include <cstring>

#include "dovra-optimizer/fusion/predicates.hpp"
#include "dovra-optimizer/fusion/structural_matchers.hpp"

namespace dovra::optimizer {
namespace {

using ir::NodeId;
using ir::ValueId;

// The Sub consumers of the mean that read it in some slot, ascending.
std::vector<NodeId> centring_candidates(const ir::Graph& g, ValueId mean) {
  std::vector<NodeId> out;
  for (NodeId c : g.consumers(mean))
    if (is_default_domain_op(g.node(c), "Sub") && has_input(g.node(c), mean)) out.push_back(c);
  return out;
}

// Follows `op` from the first output of `from`.
std::optional<NodeId> next_consumer(const ir::Graph& g, NodeId from, std::string_view op) {
  std::optional<ValueId> out = first_output(g.node(from));
  if (!out) return std::nullopt;
  return first_consumer_with_op(g, *out, op);
}

// The node list of a match through the centring S, or none.
std::optional<std::vector<NodeId>> chain_from(const ir::Graph& g, NodeId r1, NodeId s,
                                              const std::vector<NodeId>& subs) {
  if (g.node(s).outputs.size() != 1) return std::nullopt;
  std::vector<NodeId> list{r1, s};
  NodeId last = s;
  for (std::string_view op : {"Pow", "ReduceMean", "Add", "Sqrt", "Div"}) {
    std::optional<NodeId> next = next_consumer(g, last, op);
    if (!next) return std::nullopt;
    list.push_back(last = *next);
  }
  const NodeId q = list[5], d = list[6];
  std::optional<ValueId> sigma = first_output(g.node(q));
  std::optional<ValueId> numerator = sigma ? other_input(g.node(d), *sigma) : std::nullopt;
  if (!numerator) return std::nullopt;
  std::optional<NodeId> s2;
  for (NodeId c : subs)
    if (first_output(g.node(c)) == numerator) {
      s2 = c;
      break;
    }
  if (!s2) return std::nullopt;
  std::optional<NodeId> m = next_consumer(g, d, "Mul");
  std::optional<NodeId> b = m ? next_consumer(g, *m, "Add") : std::nullopt;
  if (!b) return std::nullopt;
  list.push_back(*m);
  list.push_back(*b);
  if (*s2 != s) list.push_back(*s2);
  return list;
}

// The centring reads (x, mean) in this order, as two inputs.
bool centres(const ir::Node& sub, ValueId x, ValueId mean) {
  return sub.inputs.size() == 2 && sub.inputs[0] == x && sub.inputs[1] == mean;
}

// A one-dimensional Int64 tensor's elements.
std::optional<std::vector<int64_t>> int64_list(const ir::TensorData& t) {
  if (t.dtype != ir::DataType::Int64 || t.dims.size() != 1) return std::nullopt;
  if (t.data.size() % 8 != 0 || t.data.size() != 8 * t.dims[0]) return std::nullopt;
  std::vector<int64_t> out(t.dims[0]);
  for (size_t i = 0; i < out.size(); ++i) {
    uint64_t bits = 0;
    for (size_t b = 0; b < 8; ++b) bits |= uint64_t{t.data.data()[8 * i + b]} << (8 * b);
    out[i] = static_cast<int64_t>(bits);
  }
  return out;
}

// The axes input of an opset-18 ReduceMean: an inline initializer, or a
// Constant node's "value" tensor or "value_ints".
std::optional<std::vector<int64_t>> axes_from_input(const ir::Graph& g, ValueId axes) {
  if (auto it = g.initializers.find(axes); it != g.initializers.end())
    if (const ir::TensorData* t = it->second.inline_data()) return int64_list(*t);
  const ir::Node* constant = producer_of(g, axes);
  if (!constant || !is_default_domain_op(*constant, "Constant")) return std::nullopt;
  if (const ir::AttributeValue* value = constant->attribute("value")) {
    if (const ir::TensorData* t = value->as_tensor()) return int64_list(*t);
  }
  const ir::AttributeValue* ints = constant->attribute("value_ints");
  if (!ints || !ints->as_ints()) return std::nullopt;
  return *ints->as_ints();
}

// LayerNormalization normalises from its axis to the end, so only the last
// axis of an input of known rank gives the same result. An empty shape is
// a scalar or unknown: neither fuses.
bool is_last_axis(const ir::Graph& g, ValueId x, int64_t axis) {
  const ir::Value* v = g.try_value(x);
  if (!v || v->shape.empty()) return false;
  const int64_t rank = static_cast<int64_t>(v->shape.size());
  return axis == -1 || axis == rank - 1;
}

// The kernel takes scale and shift as one row of the normalised length, so
// they must be shaped [1, ..., 1, n] with n the input's last extent: a
// scalar, a [n, 1] or a per-row tensor broadcasts differently.
bool is_row_of(const ir::Graph& g, ValueId operand, ValueId x) {
  const ir::Value* v = g.try_value(operand);
  const ir::Value* in = g.try_value(x);
  if (!v || !in || v->shape.empty() || in->shape.empty()) return false;
  if (v->shape.back() != in->shape.back()) return false;
  for (size_t i = 0; i + 1 < v->shape.size(); ++i)
    if (v->shape[i] != ir::Dim::fixed(1)) return false;
  return true;
}

// The numbers the fused kernel assumes: the mean is taken of x itself, the
// variance is the mean of the centred values squared (exponent the constant
// 2), and the division is centred input over the root of variance + eps.
bool computes_variance_and_root(const ir::Graph& g, const std::vector<NodeId>& nodes, ValueId x) {
  const ir::Node &r1 = g.node(nodes[0]), &s = g.node(nodes[1]), &p = g.node(nodes[2]), &r2 = g.node(nodes[3]);
  const ir::Node &e = g.node(nodes[4]), &q = g.node(nodes[5]), &d = g.node(nodes[6]);
  const ir::Node& s2 = nodes.size() == 10 ? g.node(nodes[9]) : s;
  if (input_at(r1, 0) != x) return false;
  if (p.inputs.size() != 2 || p.inputs[0] != s.outputs[0] || p.outputs.empty()) return false;
  std::optional<float> exponent = p.inputs[1] ? scalar_f32_constant(g, *p.inputs[1]) : std::nullopt;
  if (exponent != 2.0f) return false;
  if (input_at(r2, 0) != p.outputs[0] || e.outputs.empty() || q.outputs.empty()) return false;
  if (q.inputs.size() != 1 || q.inputs[0] != e.outputs[0]) return false;
  return d.inputs.size() == 2 && d.inputs[0] == s2.outputs[0] && d.inputs[1] == q.outputs[0];
}

}  // namespace

std::optional<int64_t> single_reduction_axis(const ir::Graph& g, const ir::Node& reduce_mean) {
  if (const ir::AttributeValue* keep = reduce_mean.attribute("keepdims"); keep && keep->as_int() && *keep->as_int() != 1)
    return std::nullopt;
  std::optional<std::vector<int64_t>> axes;
  if (const ir::AttributeValue* attr = reduce_mean.attribute("axes"); attr && attr->as_ints()) {
    axes = *attr->as_ints();
  } else {
    std::optional<ValueId> input = input_at(reduce_mean, 1);
    if (!input) return std::nullopt;
    axes = axes_from_input(g, *input);
  }
  if (!axes || axes->size() != 1) return std::nullopt;
  return (*axes)[0];
}

std::optional<FusionMatch> layer_norm_match(const ir::Graph& g, NodeId anchor) {
  const ir::Node& r1 = g.node(anchor);
  if (!is_default_domain_op(r1, "ReduceMean") || r1.outputs.size() != 1) return std::nullopt;
  const std::vector<NodeId> subs = centring_candidates(g, r1.outputs[0]);
  for (NodeId s : subs) {
    std::optional<std::vector<NodeId>> list = chain_from(g, anchor, s, subs);
    if (!list) continue;
    const NodeSet matched(list->begin(), list->end());
    if (matched.size() != list->size()) continue;
    const NodeId b = (*list)[8];
    if (escapes_match(g, *list, b, matched)) continue;
    if (g.node(b).outputs.size() != 1 || !has_outside_use(g, g.node(b).outputs[0], matched)) continue;
    if (!layer_norm_spec(g, *list)) continue;
    std::vector<ValueId> inputs = external_inputs(g, *list);
    return FusionMatch{std::move(*list), std::move(inputs), g.node(b).outputs[0]};
  }
  return std::nullopt;
}

std::optional<FusedNodeSpec> layer_norm_spec(const ir::Graph& g, const std::vector<NodeId>& nodes) {
  if (nodes.size() != 9 && nodes.size() != 10) return std::nullopt;
  const ir::Node &r1 = g.node(nodes[0]), &s = g.node(nodes[1]), &p = g.node(nodes[2]), &r2 = g.node(nodes[3]);
  const ir::Node &e = g.node(nodes[4]), &d = g.node(nodes[6]), &m = g.node(nodes[7]), &b = g.node(nodes[8]);
  const ir::Node& s2 = nodes.size() == 10 ? g.node(nodes[9]) : s;
  for (const ir::Node* n : {&r1, &s, &s2, &r2, &d, &m})
    if (n->outputs.empty()) return std::nullopt;
  const ValueId mean = r1.outputs[0], centred = s.outputs[0], variance = r2.outputs[0];
  const ValueId numerator = s2.outputs[0], quotient = d.outputs[0], scaled = m.outputs[0];
  if (!has_input(s, mean) || !has_input(s2, mean) || !has_input(p, centred) || !has_input(d, numerator) ||
      !has_input(m, quotient) || !has_input(b, scaled))
    return std::nullopt;
  std::optional<ValueId> x = other_input(s, mean);
  if (!x || !has_input(s2, *x) || !centres(s, *x, mean) || !centres(s2, *x, mean)) return std::nullopt;
  std::optional<ValueId> gamma = other_input(m, quotient);
  std::optional<ValueId> beta = other_input(b, scaled);
  if (!gamma || !beta) return std::nullopt;
  std::optional<ValueId> eps_operand = other_input(e, variance);
  std::optional<float> eps = eps_operand ? scalar_f32_constant(g, *eps_operand) : std::nullopt;
  if (!eps) return std::nullopt;
  std::optional<int64_t> a1 = single_reduction_axis(g, r1), a2 = single_reduction_axis(g, r2);
  if (!a1 || !a2 || *a1 != *a2 || !is_last_axis(g, *x, *a1)) return std::nullopt;
  if (!is_row_of(g, *gamma, *x) || !is_row_of(g, *beta, *x)) return std::nullopt;
  if (!computes_variance_and_root(g, nodes, *x)) return std::nullopt;
  FusedNodeSpec spec{{*x, *gamma, *beta}, {}};
  spec.attributes.emplace("axis", ir::AttributeValue{*a1});
  spec.attributes.emplace("epsilon", ir::AttributeValue{*eps});
  return spec;
}

}  // namespace dovra::optimizer
