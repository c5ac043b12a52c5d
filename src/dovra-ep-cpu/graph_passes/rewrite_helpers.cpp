#include "dovra-ep-cpu/graph_passes/rewrite_helpers.hpp"

#include <cstring>

#include <fmt/format.h>

namespace dovra::ep_cpu::graph_passes {


namespace {

// Sizes as an input arrived with this version of Split.
constexpr int64_t kSplitSizesInputVersion = 13;

void gather_names(const Graph& g, std::unordered_set<std::string>& out) {
  g.values.for_each([&](const ir::Value& v) {
    if (v.name) out.insert(*v.name);
  });
  g.nodes.for_each([&](const ir::Node& n) {
    if (!n.name.empty()) out.insert(n.name);
  });
  for (const auto& [key, sub] : g.subgraphs) gather_names(sub, out);
}

}  // namespace

bool is_default_domain(std::string_view domain) { return domain.empty() || domain == "ai.onnx"; }

bool node_is(const ir::Node& node, std::string_view op_type, std::string_view domain, size_t inputs,
             size_t outputs) {
  return node.op_type == op_type && node.domain == domain && node.inputs.size() == inputs &&
         node.outputs.size() == outputs;
}

bool is_graph_output(const Graph& g, ValueId v) {
  for (ValueId o : g.outputs)
    if (o == v) return true;
  return false;
}

bool used_only_by(const Graph& g, ValueId v, NodeId node) {
  std::optional<NodeId> only = sole_consumer(g, v);
  return only && *only == node;
}

std::optional<NodeId> sole_consumer(const Graph& g, ValueId v) {
  std::vector<NodeId> readers = g.consumers(v);
  if (readers.size() != 1) return std::nullopt;
  return readers[0];
}

const ir::Node* sole_output_producer(const Graph& g, ValueId v) {
  const ir::Value* value = g.try_value(v);
  if (!value || !value->producer) return nullptr;
  const ir::Node* p = g.try_node(*value->producer);
  if (!p || p->outputs.size() != 1 || p->outputs[0] != v) return nullptr;
  return p;
}

std::optional<uint64_t> static_dim(const ir::Dim& d) { return d.static_extent(); }

std::optional<InitializerInfo> initializer_info(const Graph& g, ValueId v) {
  auto it = g.initializers.find(v);
  if (it == g.initializers.end()) return std::nullopt;
  if (const ir::TensorData* t = it->second.inline_data()) return InitializerInfo{t->dtype, t->dims, &it->second};
  const ir::ExternalInitializer* e = it->second.external();
  return InitializerInfo{e->dtype, e->dims, &it->second};
}

std::optional<support::Bytes> initializer_bytes(const Graph& g, ValueId v, const ByteSourceRef& weights) {
  auto it = g.initializers.find(v);
  if (it == g.initializers.end()) return std::nullopt;
  return optimizer::initializer_bytes_of(weights, it->second);
}

std::optional<support::Bytes> exact_initializer_bytes(const Graph& g, ValueId v, ir::DataType dtype,
                                                      std::span<const uint64_t> dims, const ByteSourceRef& weights) {
  std::optional<InitializerInfo> info = initializer_info(g, v);
  if (!info || info->dtype != dtype || !std::ranges::equal(info->dims, dims)) return std::nullopt;
  std::optional<uint64_t> want = ir::checked_storage_bytes(dtype, dims);
  if (!want) return std::nullopt;
  std::optional<support::Bytes> bytes = initializer_bytes(g, v, weights);
  if (!bytes || bytes->size() != *want) return std::nullopt;
  return bytes;
}

void drop_unused_initializer(Graph& g, ValueId v) {
  const ir::Value* value = g.try_value(v);
  if (!value || g.value_has_consumers(v) || value->is_graph_input || value->is_graph_output) return;
  g.initializers.erase(v);
}

std::optional<std::vector<float>> f32_values_from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::vector<float> out(bytes.size() / 4);
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());  // the host is little-endian
  return out;
}

support::Bytes bytes_from_f32_values(std::span<const float> values) {
  return support::Bytes::copy_of(values.data(), values.size_bytes());
}

support::Bytes bytes_from_i64_values(std::span<const int64_t> values) {
  return support::Bytes::copy_of(values.data(), values.size_bytes());
}

std::optional<int64_t> positive_int_attribute(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* a = node.attribute(name);
  if (!a || !a->as_int() || *a->as_int() <= 0) return std::nullopt;
  return *a->as_int();
}

std::optional<int64_t> int_attribute_or(const ir::Node& node, std::string_view name, int64_t fallback) {
  const ir::AttributeValue* a = node.attribute(name);
  if (!a) return fallback;
  if (!a->as_int() || *a->as_int() < 0) return std::nullopt;
  return *a->as_int();
}

std::string NameAllocator::claim(std::string base) {
  if (!taken_) {
    taken_.emplace();
    gather_names(graph_, *taken_);
  }
  std::string name = base;
  for (uint64_t n = 1; taken_->contains(name); ++n) name = fmt::format("{}_{}", base, n);
  taken_->insert(name);
  return name;
}

ValueId add_named_value(Graph& g, NameAllocator& names, std::string name, ir::DataType dtype,
                        std::vector<ir::Dim> shape) {
  ValueId v = g.add_value(dtype, std::move(shape));
  g.value_mut(v).name = names.claim(std::move(name));
  return v;
}

ValueId add_initializer(Graph& g, NameAllocator& names, std::string name, ir::DataType dtype,
                        std::vector<uint64_t> dims, support::Bytes data) {
  std::vector<ir::Dim> shape;
  for (uint64_t d : dims) shape.push_back(ir::Dim::fixed(d));
  ValueId v = add_named_value(g, names, std::move(name), dtype, std::move(shape));
  ir::TensorData t;
  t.dtype = dtype;
  t.dims = std::move(dims);
  t.data = std::move(data);
  g.set_initializer(v, ir::InitializerData{std::move(t)});
  return v;
}

ir::Node split_node(std::string name, ValueId input, ValueId sizes, std::vector<ValueId> outputs, int64_t axis) {
  ir::Node n;
  n.name = std::move(name);
  n.op_type = "Split";
  n.version = kSplitSizesInputVersion;
  n.inputs = {input, sizes};
  n.outputs = std::move(outputs);
  n.attributes.emplace("axis", ir::AttributeValue{axis});
  return n;
}

PassResult<> finish_run(const optimizer::GraphPass& pass, const Graph& g, bool changed) {
  if (!changed) return support::ok;
  return pass.verify(g);
}

}  // namespace dovra::ep_cpu::graph_passes
