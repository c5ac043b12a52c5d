// A step whose output shapes only its kernel can tell (Unique: the sizes
// depend on how many distinct values the data holds). The kernel allocates
// and fills its outputs itself; the step then gives each output a buffer of
// that size and copies the kernel's bytes in.
#include <cstring>

#include <fmt/format.h>

#include "dovra-session/executor/run/kernel_io.hpp"
#include "dovra-session/executor/run/kernel_step.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

SessionResult<void> run_kernel_sized_step(Executor& ex, const PlanStep& step, const ep::Kernel& kernel,
                                          std::span<const ep::TensorView> inputs, ResolvedShapes& resolved,
                                          const RunBindings& bindings) {
  const ir::Node& node = ex.plan.graph.node(step.node);
  if (!ep::is_host_visible(ex.identity.provider->device().device_type))
    return support::err(SessionError::kernel_failed(fmt::format(
        "{}: outputs sized by the kernel are taken only from a host provider", node.op_type)));
  // Every output is asked for: the plan keeps each one a value of its own.
  auto requested = std::make_unique<bool[]>(step.outputs.size());
  std::fill_n(requested.get(), step.outputs.size(), true);
  std::vector<ep::OwnedTensor> made = DOVRA_TRY(
      kernel.execute_kernel_sized(inputs, std::span<const bool>(requested.get(), step.outputs.size())));
  if (made.size() != step.outputs.size())
    return support::err(SessionError{SessionError::OutputShapeCountMismatch{node.op_type, step.outputs.size(), made.size()}});
  std::vector<std::vector<uint64_t>>& out = ex.run.scratch.out_dims;
  out.resize(made.size());
  for (size_t k = 0; k < made.size(); ++k) {
    if (made[k].dtype != step.output_types[k])
      return support::err(SessionError::kernel_failed(fmt::format(
          "{}: output {} came back as {}, the plan holds {}", node.op_type, k, ir::data_type_name(made[k].dtype),
          ir::data_type_name(step.output_types[k]))));
    out[k] = made[k].dims;
  }
  output_storage_bytes(step, out, ex.run.scratch.out_bytes);
  DOVRA_TRY(prepare_output_buffers(ex, step, out, ex.run.scratch.out_bytes, bindings));
  std::vector<TakenOutput>& taken = ex.run.scratch.taken;
  DOVRA_TRY(take_output_buffers(ex, step, out, ex.run.scratch.out_bytes, bindings, taken));
  for (size_t k = 0; k < made.size(); ++k) {
    const std::vector<uint8_t>& bytes = made[k].bytes;
    if (taken[k].len < bytes.size()) {
      give_back_outputs(ex, taken);
      return support::err(SessionError::kernel_failed(fmt::format(
          "{}: output {} holds {} bytes, its buffer {}", node.op_type, k, bytes.size(), taken[k].len)));
    }
    if (!bytes.empty()) std::memcpy(taken[k].data, bytes.data(), bytes.size());
  }
  for (size_t k = 0; k < made.size(); ++k) {
    taken[k].owned = false;
    resolved.insert_or_assign(step.outputs[k], std::move(out[k]));
  }
  return support::ok;
}

}  // namespace dovra::session
