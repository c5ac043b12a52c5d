// MatMuls (or FusedMatMulBias nodes) that read one activation with constant
// [K, N] weights -> one product against the weights side by side, and a
// Split on the last axis that produces every former output again.
//
// Works in sweeps: each merges the first eligible family and starts over,
// since a merged node may join a later family on the same input.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "dovra-ep-cpu/graph_passes/cpu_passes.hpp"
#include "dovra-ep-cpu/graph_passes/rewrite_helpers.hpp"

namespace dovra::ep_cpu::graph_passes {
namespace {

struct SiblingMember {
  bool has_bias;
  ValueId bias;
  int64_t n, k;
  NodeId node;
  ValueId weight, output;
  support::Bytes weight_bytes, bias_bytes;
};

bool is_plain_matmul(const ir::Node& n) { return n.op_type == "MatMul" && n.domain.empty(); }
bool is_matmul_bias(const ir::Node& n) { return n.op_type == "FusedMatMulBias" && n.domain == "com.microsoft"; }

// Bytes per element of the types whose rows can be copied bytewise; 0 for
// string and the sub-byte types.
uint64_t element_size(DataType t) {
  switch (t) {
    case DataType::Undefined: case DataType::String: case DataType::Uint4: case DataType::Int4:
    case DataType::Float4E2M1: case DataType::Uint2: case DataType::Int2:
      return 0;
    default:
      return ir::storage_bytes(t, 1);
  }
}

// Attribute maps of plain kinds that agree key by key; any other kind is
// treated as different.
bool same_attributes(const ir::Node& a, const ir::Node& b) {
  if (a.attributes.size() != b.attributes.size()) return false;
  for (auto ia = a.attributes.begin(), ib = b.attributes.begin(); ia != a.attributes.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.v.index() != ib->second.v.index()) return false;
    const auto& x = ia->second.v;
    const auto& y = ib->second.v;
    switch (ia->second.kind()) {
      case ir::AttributeValue::Int: if (std::get<0>(x) != std::get<0>(y)) return false; break;
      case ir::AttributeValue::Float: if (std::get<1>(x) != std::get<1>(y)) return false; break;
      case ir::AttributeValue::String: if (std::get<2>(x) != std::get<2>(y)) return false; break;
      case ir::AttributeValue::Ints: if (std::get<3>(x) != std::get<3>(y)) return false; break;
      case ir::AttributeValue::Floats: if (std::get<4>(x) != std::get<4>(y)) return false; break;
      case ir::AttributeValue::Strings: if (std::get<5>(x) != std::get<5>(y)) return false; break;
      default: return false;
    }
  }
  return true;
}

std::optional<SiblingMember> read_member(const Graph& g, const ir::Node& node, const ByteSourceRef& weights) {
  const bool bias = is_matmul_bias(node);
  if (is_graph_output(g, node.outputs[0])) return std::nullopt;
  if (node.inputs.size() != (bias ? 3u : 2u) || !node.inputs[1] || (bias && !node.inputs[2])) return std::nullopt;
  const ir::Value& w = g.value(*node.inputs[1]);
  if (w.shape.size() != 2 || !w.shape[0].is_static() || !w.shape[1].is_static()) return std::nullopt;
  const uint64_t dims[2] = {*w.shape[0].static_extent(), *w.shape[1].static_extent()};
  if (element_size(w.dtype) == 0 || dims[0] > INT64_MAX || dims[1] > INT64_MAX) return std::nullopt;
  std::optional<support::Bytes> wb = exact_initializer_bytes(g, w.id, w.dtype, dims, weights);
  if (!wb) return std::nullopt;
  SiblingMember m{bias, ValueId(), static_cast<int64_t>(dims[1]), static_cast<int64_t>(dims[0]),
                  node.id, w.id, node.outputs[0], std::move(*wb), {}};
  if (bias) {
    const ir::Value& b = g.value(*node.inputs[2]);
    if (b.shape.size() != 1 || static_dim(b.shape[0]) != std::optional<uint64_t>(dims[1])) return std::nullopt;
    std::optional<support::Bytes> bb = exact_initializer_bytes(g, b.id, b.dtype, std::span(dims + 1, 1), weights);
    if (!bb || element_size(b.dtype) == 0) return std::nullopt;
    m.bias = b.id;
    m.bias_bytes = std::move(*bb);
  }
  return m;
}

// The group's members in merge order, or none when it is not mergeable.
std::optional<std::vector<SiblingMember>> eligible(const Graph& g, const std::vector<NodeId>& group,
                                                   const ByteSourceRef& weights) {
  if (group.size() < 2) return std::nullopt;
  const ir::Node& first = g.node(group[0]);
  const bool bias_kind = is_matmul_bias(first);
  std::vector<SiblingMember> members;
  for (NodeId id : group) {
    const ir::Node& n = g.node(id);
    if (is_matmul_bias(n) != bias_kind) continue;
    if (!same_attributes(first, n)) return std::nullopt;
    std::optional<SiblingMember> m = read_member(g, n, weights);
    if (!m) return std::nullopt;
    members.push_back(std::move(*m));
  }
  if (members.size() < 2) return std::nullopt;
  const ir::Value& w0 = g.value(members[0].weight);
  for (const SiblingMember& m : members) {
    if (m.k != members[0].k || g.value(m.weight).dtype != w0.dtype) return std::nullopt;
    if (bias_kind && g.value(m.bias).dtype != g.value(members[0].bias).dtype) return std::nullopt;
  }
  std::stable_sort(members.begin(), members.end(), [](const SiblingMember& a, const SiblingMember& b) {
    return a.n != b.n ? a.n > b.n : a.node < b.node;
  });
  return members;
}

support::Bytes merged_weight(const std::vector<SiblingMember>& members, uint64_t k, uint64_t nt, uint64_t e) {
  std::vector<uint8_t> out;
  out.reserve(k * nt * e);
  for (uint64_t r = 0; r < k; ++r)
    for (const SiblingMember& m : members) {
      const uint64_t row = static_cast<uint64_t>(m.n) * e;
      const uint8_t* src = m.weight_bytes.data() + r * row;
      out.insert(out.end(), src, src + row);
    }
  return support::Bytes(std::move(out));
}

void merge(Graph& g, NameAllocator& names, ValueId x, const std::vector<SiblingMember>& members) {
  const SiblingMember& lead = members[0];
  const uint32_t id = lead.node.value;
  uint64_t nt = 0;
  std::vector<int64_t> sizes;
  for (const SiblingMember& m : members) {
    nt += static_cast<uint64_t>(m.n);
    sizes.push_back(m.n);
  }
  const DataType wtype = g.value(lead.weight).dtype;
  const uint64_t k = static_cast<uint64_t>(lead.k);
  ir::Node node;
  node.op_type = lead.has_bias ? "FusedMatMulBias" : "MatMul";
  node.domain = lead.has_bias ? "com.microsoft" : "";
  node.attributes = g.node(lead.node).attributes;
  node.inputs = {x, add_initializer(g, names, fmt::format("__dovra_sibling_merged_{}_weight", id), wtype, {k, nt},
                                    merged_weight(members, k, nt, element_size(wtype)))};
  if (lead.has_bias) {
    std::vector<uint8_t> bias;
    for (const SiblingMember& m : members) bias.insert(bias.end(), m.bias_bytes.data(), m.bias_bytes.data() + m.bias_bytes.size());
    node.inputs.emplace_back(add_initializer(g, names, fmt::format("__dovra_sibling_merged_{}_bias", id),
                                             g.value(lead.bias).dtype, {nt}, support::Bytes(std::move(bias))));
  }
  const ir::Value& out0 = g.value(lead.output);
  std::vector<ir::Dim> shape = out0.shape;
  if (!shape.empty()) shape.back() = ir::Dim::fixed(nt);
  const int64_t axis = static_cast<int64_t>(shape.size()) - 1;
  const ValueId merged_out = g.add_value(out0.dtype, std::move(shape));
  node.outputs = {merged_out};
  g.add_node(std::move(node));
  const ValueId split_sizes = add_initializer(g, names, fmt::format("__dovra_sibling_merged_{}_split_sizes", id),
                                              DataType::Int64, {members.size()}, bytes_from_i64_values(sizes));
  std::vector<ValueId> outputs;
  for (const SiblingMember& m : members) outputs.push_back(m.output);
  g.add_node(split_node("", merged_out, split_sizes, std::move(outputs), axis));
  for (const SiblingMember& m : members) {
    g.remove_node(m.node);
    drop_unused_initializer(g, m.weight);
    if (m.has_bias) drop_unused_initializer(g, m.bias);
  }
}

// Nodes of either kind grouped by the activation they read, ids ascending.
std::map<ValueId, std::vector<NodeId>> group_by_input(const Graph& g) {
  std::map<ValueId, std::vector<NodeId>> groups;
  g.nodes.for_each([&](const ir::Node& n) {
    if ((is_plain_matmul(n) || is_matmul_bias(n)) && n.outputs.size() == 1 && !n.inputs.empty() && n.inputs[0])
      groups[*n.inputs[0]].push_back(n.id);
  });
  return groups;
}

}  // namespace

PassResult<> CpuSiblingProjectionMerge::run(Graph& graph, const ByteSourceRef& weights) const {
  NameAllocator names(graph);
  bool changed = false;
  for (bool merged = true; merged;) {
    merged = false;
    for (const auto& [x, group] : group_by_input(graph)) {
      std::optional<std::vector<SiblingMember>> members = eligible(graph, group, weights);
      if (!members) continue;
      merge(graph, names, x, *members);
      merged = changed = true;
      break;
    }
  }
  return finish_run(*this, graph, changed);
}

}  // namespace dovra::ep_cpu::graph_passes
