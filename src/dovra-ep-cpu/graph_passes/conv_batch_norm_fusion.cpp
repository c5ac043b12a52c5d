// Conv -> BatchNormalization [-> Relu] -> one Conv. The normalisation is
// folded into new weight and bias constants, a single following Relu becomes
// the Conv's "activation", and the Conv writes the last absorbed node's
// output value, so readers and graph outputs keep their value and name.
//
// Built with floating-point contraction off: the fold rounds every product
// and sum on its own, exactly as a scalar reference does.
#include <cmath>

#include <fmt/format.h>

#include "dovra-ep-cpu/graph_passes/cpu_passes.hpp"
#include "dovra-ep-cpu/graph_passes/rewrite_helpers.hpp"

namespace dovra::ep_cpu::graph_passes {
namespace {

constexpr float kConvBatchNormFusionDefaultEpsilon = 1e-5f;

struct ConvBatchNorm {
  NodeId conv, norm;
  std::optional<NodeId> relu;
  ValueId x, weight, out;
  std::optional<ValueId> old_bias;
  ValueId params[4];  // scale, B, mean, var
  std::vector<uint64_t> weight_dims;
  std::vector<float> w, bias, folded_bias;
};

bool is_batch_norm(const ir::Node& n) { return n.op_type == "BatchNormalization" && is_default_domain(n.domain); }

std::optional<std::vector<float>> exact_f32(const Graph& g, ValueId v, std::span<const uint64_t> dims,
                                            const ByteSourceRef& weights) {
  std::optional<support::Bytes> bytes = exact_initializer_bytes(g, v, DataType::Float32, dims, weights);
  if (!bytes) return std::nullopt;
  return f32_values_from_bytes(bytes->span());
}

// The Conv feeding `norm` with its constants read, or none.
std::optional<ConvBatchNorm> match_conv(const Graph& g, const ir::Node& norm, const ByteSourceRef& weights) {
  if (norm.inputs.size() != 5 || norm.outputs.size() != 1 || !norm.inputs[0]) return std::nullopt;
  // Only inference mode normalises with the stored statistics.
  if (int_attribute_or(norm, "training_mode", 0) != std::optional<int64_t>(0)) return std::nullopt;
  const ValueId x = *norm.inputs[0];
  const ir::Node* conv = sole_output_producer(g, x);
  if (!conv || conv->op_type != "Conv" || !is_default_domain(conv->domain)) return std::nullopt;
  if (conv->attribute("activation")) return std::nullopt;
  if (is_graph_output(g, x) || !used_only_by(g, x, norm.id)) return std::nullopt;
  if (g.value(x).dtype != DataType::Float32 || g.value(norm.outputs[0]).dtype != DataType::Float32)
    return std::nullopt;
  if (conv->inputs.size() < 2 || !conv->inputs[1]) return std::nullopt;
  ConvBatchNorm m{conv->id, norm.id, std::nullopt, x, *conv->inputs[1], norm.outputs[0], {}, {}, {}, {}, {}, {}};
  std::optional<InitializerInfo> w = initializer_info(g, m.weight);
  if (!w || w->dtype != DataType::Float32 || w->dims.size() != 4 || w->dims[0] == 0) return std::nullopt;
  m.weight_dims.assign(w->dims.begin(), w->dims.end());
  const uint64_t channels[1] = {m.weight_dims[0]};
  std::optional<std::vector<float>> wv = exact_f32(g, m.weight, m.weight_dims, weights);
  if (!wv) return std::nullopt;
  m.w = std::move(*wv);
  if (conv->inputs.size() >= 3 && conv->inputs[2]) {
    m.old_bias = *conv->inputs[2];
    std::optional<std::vector<float>> b = exact_f32(g, *m.old_bias, channels, weights);
    if (!b) return std::nullopt;
    m.bias = std::move(*b);
  } else {
    m.bias.assign(channels[0], 0.0f);
  }
  for (size_t i = 0; i < 4; ++i) {
    if (!norm.inputs[i + 1]) return std::nullopt;
    m.params[i] = *norm.inputs[i + 1];
  }
  return m;
}

// Folds the normalisation into m.w and m.folded_bias; false when a variance
// sum is zero or has no finite root.
bool fold(ConvBatchNorm& m, const std::vector<float> (&p)[4], float eps) {
  const size_t channels = m.bias.size();
  const size_t per_channel = m.w.size() / channels;
  std::vector<float> s(channels);
  for (size_t k = 0; k < channels; ++k) {
    const float t = p[3][k] + eps;
    const float root = std::sqrt(t);
    if (t == 0.0f || !std::isfinite(root)) return false;
    s[k] = p[0][k] / root;
  }
  for (size_t k = 0; k < channels; ++k)
    for (size_t j = 0; j < per_channel; ++j) m.w[k * per_channel + j] = m.w[k * per_channel + j] * s[k];
  m.folded_bias.resize(channels);
  for (size_t k = 0; k < channels; ++k) {
    const float centred = m.bias[k] - p[2][k];
    const float scaled = centred * s[k];
    m.folded_bias[k] = scaled + p[1][k];
  }
  return true;
}

// The single Relu reading the normalised value, when it can be absorbed.
std::optional<NodeId> absorbed_relu(const Graph& g, ValueId y) {
  if (is_graph_output(g, y)) return std::nullopt;
  std::optional<NodeId> r = sole_consumer(g, y);
  if (!r) return std::nullopt;
  const ir::Node& relu = g.node(*r);
  if (relu.op_type != "Relu" || !is_default_domain(relu.domain) || relu.inputs.size() != 1 ||
      relu.outputs.size() != 1)
    return std::nullopt;
  return r;
}

void fold_into_conv(Graph& g, NameAllocator& names, ConvBatchNorm& m) {
  const uint64_t channels = m.bias.size();
  const ValueId weight =
      add_initializer(g, names, fmt::format("__dovra_convbn_{}_weight", m.conv.value), DataType::Float32,
                      m.weight_dims, bytes_from_f32_values(m.w));
  const ValueId bias = add_initializer(g, names, fmt::format("__dovra_convbn_{}_bias", m.conv.value),
                                       DataType::Float32, {channels}, bytes_from_f32_values(m.folded_bias));
  const ValueId norm_out = g.node(m.norm).outputs[0];
  ir::Node conv = g.node(m.conv);
  if (conv.inputs.size() < 3) conv.inputs.resize(3);
  conv.inputs[1] = weight;
  conv.inputs[2] = bias;
  if (m.relu) conv.attributes.insert_or_assign("activation", ir::AttributeValue{std::string("Relu")});
  conv.outputs = {m.out};
  // The Conv produces the final value before the absorbed nodes go, so it
  // survives their removal.
  g.replace_node(m.conv, std::move(conv));
  g.remove_node(m.norm);
  if (m.relu) g.remove_node(*m.relu);
  g.prune_value(norm_out);
  g.prune_value(m.x);
  drop_unused_initializer(g, m.weight);
  if (m.old_bias) drop_unused_initializer(g, *m.old_bias);
  for (ValueId p : m.params) drop_unused_initializer(g, p);
}

}  // namespace

PassResult<> CpuConvBatchNormActivationFusion::run(Graph& graph, const ByteSourceRef& weights) const {
  NameAllocator names(graph);
  bool changed = false;
  for (NodeId id : candidates(graph, is_batch_norm)) {
    const ir::Node* norm = graph.try_node(id);
    if (!norm) continue;
    std::optional<ConvBatchNorm> m = match_conv(graph, *norm, weights);
    if (!m) continue;
    const uint64_t channels[1] = {m->bias.size()};
    std::vector<float> params[4];
    bool readable = true;
    for (size_t i = 0; i < 4 && readable; ++i) {
      std::optional<std::vector<float>> v = exact_f32(graph, m->params[i], channels, weights);
      if (v) params[i] = std::move(*v);
      readable = v.has_value();
    }
    if (!readable) continue;
    const ir::AttributeValue* eps = norm->attribute("epsilon");
    if (!fold(*m, params, eps && eps->as_float() ? *eps->as_float() : kConvBatchNormFusionDefaultEpsilon)) continue;
    m->relu = absorbed_relu(graph, m->out);
    if (m->relu) m->out = graph.node(*m->relu).outputs[0];
    fold_into_conv(graph, names, *m);
    changed = true;
  }
  return finish_run(*this, graph, changed);
}

}  // namespace dovra::ep_cpu::graph_passes
