#include "dovra-session/executor/plan/node_facts.hpp"

#include <algorithm>

#include "dovra-support/panic.hpp"

namespace dovra::session {

namespace {


bool last_read_here(ir::ValueId v, size_t step, const LastUseTable& last_use, const KeepSet& keep) {
  auto it = last_use.find(v);
  return it != last_use.end() && it->second == step && !keep.contains(v);
}

}  // namespace

std::vector<ir::DataType> input_element_types(NodeInputs inputs, const TypeTable& types) {
  std::vector<ir::DataType> out;
  out.reserve(inputs.size());
  for (const auto& in : inputs) out.push_back(in ? covered(types, *in) : ir::DataType::Undefined);
  return out;
}

std::vector<ir::DataType> output_element_types(std::span<const ir::ValueId> outputs,
                                               const TypeTable& types) {
  std::vector<ir::DataType> out;
  out.reserve(outputs.size());
  for (ir::ValueId v : outputs) out.push_back(covered(types, v));
  return out;
}

std::vector<bool> release_after_use_flags(NodeInputs inputs, size_t step, const LastUseTable& last_use,
                                          const KeepSet& keep) {
  std::vector<bool> out;
  out.reserve(inputs.size());
  for (const auto& in : inputs) out.push_back(in && last_read_here(*in, step, last_use, keep));
  return out;
}

std::vector<ir::ValueId> release_list(const ir::Graph& graph, NodeInputs inputs, size_t step,
                                      const LastUseTable& last_use, const KeepSet& keep) {
  std::vector<ir::ValueId> out;
  for (const auto& in : inputs) {
    if (!in || !last_read_here(*in, step, last_use, keep)) continue;
    if (graph.initializers.contains(*in) || graph.value(*in).is_graph_input) continue;
    if (std::find(out.begin(), out.end(), *in) == out.end()) out.push_back(*in);
  }
  return out;
}

std::vector<std::vector<uint64_t>> static_input_shapes(NodeInputs inputs,
                                                       const StaticShapeTable& shapes) {
  std::vector<std::vector<uint64_t>> out;
  out.reserve(inputs.size());
  for (const auto& in : inputs) out.push_back(in ? covered(shapes, *in) : std::vector<uint64_t>{});
  return out;
}

std::vector<std::vector<ir::Dim>> input_declared_shapes(const ir::Graph& graph, NodeInputs inputs) {
  std::vector<std::vector<ir::Dim>> out;
  out.reserve(inputs.size());
  for (const auto& in : inputs) out.push_back(in ? graph.value(*in).shape : std::vector<ir::Dim>{});
  return out;
}

std::vector<ir::TensorLayout> input_layouts(const ir::Graph& graph, NodeInputs inputs) {
  std::vector<ir::TensorLayout> out;
  out.reserve(inputs.size());
  for (const auto& in : inputs) out.push_back(in ? graph.value(*in).layout : ir::TensorLayout{});
  return out;
}

std::vector<IoValueDescription> io_value_descriptions(const ir::Graph& graph,
                                                      std::span<const ir::ValueId> values) {
  std::vector<IoValueDescription> out;
  out.reserve(values.size());
  for (ir::ValueId id : values) {
    const ir::Value& v = graph.value(id);
    out.push_back({v.name.value_or(std::string()), v.shape, v.dtype});
  }
  return out;
}

}  // namespace dovra::session
