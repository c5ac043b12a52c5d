// Running sessions: with named inputs, or through an I/O binding (with the
// run options that carry a device-graph id).
#include <fmt/format.h>

#include "talvo-ort/binding.hpp"
#include "talvo-ort/provider_helpers.hpp"
#include "talvo-ort/session/session.hpp"

namespace talvo::ort {

OrtResult<std::vector<OrtTensor>> OrtSessionHandle::run(
    const std::vector<std::pair<std::string, const OrtTensor*>>& inputs) const {
  ThreadAccess access = DOVRA_TRY(guard_.enter("run"));
  std::vector<const char*> input_names;
  std::vector<const OrtValue*> input_values;
  input_names.reserve(inputs.size());
  input_values.reserve(inputs.size());
  for (const auto& [name, tensor] : inputs) {
    if (has_nul(name)) return err(OrtError::invalid_argument(fmt::format("input name contains NUL: {}", name)));
    input_names.push_back(name.c_str());
    input_values.push_back(tensor->value());
  }
  std::vector<const char*> output_names;
  output_names.reserve(output_names_.size());
  for (const std::string& name : output_names_) {
    if (has_nul(name)) return err(OrtError::invalid_argument(fmt::format("output name contains NUL: {}", name)));
    output_names.push_back(name.c_str());
  }
  std::vector<OrtValue*> slots(output_names.size(), nullptr);
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto run_fn = DOVRA_TRY(require(table, api::Run));
  DOVRA_TRY(ort_status_to_result(run_fn(session_, nullptr, input_names.data(), input_values.data(), input_names.size(),
                                        output_names.data(), output_names.size(), slots.data())));
  std::vector<OrtTensor> outputs;
  outputs.reserve(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    auto tensor = OrtTensor::from_value(slots[i]);
    if (!tensor) {
      for (size_t j = i; j < slots.size(); ++j) release_with(api::ReleaseValue, slots[j]);
      return err(std::move(tensor).error());
    }
    outputs.push_back(std::move(*tensor));
  }
  return outputs;
}

OrtResult<void> OrtSessionHandle::run_with_binding(OrtIoBindingHandle& binding) const {
  ThreadAccess session_access = DOVRA_TRY(guard_.enter("run_with_binding"));
  ThreadAccess binding_access = DOVRA_TRY(binding.guard().enter("run_with_binding"));
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto run_fn = DOVRA_TRY(require(table, api::RunWithBinding));
  return ort_status_to_result(run_fn(session_, nullptr, binding.raw()));
}

GraphRunOutcome OrtSessionHandle::run_with_binding_graph(OrtIoBindingHandle& binding, int32_t graph_id) const {
  using Kind = GraphRunOutcome::Kind;
  auto prepare_failure = [](OrtError e) { return GraphRunOutcome{Kind::PreparationFailure, std::move(e)}; };
  auto session_access = guard_.enter("run_with_binding_graph");
  if (!session_access) return prepare_failure(std::move(session_access).error());
  auto binding_access = binding.guard().enter("run_with_binding_graph");
  if (!binding_access) return prepare_failure(std::move(binding_access).error());
  auto table = ort_api();
  if (!table) return prepare_failure(std::move(table).error());
  // All four members are required before anything is called.
  auto run_fn = require(*table, api::RunWithBinding);
  if (!run_fn) return prepare_failure(std::move(run_fn).error());
  auto create = require(*table, api::CreateRunOptions);
  if (!create) return prepare_failure(std::move(create).error());
  auto add_entry = require(*table, api::AddRunConfigEntry);
  if (!add_entry) return prepare_failure(std::move(add_entry).error());
  auto release = require(*table, api::ReleaseRunOptions);
  if (!release) return prepare_failure(std::move(release).error());
  OrtRunOptions* options = nullptr;
  if (auto s = ort_status_to_result((*create)(&options)); !s) return prepare_failure(std::move(s).error());
  if (options == nullptr) return prepare_failure(OrtError::null_pointer());
  GraphRunOutcome outcome;
  std::string id = std::to_string(graph_id);
  if (auto s = ort_status_to_result((*add_entry)(options, "gpu_graph_id", id.c_str())); !s) {
    outcome = prepare_failure(std::move(s).error());
  } else if (auto r = ort_status_to_result((*run_fn)(session_, options, binding.raw())); !r) {
    outcome = GraphRunOutcome{Kind::RunFailure, std::move(r).error()};
  }
  (*release)(options);
  return outcome;
}

OrtResult<void> OrtSessionHandle::run_with_binding_graph_result(OrtIoBindingHandle& binding, int32_t graph_id) const {
  GraphRunOutcome outcome = run_with_binding_graph(binding, graph_id);
  if (outcome.kind == GraphRunOutcome::Kind::Success) return ok;
  return err(std::move(*outcome.error));
}

bool OrtSessionHandle::uses_fixed_capacity_present_binding() const {
  if (settings_->shared_kv_present_binding) return true;
  if (providers_.empty()) return false;
  for (const auto& p : providers_)
    if (p.identity.capabilities.count("fixed_capacity_present_binding") == 0) return false;
  return true;
}

std::optional<uint32_t> OrtSessionHandle::cuda_device_id() const {
  for (const auto& p : providers_)
    if (p.identity.hardware_class == HardwareClass::Gpu && provider_is_nvidia(p) && p.identity.device_id)
      return p.identity.device_id;
  return std::nullopt;
}

OrtResult<void> OrtSessionHandle::synchronize_cuda() const {
  for (const auto& p : providers_)
    if (p.identity.hardware_class == HardwareClass::Gpu && provider_is_nvidia(p))
      return err(OrtError::invalid_argument("CUDA session synchronization requested from a build without CUDA support"));
  return ok;
}

OrtResult<void> OrtSessionHandle::release_captured_graph(int32_t graph_id) const {
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto fn = DOVRA_TRY(require(table, api::SessionReleaseCapturedGraph));
  return ort_status_to_result(fn(session_, graph_id));
}

}  // namespace talvo::ort
