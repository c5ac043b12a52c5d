#include "dovra-session/executor/run/step_shapes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "dovra-session/executor/run/runtime_shapes.hpp"
#include "dovra-session/view_geometry.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

namespace {

bool small_vector(const std::vector<uint64_t>& shape, uint64_t limit) {
  return shape.empty() || (shape.size() == 1 && shape[0] <= limit);
}

bool integer_or_bool(ir::DataType t) {
  switch (t) {
    case ir::DataType::Int8: case ir::DataType::Int16: case ir::DataType::Int32: case ir::DataType::Int64:
    case ir::DataType::Uint8: case ir::DataType::Uint16: case ir::DataType::Uint32: case ir::DataType::Uint64:
    case ir::DataType::Bool:
      return true;
    default:
      return false;
  }
}

// What left a run-time output shape open: the integer inputs whose contents
// the run did not read (too large, or of a type it does not read), else the
// operator's attributes together with its input dims.
std::string unresolved_reason(const Executor& ex, const PlanStep& step, InDims in,
                              std::span<const std::optional<std::vector<int64_t>>> ints,
                              std::span<const std::optional<std::vector<double>>> floats) {
  std::vector<std::string> unread;
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    if (!step.inputs[i] || ints[i] || floats[i] || !integer_or_bool(step.input_types[i])) continue;
    unread.push_back(fmt::format("input {} ({} {} {})", i, value_label(ex.plan.graph, *step.inputs[i]),
                                 ir::data_type_name(step.input_types[i]), support::display_list(in[i])));
  }
  if (unread.empty())
    return "its attributes and the dims of its inputs do not determine it";
  return fmt::format(
      "it depends on the contents of {}, which the run reads on the host only for Int32, Int64 and Bool "
      "inputs of at most 1024 elements",
      fmt::join(unread, ", "));
}

}  // namespace

std::vector<std::optional<std::vector<int64_t>>> collect_host_int_values(const Executor& ex, const ir::Node& node,
                                                                         const PlanStep& step, InDims shapes,
                                                                         bool* consulted) {
  std::vector<std::optional<std::vector<int64_t>>> out(step.inputs.size());
  const bool compress = node.domain.empty() && node.op_type == "Compress";
  for (size_t i = 0; i < step.inputs.size(); ++i) {
    ir::DataType t = step.input_types[i];
    if (!step.inputs[i]) continue;
    if (compress && i == 1) {
      if (t != ir::DataType::Bool || shapes[i].size() != 1 || shapes[i][0] > (uint64_t{1} << 20)) continue;
    } else if ((t != ir::DataType::Int32 && t != ir::DataType::Int64 && t != ir::DataType::Bool) ||
               !small_vector(shapes[i], 1024)) {
      continue;
    }
    if (consulted != nullptr) *consulted = true;
    auto bytes = materialize_value(ex.buffers.values, *ex.identity.provider, ex.plan.graph, *step.inputs[i], shapes[i], t);
    if (bytes) out[i] = host_int_values(*bytes, t);
  }
  return out;
}

std::vector<std::optional<std::vector<double>>> collect_host_float_values(const Executor& ex, const ir::Node& node,
                                                                          const PlanStep& step, InDims shapes,
                                                                          uint64_t opset, bool* consulted) {
  std::vector<std::optional<std::vector<double>>> out(step.inputs.size());
  if (!node.domain.empty()) return out;
  auto read = [&](size_t i) -> std::optional<std::vector<double>> {
    if (consulted != nullptr) *consulted = true;
    auto bytes = materialize_value(ex.buffers.values, *ex.identity.provider, ex.plan.graph, *step.inputs[i], shapes[i], step.input_types[i]);
    if (!bytes) return std::nullopt;
    return host_float_values(*bytes, step.input_types[i]);
  };
  if (node.op_type == "NonMaxSuppression") {
    for (size_t i : {size_t{0}, size_t{1}, size_t{3}, size_t{4}})
      if (i < step.inputs.size() && step.inputs[i] && step.input_types[i] == ir::DataType::Float32) out[i] = read(i);
  } else if (node.op_type == "Range") {
    // A float range's length comes from its three scalar bounds.
    for (size_t i = 0; i < 3 && i < step.inputs.size(); ++i) {
      ir::DataType t = step.input_types[i];
      if (step.inputs[i] && (t == ir::DataType::Float32 || t == ir::DataType::Float64) && shapes[i].empty())
        out[i] = read(i);
    }
  } else if (node.op_type == "Resize") {
    size_t i = opset <= 10 ? 1 : 2;
    ir::DataType t = i < step.inputs.size() ? step.input_types[i] : ir::DataType::Undefined;
    if (i < step.inputs.size() && step.inputs[i] && (t == ir::DataType::Float32 || t == ir::DataType::Float64) &&
        small_vector(shapes[i], 1024))
      out[i] = read(i);
  }
  return out;
}

void settle_value_type(Executor& ex, ir::ValueId v, ir::DataType dtype) {
  ex.plan.declared_types.insert_or_assign(v, dtype);
  ex.plan.graph.value_mut(v).dtype = dtype;
  for (PlanStep& s : ex.plan.steps) {
    for (size_t i = 0; i < s.inputs.size(); ++i)
      if (s.inputs[i] == v) s.input_types[i] = dtype;
    for (size_t k = 0; k < s.outputs.size(); ++k)
      if (s.outputs[k] == v) s.output_types[k] = dtype;
  }
  ex.plan.unsettled_types.erase(v);
  // Frames kept for the old type are not to be trusted with the new one.
  for (StepFrame& frame : ex.plan.frames) frame.forget();
}

SessionResult<bool> settle_output_types(Executor& ex, const PlanStep& step, InDims in) {
  if (ex.plan.unsettled_types.empty() ||
      std::none_of(step.outputs.begin(), step.outputs.end(),
                   [&](ir::ValueId v) { return ex.plan.unsettled_types.contains(v); }))
    return false;
  const ir::Node& node = ex.plan.graph.node(step.node);
  auto opset = ex.plan.graph.effective_opset(node);
  DOVRA_ASSERT(opset.has_value(), fmt::format("internal invariant violated: node #{} ({}::{}) has no opset import",
                                              step.node.value, display_domain(node.domain), node.op_type));
  auto ints = collect_host_int_values(ex, node, step, in);
  std::vector<ir::DataType> types = infer_runtime_output_types(node, in, step.input_types, ints, *opset);
  std::vector<ir::ValueId> outputs = step.outputs;  // settling rewrites the plan's steps
  bool settled = false;
  for (size_t k = 0; k < outputs.size(); ++k) {
    if (!ex.plan.unsettled_types.contains(outputs[k]) || types[k] == ir::DataType::Undefined) continue;
    settle_value_type(ex, outputs[k], types[k]);
    settled = true;
  }
  return settled;
}

SessionResult<void> resolve_output_shapes(Executor& ex, const PlanStep& step, StepFrame& frame, bool same_dims,
                                          ResolvedShapes& resolved) {
  InDims in = frame.in_dims;
  const ir::Node& node = ex.plan.graph.node(step.node);
  auto keep = [&](OutputDimsSource source, size_t k, const std::vector<uint64_t>& dims) {
    frame.out_source = source;
    frame.out_dims.resize(step.outputs.size());
    frame.out_dims[k] = dims;
  };
  if (same_dims && frame.out_source == OutputDimsSource::Broadcast) {
    resolved.insert_or_assign(step.outputs[0], frame.out_dims[0]);
    return support::ok;
  }
  frame.out_source = OutputDimsSource::Repeat;
  if (!frame.broadcast_arity) frame.broadcast_arity = broadcast_arity(node);
  if (auto broadcast = broadcast_shape(*frame.broadcast_arity, in)) {
    if (!*broadcast)
      return support::err(SessionError{SessionError::RuntimeBroadcastIncompatible{
          node_label(step.node, node), std::string(display_domain(node.domain)), node.op_type,
          std::vector<std::vector<uint64_t>>(in.begin(), in.end())}});
    if (step.outputs.size() != 1)
      return support::err(SessionError{SessionError::OutputShapeCountMismatch{node.op_type, step.outputs.size(), 1}});
    keep(OutputDimsSource::Broadcast, 0, **broadcast);
    resolved.insert_or_assign(step.outputs[0], std::move(**broadcast));
    return support::ok;
  }
  if (std::all_of(step.outputs.begin(), step.outputs.end(), [&](ir::ValueId v) { return resolved.contains(v); }))
    return support::ok;
  if (same_dims && frame.out_source == OutputDimsSource::Inputs) {
    for (size_t k = 0; k < step.outputs.size(); ++k) resolved.insert_or_assign(step.outputs[k], frame.out_dims[k]);
    return support::ok;
  }
  auto opset = ex.plan.graph.effective_opset(node);
  DOVRA_ASSERT(opset.has_value(), fmt::format("internal invariant violated: node #{} ({}::{}) has no opset import",
                                              step.node.value, display_domain(node.domain), node.op_type));
  bool consulted = false;
  auto ints = collect_host_int_values(ex, node, step, in, &consulted);
  auto floats = collect_host_float_values(ex, node, step, in, *opset, &consulted);
  auto shapes = resolve_runtime_output_shapes(node, in, step.input_types, ints, floats, *opset);
  if (!shapes) {
    ir::ValueId first = step.outputs.front();
    for (ir::ValueId v : step.outputs)
      if (!resolved.contains(v)) { first = v; break; }
    return support::err(SessionError{SessionError::UnresolvedShape{value_label(ex.plan.graph, first), node.op_type,
                                                                   unresolved_reason(ex, step, in, ints, floats)}});
  }
  if (shapes->size() != step.outputs.size())
    return support::err(SessionError{SessionError::OutputShapeCountMismatch{node.op_type, step.outputs.size(), shapes->size()}});
  // Dims that no input's contents decided repeat while the inputs' dims do.
  const bool from_dims_alone = !consulted;
  for (size_t k = 0; k < shapes->size(); ++k) {
    if (from_dims_alone) keep(OutputDimsSource::Inputs, k, (*shapes)[k]);
    resolved.insert_or_assign(step.outputs[k], std::move((*shapes)[k]));
  }
  return support::ok;
}

}  // namespace dovra::session
