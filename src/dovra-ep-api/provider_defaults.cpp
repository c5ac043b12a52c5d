// Default bodies of the provider interface: identity, admission, kernels,
// memory and host transfers.
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep {
namespace {

using support::err;
using support::ok;

bool is_default_domain(std::string_view domain) { return domain.empty() || domain == "ai.onnx"; }

bool is_control_flow_or_sequence(std::string_view op) {
  static constexpr std::string_view kOps[] = {
      "If", "Loop", "Scan", "SequenceAt", "SequenceEmpty", "SequenceErase", "SequenceInsert",
      "SequenceLength", "SplitToSequence", "SequenceConstruct", "ConcatFromSequence"};
  for (std::string_view k : kOps)
    if (op == k) return true;
  return false;
}

uint64_t saturating_total(std::span<const std::vector<uint8_t>> parts) {
  uint64_t total = 0;
  for (const auto& p : parts) {
    if (__builtin_add_overflow(total, static_cast<uint64_t>(p.size()), &total))
      return std::numeric_limits<uint64_t>::max();
  }
  return total;
}

}  // namespace

EpError ExecutionProvider::provider_failure(std::string_view message) const {
  return EpError::kernel_failed(fmt::format("{}: {}", name(), message));
}

DeviceType ExecutionProvider::device_type() const { return DeviceType::cpu(); }
bool ExecutionProvider::reserved_flag_a() const { return false; }
bool ExecutionProvider::reserved_flag_b() const { return false; }
std::set<std::string> ExecutionProvider::feature_keys() const { return {}; }
bool ExecutionProvider::reserved_flag_c() const { return false; }
bool ExecutionProvider::reserved_flag_d() const { return false; }
bool ExecutionProvider::wants_preallocated_output(const ir::Node&, uint32_t) const { return false; }

EpResult<void> ExecutionProvider::admit_sealed_constant(const SealedConstant&) const {
  return err(EpError::kernel_failed(
      fmt::format("{} does not support sealed constant admission", name())));
}

EpResult<std::optional<ReservedRecord>> ExecutionProvider::reserved_option_a() const {
  return std::optional<ReservedRecord>();
}
EpResult<std::optional<ReservedRecord>> ExecutionProvider::reserved_option_b() const {
  return std::optional<ReservedRecord>();
}
EpResult<std::optional<uint64_t>> ExecutionProvider::reserved_release_a(std::vector<uint64_t>) const {
  return std::optional<uint64_t>();
}
EpResult<std::optional<BoundInputReplacement>> ExecutionProvider::resolve_bound_input(
    uint64_t, ir::ValueId, std::vector<uint64_t>, const BindingRecord&) const {
  return std::optional<BoundInputReplacement>();
}
EpResult<bool> ExecutionProvider::reserved_check_a() const { return false; }
EpResult<bool> ExecutionProvider::observe_node_binding(uint64_t, ir::NodeId, const BindingRecord&,
                                                       const BindingContext&) const {
  return false;
}

CompileOutcome ExecutionProvider::compile_kernel_for_node(const ir::Graph& graph,
                                                          const ir::GraphView& view, uint32_t node,
                                                          uint64_t opset) const {
  auto entries = view.node_inputs(node);
  std::vector<std::vector<ir::Dim>> shapes(entries.size());
  std::vector<DataType> types(entries.size(), DataType::Undefined);
  std::vector<ir::TensorLayout> layouts(entries.size());  // absent: no strides, Contiguous, 64
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i]) continue;
    const ir::Value& value = view.value(graph, *entries[i]);
    shapes[i] = value.shape;
    types[i] = value.dtype;
    layouts[i] = value.layout;
  }
  return compile_kernel(view.node(graph, node), opset, shapes, types, layouts);
}

EpResult<std::unique_ptr<Kernel>> ExecutionProvider::create_kernel_for_executor(
    const ExecutorArtifactId&, const ir::Node& node,
    std::span<const std::vector<uint64_t>> input_shapes, uint64_t opset) const {
  return create_kernel(node, input_shapes, opset);
}

bool ExecutionProvider::reserved_flag_e() const { return false; }

uint8_t ExecutionProvider::classify_capture(const ir::Node& node, bool inputs_resolved,
                                            bool outputs_resolved) const {
  if (is_default_domain(node.domain) && is_control_flow_or_sequence(node.op_type)) return 0;
  if (!outputs_resolved) return 1;
  if (!inputs_resolved) return 2;
  return 255;
}

EpResult<DeviceBuffer> ExecutionProvider::allocate_with_growth_grant(uint64_t size, uint64_t align,
                                                                     GrowthGrant& grant) const {
  auto buffer = allocate(size, align);
  if (!buffer) {
    grant.give_back();
    return err(std::move(buffer).error());
  }
  auto committed = grant.commit(size);
  if (!committed) {
    (void)deallocate(std::move(buffer).value());  // the commit failure is what the caller needs
    return err(EpError(std::move(committed).error()));
  }
  return buffer;
}

EpResult<ProviderWorkspace> ExecutionProvider::allocate_workspace(uint64_t size,
                                                                  uint64_t align) const {
  DeviceBuffer buffer = DOVRA_TRY(allocate(size, align));
  return ProviderWorkspace{std::move(buffer), std::nullopt};
}

EpResult<ProviderWorkspace> ExecutionProvider::reallocate_workspace(
    std::optional<ProviderWorkspace> previous, uint64_t size, uint64_t align, bool) const {
  if (previous) DOVRA_TRY(release_workspace(std::move(*previous)));
  return allocate_workspace(size, align);
}

EpResult<DeviceBuffer> ExecutionProvider::allocate_transfer_buffer(uint64_t size, uint64_t align,
                                                                   const TransferOptions&) const {
  return allocate(size, align);
}

EpResult<void> ExecutionProvider::reserved_action_a() const { return ok; }
EpResult<void> ExecutionProvider::reserved_action_b() const { return ok; }

EpResult<uint64_t> ExecutionProvider::host_staging_bytes(
    std::span<const std::vector<uint8_t>> parts) const {
  return saturating_total(parts);
}
EpResult<uint64_t> ExecutionProvider::device_staging_bytes(
    std::span<const std::vector<uint8_t>> parts) const {
  return saturating_total(parts);
}

EpResult<void> ExecutionProvider::decommit_range(const DeviceBuffer&, ByteRange) const {
  return err(provider_failure("partial decommit requires a VirtualBacking capability"));
}

uint64_t ExecutionProvider::physical_size(const DeviceBuffer& buffer) const { return buffer.len(); }
EpResult<void> ExecutionProvider::reserved_action_c() const { return ok; }

EpResult<void> ExecutionProvider::release_workspace(ProviderWorkspace workspace) const {
  auto released = deallocate(std::move(workspace.buffer));
  if (released) return ok;  // the lease, if any, returns its bytes as it goes out of scope
  if (workspace.lease) {
    // The buffer may still be in use: keep its bytes accounted for good.
    fmt::print(stderr,
               "execution provider workspace deallocation failed before physical release was "
               "proven; retaining its {} byte {} lease in compatibility quarantine\n",
               workspace.lease->bytes(), memory::tier_word(workspace.lease->tier()));
    quarantine_workspace_lease(std::move(*workspace.lease));
  }
  return released;
}

EpResult<std::optional<Completion>> ExecutionProvider::deallocate_with_completion(
    DeviceBuffer buffer) const {
  DOVRA_TRY(deallocate(std::move(buffer)));
  return std::optional<Completion>();
}

EpResult<std::optional<Completion>> ExecutionProvider::copy_with_completion(const DeviceBuffer& src,
                                                                            DeviceBuffer& dst,
                                                                            uint64_t len) const {
  DOVRA_TRY(copy(src, dst, len));
  return std::optional<Completion>();
}

EpResult<void> ExecutionProvider::finish_transfer(const TransferRecord&) const { return ok; }

EpResult<void> ExecutionProvider::upload_from_host(std::span<const uint8_t> src,
                                                   DeviceBuffer& dst) const {
  if (!is_host_visible(dst.device().device_type))
    return err(provider_failure(fmt::format("host upload is not implemented for device {}",
                                            support::debug_string(dst.device()))));
  if (src.size() > dst.len())
    return err(provider_failure(fmt::format("host upload of {} bytes exceeds destination {} bytes",
                                            src.size(), dst.len())));
  if (!src.empty()) std::memcpy(dst.data(), src.data(), src.size());
  return ok;
}

EpResult<void> ExecutionProvider::upload_range_from_host(std::span<const uint8_t> src,
                                                         DeviceBuffer& dst, uint64_t offset) const {
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, static_cast<uint64_t>(src.size()), &end))
    return err(provider_failure("host upload range overflows"));
  if (end > dst.len())
    return err(provider_failure(fmt::format("host upload range {}..{} exceeds destination {} bytes",
                                            offset, end, dst.len())));
  if (src.empty()) return ok;
  if (!is_host_visible(dst.device().device_type))
    return err(provider_failure(fmt::format("ranged host upload is not implemented for device {}",
                                            support::debug_string(dst.device()))));
  std::memcpy(dst.data() + offset, src.data(), src.size());
  return ok;
}

EpResult<void> ExecutionProvider::download_to_host(const DeviceBuffer& src,
                                                   std::span<uint8_t> dst) const {
  if (!is_host_visible(src.device().device_type))
    return err(provider_failure(fmt::format("host download is not implemented for device {}",
                                            support::debug_string(src.device()))));
  if (dst.size() > src.len())
    return err(provider_failure(fmt::format("host download of {} bytes exceeds source {} bytes",
                                            dst.size(), src.len())));
  if (!dst.empty()) std::memcpy(dst.data(), src.data(), dst.size());
  return ok;
}

EpResult<void> ExecutionProvider::synchronize() const { return ok; }

EpResult<void> ExecutionProvider::copy_device_to_device(const DeviceCopyArgs&) const {
  return err(provider_failure("device-to-device copy is not implemented"));
}

}  // namespace dovra::ep
