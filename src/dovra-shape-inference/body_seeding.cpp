#include "dovra-shape-inference/body_seeding.hpp"

#include <optional>

#include "dovra-shape-inference/dim_import.hpp"

namespace dovra::shape_inference {
namespace {

enum class BodyKind { None, Loop, SequenceMap, Scan };

BodyKind body_kind(const ir::Node& node, std::string_view attribute, uint64_t opset) {
  if (attribute != "body" || !node.domain.empty()) return BodyKind::None;
  if (node.op_type == "Loop") return BodyKind::Loop;
  if (node.op_type == "SequenceMap") return BodyKind::SequenceMap;
  if (node.op_type == "Scan" && opset > 8) return BodyKind::Scan;
  return BodyKind::None;
}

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

// The element type of a sequence input, when it is known to be one.
const InferredType* sequence_element(const ContainerMap& containers, std::optional<ValueId> input) {
  const InferredType* c = find_entry(containers, input);
  return c && c->as_sequence() ? &*c->as_sequence()->element : nullptr;
}

void seed_loop_inputs(const ir::Node& node, ir::Graph& body, const TypeMap& types, InferenceState& state) {
  // Iteration number and condition.
  if (body.inputs.size() > 0) write_value_type(body, body.inputs[0], DataType::Int64, {});
  if (body.inputs.size() > 1) write_value_type(body, body.inputs[1], DataType::Bool, {});
  for (size_t i = 2; i < body.inputs.size(); ++i)
    if (const TensorType* t = find_entry(types, node_input(node, i))) declare_tensor(body, body.inputs[i], *t, state);
}

void seed_sequence_map_inputs(const ir::Node& node, ir::Graph& body, const TypeMap& types,
                              const ContainerMap& containers, InferenceState& state) {
  for (size_t i = 0; i < body.inputs.size(); ++i) {
    const auto input = node_input(node, i);
    if (!input) continue;
    // A sequence input is mapped element by element; any other is passed whole.
    const InferredType* element = sequence_element(containers, input);
    const TensorType* elem_tensor = element ? element->as_tensor() : nullptr;
    if (elem_tensor && elem_tensor->shape)
      declare_tensor(body, body.inputs[i], *elem_tensor, state);
    else if (const TensorType* t = find_entry(types, input))
      declare_tensor(body, body.inputs[i], *t, state);
  }
}

// The number of state values of a Scan body, when "num_scan_inputs" fits it.
std::optional<size_t> scan_state_count(const ir::Node& node, const ir::Graph& body) {
  const ir::AttributeValue* attr = node.attribute("num_scan_inputs");
  const int64_t* s = attr ? attr->as_int() : nullptr;
  if (!s || *s < 0 || static_cast<uint64_t>(*s) > body.inputs.size()) return std::nullopt;
  return body.inputs.size() - static_cast<size_t>(*s);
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

void seed_body_inputs(const ir::Node& node, std::string_view attribute, ir::Graph& body, uint64_t opset,
                      const TypeMap& types, const ContainerMap& containers, InferenceState& state) {
  switch (body_kind(node, attribute, opset)) {
    case BodyKind::Loop: seed_loop_inputs(node, body, types, state); break;
    case BodyKind::SequenceMap: seed_sequence_map_inputs(node, body, types, containers, state); break;
    case BodyKind::Scan: seed_scan_body_inputs(node, body, types, state); break;
    case BodyKind::None: break;
  }
}

ContainerMap seed_body_containers(const ir::Node& node, std::string_view attribute, const ir::Graph& body,
                                  uint64_t opset, const ContainerMap& containers) {
  ContainerMap seeded;
  const BodyKind kind = body_kind(node, attribute, opset);
  size_t first = 0, end = 0;  // body inputs that take the node input's container
  if (kind == BodyKind::Loop) {
    first = 2;
    end = body.inputs.size();
  } else if (kind == BodyKind::Scan) {
    end = scan_state_count(node, body).value_or(0);
  } else if (kind == BodyKind::SequenceMap) {
    // Only an element that is itself a container; tensor elements were
    // declared as the body input's type.
    for (size_t i = 0; i < body.inputs.size(); ++i) {
      const InferredType* element = sequence_element(containers, node_input(node, i));
      if (element && !element->as_tensor()) seeded.insert_or_assign(body.inputs[i], *element);
    }
  }
  for (size_t i = first; i < end; ++i)
    if (const InferredType* c = find_entry(containers, node_input(node, i)))
      seeded.insert_or_assign(body.inputs[i], *c);
  return seeded;
}

void seed_scan_body_inputs(const ir::Node& node, ir::Graph& body, const TypeMap& outer_types, InferenceState& state) {
  const std::optional<size_t> states = scan_state_count(node, body);
  if (!states || outer_types.empty()) return;
  for (size_t j = 0; j < *states; ++j)
    if (const TensorType* t = find_entry(outer_types, node_input(node, j)))
      declare_tensor(body, body.inputs[j], *t, state);
  const ir::AttributeValue* axes_attr = node.attribute("scan_input_axes");
  const std::vector<int64_t>* axes = axes_attr ? axes_attr->as_ints() : nullptr;
  for (size_t k = *states; k < body.inputs.size(); ++k) {
    const TensorType* t = find_entry(outer_types, node_input(node, k));
    if (!t) continue;
    const size_t j = k - *states;
    const __int128 r = static_cast<__int128>(t->shape->size());
    __int128 axis = axes && j < axes->size() ? (*axes)[j] : 0;
    if (axis < 0) axis += r;
    if (axis < 0 || axis >= r) continue;
    Shape slice = *t->shape;
    slice.erase(slice.begin() + static_cast<ptrdiff_t>(axis));
    write_value_type(body, body.inputs[k], t->dtype, dims_from_exprs(state, slice));
  }
}

}  // namespace dovra::shape_inference
