#include "dovra-ep-api/kernel.hpp"

namespace dovra::ep {

namespace {
constexpr WorkspaceRequirement kNoWorkspace{};
}  // namespace

void debug_write(std::string& out, WorkspaceLifetime l) {
  out += l == WorkspaceLifetime::StepScoped ? "StepScoped" : "SessionPersistent";
}

void debug_write(std::string& out, KernelSizedOutputMode m) {
  out += m == KernelSizedOutputMode::HostOwned ? "HostOwned" : "DeviceWorkspace";
}

void Kernel::set_constant_inputs(std::span<const bool>) {}

EpResult<void> Kernel::prepare(std::span<const std::optional<ConstantInput>>,
                               const ExecutionProvider&) {
  return support::ok;
}

std::shared_ptr<SharedKernelState> Kernel::shared_state() const { return nullptr; }

EpResult<bool> Kernel::adopt_shared_state(std::shared_ptr<SharedKernelState> state) {
  state.reset();  // the caller's reference ends here; declining sends it on to prepare
  return false;
}

std::optional<TensorView> Kernel::immutable_input_override(uint64_t) const { return std::nullopt; }
std::vector<uint64_t> Kernel::auxiliary_list() const { return {}; }
EpResult<bool> Kernel::apply_u32_setting(uint32_t) { return false; }
EpResult<void> Kernel::auxiliary_check() const { return support::ok; }
EpResult<uint64_t> Kernel::auxiliary_mode() const { return uint64_t{2}; }
EpResult<void> Kernel::auxiliary_check_second() const { return support::ok; }
void Kernel::set_node_flag(bool) {}
bool Kernel::has_kernel_sized_outputs() const { return false; }
KernelSizedOutputMode Kernel::kernel_sized_output_mode() const {
  return KernelSizedOutputMode::HostOwned;
}

EpResult<std::vector<OwnedTensor>> Kernel::execute_kernel_sized(std::span<const TensorView>,
                                                                std::span<const bool>) const {
  return support::err(EpError::kernel_failed("kernel does not implement kernel-sized outputs"));
}

EpResult<std::vector<OwnedTensor>> Kernel::execute_kernel_sized_device_workspace(
    std::span<const TensorView>, std::span<const bool>, const KernelWorkspace&) const {
  return support::err(
      EpError::kernel_failed("kernel does not implement device-workspace kernel-sized outputs"));
}

EpResult<void> Kernel::materialize_device_workspace(const KernelWorkspace&) const {
  return support::err(
      EpError::kernel_failed("kernel does not implement device-workspace materialization"));
}

EpResult<WorkspaceRequirement> Kernel::workspace_requirement_variant(
    std::span<const TensorView>, std::span<const InputDescriptor>) const {
  return kNoWorkspace;
}

EpResult<WorkspaceRequirement> Kernel::workspace_requirement(
    std::span<const TensorView>, std::span<const InputDescriptor>) const {
  return kNoWorkspace;
}

EpResult<void> Kernel::execute_with_workspace(std::span<const TensorView> inputs,
                                              std::span<TensorViewMut> outputs,
                                              std::optional<KernelWorkspace>) const {
  return execute(inputs, outputs);
}

EpResult<void> Kernel::execute_with_inputs(std::span<const KernelInput> inputs,
                                           std::span<TensorViewMut> outputs) const {
  // Views are copied shallowly; a lazy weight anywhere means execute never
  // runs, so an unloaded weight is never read.
  std::vector<TensorView> views;
  views.reserve(inputs.size());
  for (const KernelInput& input : inputs) {
    const auto* view = std::get_if<TensorView>(&input);
    if (view == nullptr)
      return support::err(EpError::kernel_failed(
          "kernel received a lazy WeightHandle without implementing execute_with_inputs"));
    views.push_back(*view);
  }
  return execute(views, outputs);
}

std::optional<uint64_t> Kernel::work_estimate() const { return std::nullopt; }

EpResult<std::optional<std::vector<ViewOutput>>> Kernel::try_view_output(
    std::span<const TensorView>, std::span<const std::vector<uint64_t>>, size_t) const {
  return std::optional<std::vector<ViewOutput>>();
}

bool Kernel::may_produce_view_output() const { return false; }
bool Kernel::may_reuse_input(uint64_t) const { return false; }
bool Kernel::accepts_strided_input(uint64_t) const { return false; }
EpResult<void> Kernel::auxiliary_step() const { return support::ok; }
std::optional<std::string> Kernel::capture_objection() const { return std::nullopt; }
bool Kernel::auxiliary_flag() const { return true; }

}  // namespace dovra::ep
