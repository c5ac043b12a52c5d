// A live ONNX Runtime session with its port metadata, the providers it runs
// with, the providers given up on the way, and its thread guard; created
// from a model file (TextFormat included) or from model bytes with external
// initializers held in memory, on the first provider alternative that works.
// Shared by `std::shared_ptr`; the last owner releases the session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "talvo-ort/decode/tensor/ort_tensor.hpp"
#include "talvo-ort/env.hpp"
#include "talvo-ort/session/io_info.hpp"
#include "talvo-ort/session/session_config.hpp"
#include "talvo-ort/thread_affinity.hpp"

namespace talvo::ort {

class OrtIoBindingHandle;

struct ProviderFailure {
  std::string provider;
  std::string error;  // the error's display text
};

// The outcome of a run with graph-capture options: prepared and run, or
// failed before the run was attempted, or the run itself failed.
struct GraphRunOutcome {
  enum class Kind { Success, PreparationFailure, RunFailure } kind = Kind::Success;
  std::optional<OrtError> error;
};

class OrtSessionHandle {
 public:
  OrtSessionHandle(const OrtSessionHandle&) = delete;
  ~OrtSessionHandle();

  const std::string& model_label() const { return model_label_; }
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }
  const std::vector<OrtIoInfo>& inputs() const { return inputs_; }
  const std::vector<OrtIoInfo>& outputs() const { return outputs_; }
  const std::vector<ResolvedProvider>& providers() const { return providers_; }
  const std::vector<ProviderFailure>& provider_failures() const { return provider_failures_; }
  OwnerThread& guard() const { return guard_; }
  OrtSession* raw() const { return session_; }
  bool graph_capture() const { return graph_capture_; }
  bool fallback_alternative() const { return fallback_alternative_; }
  bool device_with_cpu_fallback() const { return device_with_cpu_fallback_; }
  uint8_t cpu_fallback_mode() const { return device_with_cpu_fallback_ ? 2 : 0; }
  const RuntimeConfig& settings() const { return *settings_; }

  // Runs with named inputs and returns every output, in output order.
  OrtResult<std::vector<OrtTensor>> run(const std::vector<std::pair<std::string, const OrtTensor*>>& inputs) const;
  OrtResult<void> run_with_binding(OrtIoBindingHandle& binding) const;
  GraphRunOutcome run_with_binding_graph(OrtIoBindingHandle& binding, int32_t graph_id) const;
  OrtResult<void> run_with_binding_graph_result(OrtIoBindingHandle& binding, int32_t graph_id) const;

  bool uses_fixed_capacity_present_binding() const;
  std::optional<uint32_t> cuda_device_id() const;
  OrtResult<void> synchronize_cuda() const;
  // Releases a captured device graph of this session.
  OrtResult<void> release_captured_graph(int32_t graph_id) const;

 private:
  friend OrtResult<std::shared_ptr<OrtSessionHandle>> finish_session(OrtSession*, std::string, const OrtSessionConfig&,
                                                                      bool, std::vector<ProviderFailure>);
  OrtSessionHandle() : guard_("Session") {}
  std::string model_label_;
  std::vector<std::string> input_names_, output_names_;
  std::vector<OrtIoInfo> inputs_, outputs_;
  std::vector<ResolvedProvider> providers_;
  std::vector<ProviderFailure> provider_failures_;
  mutable OwnerThread guard_;
  OrtSession* session_ = nullptr;
  bool graph_capture_ = false;
  bool fallback_alternative_ = false;
  bool device_with_cpu_fallback_ = false;
  const RuntimeConfig* settings_ = nullptr;
};

using SharedSession = std::shared_ptr<OrtSessionHandle>;

// One external-data file supplied from memory.
struct ExternalInitializerFile {
  std::string file_name;
  std::vector<uint8_t> bytes;
};

OrtResult<SharedSession> create_session_from_path(const OrtEnvironment& environment, const std::string& model_path,
                                                  OrtSessionConfig config);
OrtResult<SharedSession> create_session_from_memory(const OrtEnvironment& environment, std::string label,
                                                    const uint8_t* model, size_t model_size,
                                                    const std::vector<ExternalInitializerFile>& external_initializers,
                                                    OrtSessionConfig config);

OrtResult<SharedSession> finish_session(OrtSession* session, std::string label, const OrtSessionConfig& config,
                                        bool fallback, std::vector<ProviderFailure> failures);

}  // namespace talvo::ort
