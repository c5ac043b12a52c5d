#include "dovra-optimizer/fusion/predicates.hpp"

#include <algorithm>
#include <cstring>

namespace dovra::optimizer {

using ir::NodeId;
using ir::ValueId;

bool is_default_domain_op(const ir::Node& node, std::string_view op) {
  return node.op_type == op && (node.domain.empty() || node.domain == "ai.onnx");
}

std::optional<NodeId> first_consumer_with_op(const ir::Graph& g, ValueId value, std::string_view op) {
  if (!g.try_value(value)) return std::nullopt;
  for (NodeId c : g.consumers(value))
    if (is_default_domain_op(g.node(c), op)) return c;
  return std::nullopt;
}

namespace {

const ir::TensorData* inline_f32(const ir::Graph& g, ValueId value) {
  auto it = g.initializers.find(value);
  if (it == g.initializers.end()) return nullptr;
  const ir::TensorData* data = it->second.inline_data();
  if (!data || data->dtype != ir::DataType::Float32 || data->data.size() < 4) return nullptr;
  return data;
}

float first_f32(const ir::TensorData& t) {
  uint8_t b[4];
  std::memcpy(b, t.data.data(), 4);
  const uint32_t bits = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

std::optional<float> scalar_f32_constant(const ir::Graph& g, ValueId value) {
  const ir::TensorData* t = inline_f32(g, value);
  if (!t) return std::nullopt;
  uint64_t count = 1;
  for (uint64_t d : t->dims) count *= d;
  if (count != 1) return std::nullopt;
  return first_f32(*t);
}

bool has_outside_use(const ir::Graph& g, ValueId value, const NodeSet& matched) {
  const ir::Value* v = g.try_value(value);
  if (!v) return false;
  if (v->is_graph_output) return true;
  return std::any_of(v->consumers.begin(), v->consumers.end(),
                     [&](const ir::ConsumerPair& p) { return !matched.contains(p.node); });
}

bool escapes_match(const ir::Graph& g, const std::vector<NodeId>& nodes, NodeId final_node, const NodeSet& matched) {
  for (NodeId n : nodes) {
    if (n == final_node) continue;
    for (ValueId out : g.node(n).outputs)
      if (has_outside_use(g, out, matched)) return true;
  }
  return false;
}

std::optional<ValueId> input_at(const ir::Node& n, size_t slot) {
  return slot < n.inputs.size() ? n.inputs[slot] : std::nullopt;
}

std::optional<ValueId> first_output(const ir::Node& n) {
  if (n.outputs.empty()) return std::nullopt;
  return n.outputs[0];
}

std::optional<ValueId> other_input(const ir::Node& n, ValueId not_this) {
  for (const std::optional<ValueId>& in : n.inputs)
    if (in && *in != not_this) return in;
  return std::nullopt;
}

bool has_input(const ir::Node& n, ValueId v) {
  return std::any_of(n.inputs.begin(), n.inputs.end(), [&](const std::optional<ValueId>& in) { return in == v; });
}

const ir::Node* producer_of(const ir::Graph& g, ValueId v) {
  const ir::Value* value = g.try_value(v);
  if (!value || !value->producer) return nullptr;
  return g.try_node(*value->producer);
}

// Every external input once, in node and slot order.
std::vector<ValueId> external_inputs(const ir::Graph& g, const std::vector<NodeId>& nodes) {
  std::unordered_set<ValueId> produced;
  for (NodeId n : nodes)
    for (ValueId out : g.node(n).outputs) produced.insert(out);
  std::vector<ValueId> inputs;
  std::unordered_set<ValueId> seen;
  for (NodeId n : nodes)
    for (const std::optional<ValueId>& in : g.node(n).inputs)
      if (in && !produced.contains(*in) && seen.insert(*in).second) inputs.push_back(*in);
  return inputs;
}

}  // namespace dovra::optimizer
