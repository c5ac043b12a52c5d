#include "dovra-shape-inference/body_seeding.hpp"

#include "dovra-shape-inference/control_flow.hpp"
#include "dovra-shape-inference/dim_import.hpp"

namespace dovra::shape_inference {
namespace {

// The outer node's input i, when present.
std::optional<ValueId> node_input(const ir::Node& node, size_t i) {
  return i < node.inputs.size() ? node.inputs[i] : std::nullopt;
}

template <class Map>
auto find_entry(const Map& m, std::optional<ValueId> id) -> const typename Map::mapped_type* {
  if (!id) return nullptr;
  auto it = m.find(*id);
  return it == m.end() ? nullptr : &it->second;
}

void declare_tensor(ir::Graph& body, ValueId id, const TensorType& t, InferenceState& state) {
  write_value_type(body, id, t.dtype, dims_from_exprs(state, *t.shape));
}

void seed_loop(const ir::Node& node, ir::Graph& body, const TypeMap& types, const ContainerMap& containers,
               InferenceState& state, ContainerMap& seeded) {
  // Iteration number and condition.
  if (body.inputs.size() > 0) write_value_type(body, body.inputs[0], DataType::Int64, {});
  if (body.inputs.size() > 1) write_value_type(body, body.inputs[1], DataType::Bool, {});
  for (size_t i = 2; i < body.inputs.size(); ++i) {
    if (const TensorType* t = find_entry(types, node_input(node, i))) declare_tensor(body, body.inputs[i], *t, state);
    if (const InferredType* c = find_entry(containers, node_input(node, i))) seeded.insert_or_assign(body.inputs[i], *c);
  }
}

void seed_sequence_map(const ir::Node& node, ir::Graph& body, const TypeMap& types, const ContainerMap& containers,
                       InferenceState& state, ContainerMap& seeded) {
  for (size_t i = 0; i < body.inputs.size(); ++i) {
    const auto input = node_input(node, i);
    if (!input) continue;
    const InferredType* c = find_entry(containers, input);
    const InferredType* element = c && c->as_sequence() ? &*c->as_sequence()->element : nullptr;
    const TensorType* elem_tensor = element ? element->as_tensor() : nullptr;
    if (elem_tensor && elem_tensor->shape)
      declare_tensor(body, body.inputs[i], *elem_tensor, state);
    else if (const TensorType* t = find_entry(types, input))
      declare_tensor(body, body.inputs[i], *t, state);
    if (element && !elem_tensor) seeded.insert_or_assign(body.inputs[i], *element);
  }
}

void seed_scan_containers(const ir::Node& node, const ir::Graph& body, const ContainerMap& containers,
                          ContainerMap& seeded) {
  const ir::AttributeValue* attr = node.attribute("num_scan_inputs");
  const int64_t* scan_inputs = attr ? attr->as_int() : nullptr;
  if (!scan_inputs || *scan_inputs < 0 || static_cast<uint64_t>(*scan_inputs) > body.inputs.size()) return;
  const size_t states = body.inputs.size() - static_cast<size_t>(*scan_inputs);
  for (size_t i = 0; i < states; ++i)
    if (const InferredType* c = find_entry(containers, node_input(node, i))) seeded.insert_or_assign(body.inputs[i], *c);
}

}  // namespace

void write_value_type(ir::Graph& g, ValueId id, DataType dtype, std::vector<ir::Dim> shape) {
  if (!g.try_value(id)) return;
  ir::Value& v = g.value_mut(id);
  v.dtype = dtype;
  v.shape = std::move(shape);
  g.clear_dtype_unknown(id);
  g.clear_shape_unknown(id);
}

ContainerMap seed_body(const ir::Node& node, std::string_view attribute, ir::Graph& body, uint64_t opset,
                       const TypeMap& types, const ContainerMap& containers, InferenceState& state) {
  ContainerMap seeded;
  if (attribute != "body" || !node.domain.empty()) return seeded;
  if (node.op_type == "Loop") {
    seed_loop(node, body, types, containers, state, seeded);
  } else if (node.op_type == "SequenceMap") {
    seed_sequence_map(node, body, types, containers, state, seeded);
  } else if (node.op_type == "Scan" && opset > 8) {
    seed_scan_body_inputs(node, body, types, state);
    seed_scan_containers(node, body, containers, seeded);
  }
  return seeded;
}

}  // namespace dovra::shape_inference
