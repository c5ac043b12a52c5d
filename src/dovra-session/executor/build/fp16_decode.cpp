#include "dovra-session/executor/build/fp16_decode.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "dovra-ep-cpu/cpu_ep.hpp"

namespace dovra::session {
namespace {

constexpr int64_t kFloatCode = static_cast<int64_t>(ir::DataType::Float32);
constexpr int64_t kFloat16Code = static_cast<int64_t>(ir::DataType::Float16);

void retype_float_values(ir::Graph& graph) {
  graph.values.for_each_mut([](ir::Value& v) {
    if (v.dtype == ir::DataType::Float32) v.dtype = ir::DataType::Float16;
  });
}

void rewrite_tensor(ir::TensorData& t) {
  if (t.dtype != ir::DataType::Float32) return;
  t.data = convert_f32_bytes_to_f16(t.data.span());
  t.dtype = ir::DataType::Float16;
}

// Values retyped and nodes rewritten; the graph's own initializers and
// subgraph map are left to the caller.
void rewrite_body(ir::Graph& graph) {
  retype_float_values(graph);
  graph.nodes.for_each_mut([](ir::Node& n) { rewrite_node_to_fp16(n); });
}

bool has_trigger(const ir::Graph& graph) {
  bool found = false;
  graph.nodes.for_each([&](const ir::Node& n) {
    if (found || n.op_type != "MatMulNBits" || n.inputs.size() <= 2 || !n.inputs[2]) return;
    auto init = graph.initializers.find(*n.inputs[2]);
    if (init == graph.initializers.end()) return;
    const ir::InitializerData& data = init->second;
    ir::DataType dtype = data.is_inline() ? data.inline_data()->dtype : data.external()->dtype;
    found = dtype == ir::DataType::Float32;
  });
  return found;
}

}  // namespace

support::Bytes convert_f32_bytes_to_f16(std::span<const uint8_t> bytes) {
  size_t count = bytes.size() / 4;
  std::vector<uint8_t> out(count * 2);
  // Bytes may sit at any alignment (a mapped file, a protobuf field), so they
  // are staged through an aligned block before the bulk conversion.
  constexpr size_t kBlock = 1024;
  float staged[kBlock];
  uint16_t narrowed[kBlock];
  for (size_t done = 0; done < count; done += kBlock) {
    size_t n = std::min(kBlock, count - done);
    std::memcpy(staged, bytes.data() + done * 4, n * 4);
    ep_cpu::f32_slice_to_f16(std::span<const float>(staged, n), std::span<uint16_t>(narrowed, n));
    std::memcpy(out.data() + done * 2, narrowed, n * 2);
  }
  return support::Bytes(std::move(out));
}

void rewrite_node_to_fp16(ir::Node& node) {
  bool is_cast = node.op_type == "Cast" && node.domain.empty();
  for (auto& [name, attr] : node.attributes) {
    switch (attr.kind()) {
      case ir::AttributeValue::Int: {
        int64_t& value = std::get<int64_t>(attr.v);
        if (is_cast && name == "to" && value == kFloatCode) value = kFloat16Code;
        break;
      }
      case ir::AttributeValue::Tensor:
        rewrite_tensor(std::get<ir::TensorData>(attr.v));
        break;
      case ir::AttributeValue::Tensors:
        for (ir::TensorData& t : std::get<std::vector<ir::TensorData>>(attr.v)) rewrite_tensor(t);
        break;
      case ir::AttributeValue::GraphValue:
        rewrite_body(*std::get<support::Box<ir::Graph>>(attr.v));
        break;
      case ir::AttributeValue::Graphs:
        for (ir::Graph& g : std::get<std::vector<ir::Graph>>(attr.v)) rewrite_body(g);
        break;
      default:
        break;
    }
  }
}

bool rewrite_graph_to_fp16(ir::Graph& graph, const loader::WeightStore& weights, bool enabled,
                           bool device_gpu) {
  if (!enabled || !device_gpu || graph.nodes.len() == 0 || graph.initializers.empty()) return false;
  if (!has_trigger(graph)) return false;

  for (auto& [id, data] : graph.initializers) {
    const ir::TensorData* inline_data = data.inline_data();
    ir::DataType dtype = inline_data ? inline_data->dtype : data.external()->dtype;
    if (dtype != ir::DataType::Float32) continue;
    std::optional<support::Bytes> bytes = weights.initializer_bytes(data);
    if (!bytes) continue;
    ir::TensorData converted;
    if (inline_data) converted.name = inline_data->name;
    converted.dtype = ir::DataType::Float16;
    converted.dims = inline_data ? inline_data->dims : data.external()->dims;
    converted.data = convert_f32_bytes_to_f16(bytes->span());
    // Assigning in place keeps the map's iteration valid; it is what
    // set_initializer does for an existing key.
    data = ir::InitializerData{std::move(converted)};
  }

  rewrite_body(graph);
  for (auto& [key, subgraph] : graph.subgraphs) rewrite_body(subgraph);
  return true;
}

}  // namespace dovra::session
