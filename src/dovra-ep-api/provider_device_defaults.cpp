// Default bodies of the provider interface for what only device providers
// implement: device graphs, deferred validation, provider artifacts,
// EPContext and the reserved operations.
#include <string_view>

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-ep-api/owner_identity.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep {
namespace {

using support::err;
using support::ok;

constexpr std::string_view kNoCapture = "device graph capture is not supported";
constexpr std::string_view kNoReplay = "device graph replay is not supported";
constexpr std::string_view kNoSegmentedReplay = "segmented device graph replay is not supported";

}  // namespace

// A provider without device graphs still tells a wrong slot apart from a
// missing capability: the slot is checked first.
#define DOVRA_PRIMARY_SLOT_ONLY(slot)                                             \
  do {                                                                            \
    if ((slot) != DeviceGraphSlot::Primary)                                       \
      return err(device_graph_slot_unsupported(name(), (slot)));                  \
  } while (0)
#define DOVRA_KEY_SLOT_NOT_VERIFY(key)                                            \
  do {                                                                            \
    if ((key).slot == DeviceGraphSlot::Verify)                                    \
      return err(device_graph_slot_unsupported(name(), DeviceGraphSlot::Verify)); \
  } while (0)

EpResult<std::optional<uint64_t>> ExecutionProvider::reserved_option_c() const {
  return std::optional<uint64_t>();
}
EpResult<void> ExecutionProvider::reserved_action_e() const { return ok; }
bool ExecutionProvider::reserved_flag_f() const { return false; }

EpResult<void> ExecutionProvider::device_argmax(const DeviceArgmaxArgs&) const {
  return err(provider_failure("device argmax is not supported"));
}
EpResult<void> ExecutionProvider::write_tokens_on_device(const DeviceTokenWriteArgs&) const {
  return err(provider_failure("device token writer is not supported"));
}
EpResult<void> ExecutionProvider::begin_device_graph_capture() const {
  return err(provider_failure(kNoCapture));
}
EpResult<void> ExecutionProvider::end_device_graph_capture() const {
  return err(provider_failure(kNoCapture));
}
EpResult<void> ExecutionProvider::discard_device_graph() const { return ok; }
EpResult<void> ExecutionProvider::replay_device_graph() const {
  return err(provider_failure(kNoReplay));
}
EpResult<void> ExecutionProvider::replay_device_graph_segments() const {
  return err(provider_failure(kNoSegmentedReplay));
}
EpResult<bool> ExecutionProvider::has_device_graph() const { return false; }

EpResult<void> ExecutionProvider::begin_slot_capture(DeviceGraphSlot slot) const {
  DOVRA_PRIMARY_SLOT_ONLY(slot);
  return err(provider_failure(kNoCapture));
}
EpResult<void> ExecutionProvider::end_slot_capture(DeviceGraphSlot slot) const {
  DOVRA_PRIMARY_SLOT_ONLY(slot);
  return err(provider_failure(kNoCapture));
}
EpResult<void> ExecutionProvider::select_device_graph_slot(DeviceGraphSlot slot) const {
  DOVRA_PRIMARY_SLOT_ONLY(slot);
  return ok;
}
EpResult<void> ExecutionProvider::replay_slot(DeviceGraphSlot slot) const {
  DOVRA_PRIMARY_SLOT_ONLY(slot);
  return err(provider_failure(kNoReplay));
}
EpResult<void> ExecutionProvider::replay_slot_segments(DeviceGraphSlot slot) const {
  DOVRA_PRIMARY_SLOT_ONLY(slot);
  return err(provider_failure(kNoSegmentedReplay));
}
EpResult<bool> ExecutionProvider::slot_has_graph() const { return false; }
EpResult<bool> ExecutionProvider::device_graph_ready() const { return true; }

EpResult<CapturedGraph> ExecutionProvider::capture_segmented_graph(
    uint64_t, DeviceGraphSlot slot, const DeviceGraphKey&, std::span<const GraphSegment>) const {
  DOVRA_PRIMARY_SLOT_ONLY(slot);
  return err(provider_failure(kNoCapture));
}
EpResult<void> ExecutionProvider::capture_keyed_graph(const DeviceGraphKey& key, uint64_t) const {
  DOVRA_KEY_SLOT_NOT_VERIFY(key);
  return err(provider_failure(kNoCapture));
}
EpResult<void> ExecutionProvider::release_keyed_graph(const DeviceGraphKey& key) const {
  DOVRA_KEY_SLOT_NOT_VERIFY(key);
  return ok;
}
EpResult<void> ExecutionProvider::replay_keyed_graph(const DeviceGraphKey& key) const {
  DOVRA_KEY_SLOT_NOT_VERIFY(key);
  return err(provider_failure(kNoReplay));
}
EpResult<void> ExecutionProvider::replay_keyed_graph_segment(const DeviceGraphKey& key,
                                                             uint64_t) const {
  DOVRA_KEY_SLOT_NOT_VERIFY(key);
  return err(provider_failure(kNoSegmentedReplay));
}
EpResult<bool> ExecutionProvider::reset_device_graph(const DeviceGraphKey&) const { return false; }
EpResult<void> ExecutionProvider::retire_graph_owner(uint64_t) const { return ok; }
EpResult<bool> ExecutionProvider::reserved_check_b() const { return true; }

EpResult<ValidationOwner> ExecutionProvider::register_validation_owner() const {
  return ValidationOwner{std::make_unique<NamedValidationMarker>(std::string(name())),
                         next_validation_owner_identity()};
}
EpResult<void> ExecutionProvider::unregister_validation_owner(const ValidationRegistration&) const {
  return ok;
}
EpResult<U64Pair> ExecutionProvider::begin_executor_validation(
    const ValidationRegistration&, std::span<const uint64_t> bindings) const {
  return U64Pair{bindings.size(), 0};
}
EpResult<U64Pair> ExecutionProvider::begin_binding_validation(
    ValidationState&, uint64_t value, std::span<const uint64_t> registrations) const {
  return U64Pair{registrations.size(), value};
}
EpResult<void> ExecutionProvider::finish_validation(ValidationState&) const { return ok; }
EpResult<uint32_t> ExecutionProvider::recover_deferred_validation(uint64_t, uint64_t) const {
  return uint32_t{0};
}
bool ExecutionProvider::run_completes_without_sync(const ExecutorArtifactId&) const { return false; }
EpResult<uint32_t> ExecutionProvider::consume_deferred_validation(const ValidationRegistration&,
                                                                  uint64_t, uint64_t) const {
  return uint32_t{0};
}
EpResult<void> ExecutionProvider::complete_validated_run(const RunState&) const { return ok; }

EpResult<ArtifactConfiguration> ExecutionProvider::executor_artifact_configuration(uint64_t) const {
  return ArtifactConfiguration{0, device(), false};
}
EpResult<ArtifactReport> ExecutionProvider::report_provider_artifacts(const ExecutorArtifactId&,
                                                                      uint64_t a, uint64_t b,
                                                                      uint64_t c) const {
  return ArtifactReport{std::nullopt, 0, {a, b, c}};
}
EpResult<void> ExecutionProvider::teardown_provider_artifacts(const ExecutorArtifactId&) const {
  return ok;
}
EpResult<std::optional<uint64_t>> ExecutionProvider::retain_provider_artifacts(
    const ArtifactReport&, const ExecutorArtifactId&) const {
  return std::optional<uint64_t>();
}

void debug_write(std::string& out, const ProviderArtifactState& state) {
  static constexpr std::string_view kNames[] = {"Disabled", "Declined", "Required"};
  const auto* pending = std::get_if<ProviderArtifactState::Pending>(&state.v);
  if (pending == nullptr) {
    out += kNames[state.v.index()];
    return;
  }
  out += "Pending { owner: ";
  if (const auto* text = std::get_if<std::string>(&pending->owner))
    out += support::debug_string(*text);
  else
    out += support::debug_string(std::get<ir::NodeId>(pending->owner));
  out += " }";
}

EpResult<ProviderArtifactReport> ExecutionProvider::provider_artifact_report(EpId, uint64_t executor,
                                                                             uint64_t generation,
                                                                             uint64_t epoch) const {
  return ProviderArtifactReport{EpId{0}, executor, generation, epoch, {ProviderArtifactState::Disabled{}}};
}
EpResult<std::optional<ArtifactRequirement>> ExecutionProvider::provider_artifact_requirement(
    EpId, uint64_t, uint64_t) const {
  return std::optional<ArtifactRequirement>();
}

std::optional<uint64_t> ExecutionProvider::reserved_option_d() const { return std::nullopt; }
std::vector<uint64_t> ExecutionProvider::reserved_list_a() const { return {}; }
EpResult<std::optional<ReservedRecord>> ExecutionProvider::reserved_option_e() const {
  return std::optional<ReservedRecord>();
}
EpResult<void> ExecutionProvider::reserved_action_f() const { return ok; }
EpResult<uint64_t> ExecutionProvider::reserved_passthrough(uint64_t value) const { return value; }
void ExecutionProvider::reserved_notify() const {}
bool ExecutionProvider::reserved_flag_g() const { return false; }
EpResult<std::optional<uint64_t>> ExecutionProvider::reserved_option_f() const {
  return std::optional<uint64_t>();
}
EpResult<std::optional<uint64_t>> ExecutionProvider::reserved_option_g() const {
  return std::optional<uint64_t>();
}

std::vector<std::shared_ptr<optimizer::GraphPass>> ExecutionProvider::graph_passes() const {
  return {};
}
std::vector<uint32_t> ExecutionProvider::reserved_list_b() const { return {}; }
std::vector<std::string> ExecutionProvider::epcontext_source_keys() const { return {}; }

EpResult<EpContextExport> ExecutionProvider::export_epcontext(const EpContextExportRequest&) const {
  return err(EpError::unsupported_context(std::string(name())));
}
EpResult<void> ExecutionProvider::restore_epcontext(const EpContextRecord&) const {
  return err(EpError::unsupported_context(std::string(name())));
}

EpResult<bool> ExecutionProvider::prefetch_weight(const ExecutorArtifactId&, const WeightPrefetch&) const {
  return false;
}

}  // namespace dovra::ep
