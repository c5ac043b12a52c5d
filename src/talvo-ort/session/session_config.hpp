// A session request: the resolved providers in request order plus
// session-level settings, and the provider alternatives that creation tries
// one after the other.
#pragma once

#include <cstdint>
#include <vector>

#include "talvo-ort/session/providers.hpp"

namespace talvo::ort {

struct OrtSessionConfig {
  std::vector<ResolvedProvider> providers;
  OptionList config_entries;  // session config entries, in insertion order
  runtime_config::CudaAttentionMode cuda_attention = runtime_config::CudaAttentionMode::Auto;
  int32_t graph_optimization_level = 99;
  int32_t intra_op_threads = 0;
  int32_t inter_op_threads = 0;
  bool graph_capture = false;
  bool disable_webgpu_validation = false;
  bool allow_cpu_fallback = false;
  // The environment settings the request follows (the process's by default).
  const RuntimeConfig* settings = nullptr;

  static OrtSessionConfig cpu_default(const RuntimeConfig& config);
  static OrtSessionConfig from_runtime_config(const RuntimeConfig& config);
  static OrtSessionConfig for_provider(const runtime_config::ProviderRequest& request, const RuntimeConfig& config);

  const RuntimeConfig& env() const;
  // Derives the WebGPU validation, QNN entries and graph capture.
  void derive_provider_entries();
};

struct ProviderAlternative {
  std::vector<ResolvedProvider> providers;
  bool relaxed = false;   // ONNX Runtime may place nodes on its own CPU provider
  bool fallback = false;  // a fallback of the request (recorded by the session)
};

std::vector<ProviderAlternative> provider_alternatives(const OrtSessionConfig& config);

// The request copied for one alternative.
OrtSessionConfig config_for_alternative(const OrtSessionConfig& request, const ProviderAlternative& alternative);

// "a, b": the providers' requested names.
std::string format_provider_chain(const std::vector<ResolvedProvider>& providers);

// Removes every provider named `name` (byte for byte) from `alternatives`
// starting at `from`.
void remove_provider_from_alternatives(std::vector<ProviderAlternative>& alternatives, size_t from,
                                       const std::string& name);

bool request_has_nvidia_device_provider(const OrtSessionConfig& config);

}  // namespace talvo::ort
