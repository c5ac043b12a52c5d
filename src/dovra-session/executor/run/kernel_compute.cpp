// The kernel call of a step: its workspace, then the computation, with a
// failure reported in one line that names the node and its operands.
#include <bit>

#include <fmt/format.h>

#include "dovra-session/executor/run/kernel_step.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

namespace {

std::string op_label(const ir::Node& n) { return fmt::format("{}::{}", display_domain(n.domain), n.op_type); }

// The largest power of two dividing the address (capped at 4096).
uint64_t address_alignment(const void* p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  return a == 0 ? 4096 : std::min<uint64_t>(uint64_t{1} << std::countr_zero(a), 4096);
}

SessionResult<std::optional<ep::KernelWorkspace>> lent_workspace(const Executor& ex, ir::NodeId id, const ir::Node& n,
                                                                 const ep::WorkspaceRequirement& req) {
  const LentWorkspace& lent = *ex.buffers.enclosing_preparation;
  if (lent.bytes < req.bytes)
    return support::err(SessionError::kernel_failed(fmt::format(
        "node {} (op '{}') workspace invariant mismatch: execute requires {} bytes, enclosing preparation "
        "supplied {} bytes",
        id.value, op_label(n), req.bytes, lent.bytes)));
  // A parent's workspace is laid out for the parent's kernels; a child
  // kernel that needs stricter alignment must not get a misaligned pointer.
  uint64_t have = address_alignment(lent.data);
  if (req.alignment > 1 && have < req.alignment)
    return support::err(SessionError::kernel_failed(fmt::format(
        "node {} (op '{}') workspace invariant mismatch: execute requires {} bytes aligned to {}, enclosing "
        "preparation supplied {} bytes aligned to {}",
        id.value, op_label(n), req.bytes, req.alignment, lent.bytes, have)));
  return std::optional<ep::KernelWorkspace>(ep::KernelWorkspace{lent.data, lent.bytes});
}

SessionResult<std::optional<ep::KernelWorkspace>> step_workspace(Executor& ex, ir::NodeId id, const ir::Node& n,
                                                                 const ep::WorkspaceRequirement& req) {
  if (req.bytes == 0) return std::optional<ep::KernelWorkspace>();
  if (ex.buffers.enclosing_preparation) return lent_workspace(ex, id, n, req);
  WorkspaceRecord& record =
      req.lifetime == ep::WorkspaceLifetime::StepScoped ? ex.buffers.step_workspace : ex.buffers.session_workspace;
  auto fits = [&] {
    const ep::DeviceBuffer& b = record.allocation->buffer;
    return b.len() >= req.bytes && address_alignment(b.data()) >= std::min<uint64_t>(req.alignment, 4096);
  };
  if (!record.allocation || !fits()) {
    ep::ProviderWorkspace grown = DOVRA_TRY(
        ex.identity.provider->reallocate_workspace(std::move(record.allocation), req.bytes, req.alignment, req.flag));
    record.allocation = std::move(grown);
    if (!fits())
      return support::err(SessionError::kernel_failed(fmt::format(
          "node {} (op '{}') workspace invariant mismatch: execute requires {} bytes aligned to {}, prepared {} "
          "bytes aligned to {}",
          id.value, op_label(n), req.bytes, req.alignment, record.allocation->buffer.len(),
          address_alignment(record.allocation->buffer.data()))));
  }
  return std::optional<ep::KernelWorkspace>(
      ep::KernelWorkspace{record.allocation->buffer.data(), record.allocation->buffer.len()});
}

std::string operand_lists(const Executor& ex, std::span<const std::optional<ir::ValueId>> values,
                          std::span<const ir::DataType> types, std::span<const std::vector<uint64_t>> dims) {
  std::vector<std::string> names, type_names, shapes;
  for (size_t i = 0; i < values.size(); ++i) {
    const ir::Value* v = values[i] ? ex.plan.graph.try_value(*values[i]) : nullptr;
    names.push_back(support::debug_str(!values[i] ? "<absent>" : v != nullptr && v->name ? *v->name : "<unnamed>"));
    type_names.emplace_back(ir::data_type_name(types[i]));
    shapes.push_back(support::display_list(dims[i]));
  }
  return fmt::format("[{}] [{}] [{}]", fmt::join(names, ", "), fmt::join(type_names, ", "), fmt::join(shapes, ", "));
}

}  // namespace

SessionResult<void> run_kernel_compute(Executor& ex, const PlanStep& step, const ep::Kernel& kernel,
                                       std::span<const ep::TensorView> inputs, std::span<ep::TensorViewMut> outputs) {
  const ir::Node& node = ex.plan.graph.node(step.node);
  std::vector<ep::InputDescriptor>& descriptors = ex.run.scratch.descriptors;
  descriptors.resize(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const ep::TensorView& v = inputs[i];
    descriptors[i].dtype = v.dtype;
    descriptors[i].dims.assign(v.dims.begin(), v.dims.end());
    descriptors[i].contiguous = v.data == nullptr || v.is_contiguous();
  }
  ep::WorkspaceRequirement req = DOVRA_TRY(kernel.workspace_requirement(inputs, descriptors));
  auto workspace = DOVRA_TRY(step_workspace(ex, step.node, node, req));
  auto done = kernel.execute_with_workspace(inputs, outputs, workspace);
  if (done) return support::ok;
  std::vector<std::vector<uint64_t>> in_dims, out_dims;
  for (const auto& v : inputs) in_dims.emplace_back(v.dims.begin(), v.dims.end());
  for (const auto& v : outputs) out_dims.emplace_back(v.dims.begin(), v.dims.end());
  std::vector<std::optional<ir::ValueId>> outs(step.outputs.begin(), step.outputs.end());
  std::string text = fmt::format(
      "node {} ({}, op '{}', inputs {}, outputs {}) failed: {}", step.node.value, node.name, op_label(node),
      operand_lists(ex, step.inputs, step.input_types, in_dims), operand_lists(ex, outs, step.output_types, out_dims),
      done.error().display());
  // A kernel that refuses what it was given (a shape or a value its
  // operator does not allow) reports a fault of the caller's model or feed;
  // running out of memory or a broken provider stays the executor's.
  const ep::EpError& e = done.error();
  if (std::get_if<ep::EpError::KernelFailed>(&e.v) || std::get_if<ep::EpError::InvalidTensorView>(&e.v) ||
      std::get_if<ep::EpError::Ir>(&e.v))
    return support::err(SessionError{SessionError::KernelRefused{std::move(text)}});
  return support::err(SessionError::internal(std::move(text)));
}

}  // namespace dovra::session
