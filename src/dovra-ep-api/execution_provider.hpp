// The execution-provider interface: everything above the kernels reaches a
// device through it.
//
// A provider supplies name, device, initialize, shutdown, compile_kernel,
// create_kernel, allocate, deallocate and copy; every other operation has a
// default written once here in terms of those, and a provider overrides only
// what its device can do. The operations keep their fixed order. Providers
// are shared through std::shared_ptr once initialize has run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovra-ep-api/device_buffer.hpp"
#include "dovra-ep-api/device_graph.hpp"
#include "dovra-ep-api/ep_error.hpp"
#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-api/provider_records.hpp"
#include "dovra-ep-api/workspace.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-ir/graph_view.hpp"

namespace dovra::optimizer {
class GraphPass;
}

namespace dovra::ep {

using ProviderOptions = std::map<std::string, std::string>;
using U64Pair = std::pair<uint64_t, uint64_t>;

class ExecutionProvider {
 public:
  virtual ~ExecutionProvider() = default;

  virtual std::string_view name() const = 0;
  virtual DeviceType device_type() const;
  virtual DeviceId device() const = 0;
  virtual bool reserved_flag_a() const;
  virtual bool reserved_flag_b() const;
  virtual std::set<std::string> feature_keys() const;
  virtual bool reserved_flag_c() const;
  virtual bool reserved_flag_d() const;
  virtual bool wants_preallocated_output(const ir::Node& node, uint32_t output) const;
  virtual EpResult<void> admit_sealed_constant(const SealedConstant& constant) const;
  virtual EpResult<std::optional<ReservedRecord>> reserved_option_a() const;
  virtual EpResult<std::optional<ReservedRecord>> reserved_option_b() const;
  virtual EpResult<std::optional<uint64_t>> reserved_release_a(std::vector<uint64_t> words) const;
  virtual EpResult<std::optional<BoundInputReplacement>> resolve_bound_input(
      uint64_t executor_word, ir::ValueId value, std::vector<uint64_t> scratch,
      const BindingRecord& binding) const;
  virtual EpResult<bool> reserved_check_a() const;
  virtual EpResult<bool> observe_node_binding(uint64_t executor_word, ir::NodeId node,
                                              const BindingRecord& binding,
                                              const BindingContext& context) const;
  virtual EpResult<void> initialize(const ProviderOptions& options) = 0;
  virtual EpResult<void> shutdown() = 0;
  // `shapes`, `types` and `layouts` run parallel to the node's inputs.
  virtual CompileOutcome compile_kernel(const ir::Node& node, uint64_t opset,
                                        std::span<const std::vector<ir::Dim>> shapes,
                                        std::span<const DataType> types,
                                        std::span<const ir::TensorLayout> layouts) const = 0;
  virtual CompileOutcome compile_kernel_for_node(const ir::Graph& graph, const ir::GraphView& view,
                                                 uint32_t node, uint64_t opset) const;
  virtual EpResult<std::unique_ptr<Kernel>> create_kernel(
      const ir::Node& node, std::span<const std::vector<uint64_t>> input_shapes,
      uint64_t opset) const = 0;
  virtual EpResult<std::unique_ptr<Kernel>> create_kernel_for_executor(
      const ExecutorArtifactId& artifact, const ir::Node& node,
      std::span<const std::vector<uint64_t>> input_shapes, uint64_t opset) const;
  virtual bool reserved_flag_e() const;
  virtual uint8_t classify_capture(const ir::Node& node, bool inputs_resolved,
                                   bool outputs_resolved) const;
  virtual EpResult<DeviceBuffer> allocate(uint64_t size, uint64_t align) const = 0;
  virtual EpResult<DeviceBuffer> allocate_with_growth_grant(uint64_t size, uint64_t align,
                                                            GrowthGrant& grant) const;
  virtual EpResult<ProviderWorkspace> allocate_workspace(uint64_t size, uint64_t align) const;
  virtual EpResult<ProviderWorkspace> reallocate_workspace(
      std::optional<ProviderWorkspace> previous, uint64_t size, uint64_t align, bool flag) const;
  virtual EpResult<DeviceBuffer> allocate_transfer_buffer(uint64_t size, uint64_t align,
                                                          const TransferOptions& options) const;
  virtual EpResult<void> reserved_action_a() const;
  virtual EpResult<void> reserved_action_b() const;
  virtual EpResult<uint64_t> host_staging_bytes(std::span<const std::vector<uint8_t>> parts) const;
  virtual EpResult<uint64_t> device_staging_bytes(std::span<const std::vector<uint8_t>> parts) const;
  virtual EpResult<void> decommit_range(const DeviceBuffer& buffer, ByteRange range) const;
  virtual uint64_t physical_size(const DeviceBuffer& buffer) const;
  virtual EpResult<void> deallocate(DeviceBuffer buffer) const = 0;
  virtual EpResult<void> reserved_action_c() const;
  virtual EpResult<void> release_workspace(ProviderWorkspace workspace) const;
  virtual EpResult<std::optional<Completion>> deallocate_with_completion(DeviceBuffer buffer) const;
  virtual EpResult<void> copy(const DeviceBuffer& src, DeviceBuffer& dst, uint64_t len) const = 0;
  virtual EpResult<std::optional<Completion>> copy_with_completion(const DeviceBuffer& src,
                                                                   DeviceBuffer& dst,
                                                                   uint64_t len) const;
  virtual EpResult<void> finish_transfer(const TransferRecord& transfer) const;
  virtual EpResult<std::optional<uint64_t>> reserved_option_c() const;
  virtual EpResult<void> reserved_action_e() const;
  virtual bool reserved_flag_f() const;
  virtual EpResult<void> device_argmax(const DeviceArgmaxArgs& args) const;
  virtual EpResult<void> write_tokens_on_device(const DeviceTokenWriteArgs& args) const;
  virtual EpResult<void> begin_device_graph_capture() const;
  virtual EpResult<void> end_device_graph_capture() const;
  virtual EpResult<void> discard_device_graph() const;
  virtual EpResult<void> replay_device_graph() const;
  virtual EpResult<void> replay_device_graph_segments() const;
  virtual EpResult<bool> has_device_graph() const;
  virtual EpResult<void> begin_slot_capture(DeviceGraphSlot slot) const;
  virtual EpResult<void> end_slot_capture(DeviceGraphSlot slot) const;
  virtual EpResult<void> select_device_graph_slot(DeviceGraphSlot slot) const;
  virtual EpResult<void> replay_slot(DeviceGraphSlot slot) const;
  virtual EpResult<void> replay_slot_segments(DeviceGraphSlot slot) const;
  virtual EpResult<bool> slot_has_graph() const;
  virtual EpResult<bool> device_graph_ready() const;
  virtual EpResult<CapturedGraph> capture_segmented_graph(uint64_t owner, DeviceGraphSlot slot,
                                                          const DeviceGraphKey& key,
                                                          std::span<const GraphSegment> segments) const;
  virtual EpResult<void> capture_keyed_graph(const DeviceGraphKey& key, uint64_t arg) const;
  virtual EpResult<void> release_keyed_graph(const DeviceGraphKey& key) const;
  virtual EpResult<void> replay_keyed_graph(const DeviceGraphKey& key) const;
  virtual EpResult<void> replay_keyed_graph_segment(const DeviceGraphKey& key, uint64_t arg) const;
  virtual EpResult<bool> reset_device_graph(const DeviceGraphKey& key) const;
  virtual EpResult<void> retire_graph_owner(uint64_t owner) const;
  virtual EpResult<bool> reserved_check_b() const;
  virtual EpResult<ValidationOwner> register_validation_owner() const;
  virtual EpResult<void> unregister_validation_owner(const ValidationRegistration& reg) const;
  virtual EpResult<U64Pair> begin_executor_validation(const ValidationRegistration& reg,
                                                      std::span<const uint64_t> bindings) const;
  virtual EpResult<U64Pair> begin_binding_validation(ValidationState& state, uint64_t value,
                                                     std::span<const uint64_t> registrations) const;
  virtual EpResult<void> finish_validation(ValidationState& state) const;
  virtual EpResult<uint32_t> recover_deferred_validation(uint64_t word0, uint64_t word1) const;
  virtual bool run_completes_without_sync(const ExecutorArtifactId& executor) const;
  virtual EpResult<uint32_t> consume_deferred_validation(const ValidationRegistration& reg,
                                                         uint64_t word0, uint64_t word1) const;
  virtual EpResult<void> complete_validated_run(const RunState& run) const;
  virtual EpResult<ArtifactConfiguration> executor_artifact_configuration(uint64_t arg) const;
  virtual EpResult<ArtifactReport> report_provider_artifacts(const ExecutorArtifactId& artifact,
                                                             uint64_t a, uint64_t b,
                                                             uint64_t c) const;
  virtual EpResult<void> teardown_provider_artifacts(const ExecutorArtifactId& artifact) const;
  virtual EpResult<std::optional<uint64_t>> retain_provider_artifacts(
      const ArtifactReport& report, const ExecutorArtifactId& artifact) const;
  // Default: state Disabled for provider id 0, echoing the rest.
  virtual EpResult<ProviderArtifactReport> provider_artifact_report(EpId provider, uint64_t executor,
                                                                    uint64_t generation,
                                                                    uint64_t epoch) const;
  // Default: no requirement retained.
  virtual EpResult<std::optional<ArtifactRequirement>> provider_artifact_requirement(
      EpId provider, uint64_t executor, uint64_t generation) const;
  virtual std::optional<uint64_t> reserved_option_d() const;
  virtual std::vector<uint64_t> reserved_list_a() const;
  virtual EpResult<std::optional<ReservedRecord>> reserved_option_e() const;
  virtual EpResult<void> reserved_action_f() const;
  virtual EpResult<uint64_t> reserved_passthrough(uint64_t value) const;
  virtual void reserved_notify() const;
  virtual bool reserved_flag_g() const;
  virtual EpResult<std::optional<uint64_t>> reserved_option_f() const;
  virtual EpResult<std::optional<uint64_t>> reserved_option_g() const;
  virtual EpResult<void> upload_from_host(std::span<const uint8_t> src, DeviceBuffer& dst) const;
  virtual EpResult<void> upload_range_from_host(std::span<const uint8_t> src, DeviceBuffer& dst,
                                                uint64_t offset) const;
  virtual EpResult<void> download_to_host(const DeviceBuffer& src, std::span<uint8_t> dst) const;
  virtual EpResult<void> synchronize() const;
  virtual EpResult<void> copy_device_to_device(const DeviceCopyArgs& args) const;
  virtual std::vector<std::shared_ptr<optimizer::GraphPass>> graph_passes() const;
  virtual std::vector<uint32_t> reserved_list_b() const;
  virtual std::vector<std::string> epcontext_source_keys() const;
  virtual EpResult<EpContextExport> export_epcontext(const EpContextExportRequest& request) const;
  virtual EpResult<void> restore_epcontext(const EpContextRecord& record) const;
  // Starts bringing a lazily bound weight in before the step that reads it;
  // true when a prefetch was started. The default starts nothing.
  virtual EpResult<bool> prefetch_weight(const ExecutorArtifactId& context, const WeightPrefetch& weight) const;

 protected:
  // KernelFailed with "{name}: {message}", the form of every default failure.
  EpError provider_failure(std::string_view message) const;
};

}  // namespace dovra::ep
