// SiLU(gate(A)) * up(A), gate and up 4-bit MatMulNBits projections of one
// input -> one MatMulNBits of both widths and a Split on the last axis that
// produces the gate and up values again, so the SiLU and the product read
// them unchanged.
#include <fmt/format.h>

#include "dovra-ep-cpu/graph_passes/cpu_passes.hpp"
#include "dovra-ep-cpu/graph_passes/rewrite_helpers.hpp"

namespace dovra::ep_cpu::graph_passes {
namespace {

constexpr uint64_t kMaxSize = (uint64_t{1} << 62) - 1;

struct ProjectionWeights {
  support::Bytes packed, scales;
  int64_t k, n, bits, block_size, accuracy_level;
  NodeId node;
  ValueId input, output, weight, scales_value;
};

bool is_silu_activation(const ir::Node& n) {
  if (n.inputs.size() != 1 || n.outputs.size() != 1) return false;
  if (n.op_type == "Silu") return n.domain == "com.microsoft";
  if (n.op_type != "Swish" || !n.domain.empty()) return false;
  const ir::AttributeValue* alpha = n.attribute("alpha");
  return !alpha || (alpha->as_float() && *alpha->as_float() == 1.0f);
}

bool has_only_known_matmulnbits_attributes(const ir::Node& n) {
  for (const auto& [name, value] : n.attributes)
    if (name != "K" && name != "N" && name != "bits" && name != "block_size" && name != "accuracy_level" &&
        name != "weight_prepacked")
      return false;
  return true;
}

bool last_dim_is(const ir::Value& v, int64_t extent) {
  return !v.shape.empty() && static_dim(v.shape.back()) == std::optional<uint64_t>(extent);
}

std::optional<ProjectionWeights> read_projection_weights(const Graph& g, NodeId id, const ByteSourceRef& weights) {
  const ir::Node* p = g.try_node(id);
  if (!p || p->op_type != "MatMulNBits" || p->domain != "com.microsoft" || p->outputs.size() != 1) return std::nullopt;
  if (p->inputs.size() < 3 || p->inputs.size() > 6) return std::nullopt;
  for (size_t slot = 3; slot < p->inputs.size(); ++slot)
    if (p->inputs[slot]) return std::nullopt;
  if (!has_only_known_matmulnbits_attributes(*p)) return std::nullopt;
  if (!p->inputs[0] || !p->inputs[1] || !p->inputs[2]) return std::nullopt;
  const std::optional<int64_t> k = positive_int_attribute(*p, "K"), n = positive_int_attribute(*p, "N"),
                               block = positive_int_attribute(*p, "block_size");
  if (!k || !n || !block) return std::nullopt;
  if (int_attribute_or(*p, "bits", 4) != std::optional<int64_t>(4)) return std::nullopt;
  if (int_attribute_or(*p, "weight_prepacked", 0) != std::optional<int64_t>(0)) return std::nullopt;
  if (*block < 16 || (*block & (*block - 1)) != 0 || static_cast<uint64_t>(*block) > kMaxSize) return std::nullopt;
  const ir::Value& a = g.value(*p->inputs[0]);
  const ir::Value& out = g.value(p->outputs[0]);
  if (a.dtype != DataType::Float32 || !last_dim_is(a, *k)) return std::nullopt;
  if (out.dtype != DataType::Float32 || !last_dim_is(out, *n)) return std::nullopt;
  const uint64_t blocks = (static_cast<uint64_t>(*k) + *block - 1) / *block;
  const uint64_t half_block = static_cast<uint64_t>(*block) / 2;
  uint64_t rows = 0, packed_bytes = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(*n), blocks, &rows) || rows > kMaxSize) return std::nullopt;
  if (__builtin_mul_overflow(rows, half_block, &packed_bytes)) return std::nullopt;
  const uint64_t weight_dims[3] = {static_cast<uint64_t>(*n), blocks, half_block};
  std::optional<support::Bytes> packed =
      exact_initializer_bytes(g, *p->inputs[1], DataType::Uint8, weight_dims, weights);
  if (!packed) return std::nullopt;
  const uint64_t flat_scales[1] = {rows};
  const uint64_t square_scales[2] = {static_cast<uint64_t>(*n), blocks};
  std::optional<support::Bytes> scales =
      exact_initializer_bytes(g, *p->inputs[2], DataType::Float32, flat_scales, weights);
  if (!scales) scales = exact_initializer_bytes(g, *p->inputs[2], DataType::Float32, square_scales, weights);
  if (!scales) return std::nullopt;
  const ir::AttributeValue* level = p->attribute("accuracy_level");
  return ProjectionWeights{std::move(*packed), std::move(*scales), *k, *n, 4, *block,
                           level && level->as_int() ? *level->as_int() : 0,
                           id, *p->inputs[0], p->outputs[0], *p->inputs[1], *p->inputs[2]};
}

bool projections_compatible(const ProjectionWeights& gate, const ProjectionWeights& up, const Graph& g) {
  if (gate.input != up.input || gate.k != up.k || gate.bits != up.bits || gate.block_size != up.block_size ||
      gate.accuracy_level != up.accuracy_level)
    return false;
  const std::vector<ir::Dim>& a = g.value(gate.output).shape;
  const std::vector<ir::Dim>& b = g.value(up.output).shape;
  return a.size() == b.size() && std::equal(a.begin(), a.end() - 1, b.begin());
}

// The gate and up projections behind SiLU node `s`, if the pattern holds.
std::optional<std::pair<ProjectionWeights, ProjectionWeights>> match(const Graph& g, const ir::Node& s,
                                                                     const ByteSourceRef& weights) {
  if (!s.inputs[0]) return std::nullopt;
  const ValueId gate = *s.inputs[0], y = s.outputs[0];
  if (is_graph_output(g, gate) || is_graph_output(g, y) || !used_only_by(g, gate, s.id)) return std::nullopt;
  std::optional<NodeId> mul_id = sole_consumer(g, y);
  if (!mul_id) return std::nullopt;
  const ir::Node& mul = g.node(*mul_id);
  if (mul.op_type != "Mul" || !is_default_domain(mul.domain) || mul.inputs.size() != 2 || mul.outputs.size() != 1)
    return std::nullopt;
  std::optional<ValueId> up;
  if (mul.inputs[0] == y) up = mul.inputs[1];
  else if (mul.inputs[1] == y) up = mul.inputs[0];
  if (!up || *up == gate || is_graph_output(g, *up) || !used_only_by(g, *up, mul.id)) return std::nullopt;
  const ir::Value &gv = g.value(gate), &uv = g.value(*up);
  if (!gv.producer || !uv.producer || *gv.producer == *uv.producer) return std::nullopt;
  std::optional<ProjectionWeights> pg = read_projection_weights(g, *gv.producer, weights);
  std::optional<ProjectionWeights> pu = read_projection_weights(g, *uv.producer, weights);
  if (!pg || !pu || pg->output != gate || pu->output != *up || !projections_compatible(*pg, *pu, g))
    return std::nullopt;
  int64_t total = 0;
  if (__builtin_add_overflow(pg->n, pu->n, &total)) return std::nullopt;
  return std::pair{std::move(*pg), std::move(*pu)};
}

support::Bytes concatenated(const support::Bytes& a, const support::Bytes& b) {
  std::vector<uint8_t> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.data(), a.data() + a.size());
  out.insert(out.end(), b.data(), b.data() + b.size());
  return support::Bytes(std::move(out));
}

void fuse_projections(Graph& g, NameAllocator& names, const ProjectionWeights& gate, const ProjectionWeights& up) {
  const uint32_t id = gate.node.value;
  const uint64_t nt = static_cast<uint64_t>(gate.n) + static_cast<uint64_t>(up.n);
  const uint64_t blocks = (static_cast<uint64_t>(gate.k) + gate.block_size - 1) / gate.block_size;
  const ValueId packed =
      add_initializer(g, names, fmt::format("__dovra_fused_projection_{}_weight", id), DataType::Uint8,
                      {nt, blocks, static_cast<uint64_t>(gate.bits * gate.block_size / 8)},
                      concatenated(gate.packed, up.packed));
  const ValueId scales = add_initializer(g, names, fmt::format("__dovra_fused_projection_{}_scales", id),
                                         DataType::Float32, {nt, blocks}, concatenated(gate.scales, up.scales));
  const int64_t widths[2] = {gate.n, up.n};
  const ValueId split = add_initializer(g, names, fmt::format("__dovra_fused_projection_{}_split", id),
                                        DataType::Int64, {2}, bytes_from_i64_values(widths));
  std::vector<ir::Dim> shape = g.value(gate.output).shape;
  shape.back() = ir::Dim::fixed(nt);
  const ValueId fused_out = add_named_value(g, names, fmt::format("__dovra_fused_projection_{}_output", id),
                                            DataType::Float32, std::move(shape));
  ir::Node fused = g.node(gate.node);
  fused.name = names.claim(fmt::format("fused_projection_gate_up_{}", id));
  fused.inputs = {gate.input, packed, scales};
  fused.outputs = {fused_out};
  fused.attributes.insert_or_assign("N", ir::AttributeValue{static_cast<int64_t>(nt)});
  g.remove_node(gate.node);
  g.remove_node(up.node);
  g.add_node(std::move(fused));
  g.add_node(split_node(names.claim(fmt::format("fused_projection_split_{}", id)), fused_out, split,
                        {gate.output, up.output}, -1));
  for (ValueId v : {gate.weight, gate.scales_value, up.weight, up.scales_value}) drop_unused_initializer(g, v);
}

}  // namespace

PassResult<> CpuProjectionFusion::run(Graph& graph, const ByteSourceRef& weights) const {
  if (!enabled_) return support::ok;
  NameAllocator names(graph);
  bool changed = false;
  for (NodeId id : candidates(graph, is_silu_activation)) {
    const ir::Node* s = graph.try_node(id);
    if (!s) continue;
    std::optional<std::pair<ProjectionWeights, ProjectionWeights>> m = match(graph, *s, weights);
    if (!m) continue;
    fuse_projections(graph, names, m->first, m->second);
    changed = true;
  }
  return finish_run(*this, graph, changed);
}

}  // namespace dovra::ep_cpu::graph_passes
