// Session options built for one provider alternative, and the append of its
// providers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "talvo-ort/env.hpp"
#include "talvo-ort/session/session_config.hpp"

namespace talvo::ort {

// Owns one OrtSessionOptions for one creation attempt.
class OrtSessionOptionsHandle {
 public:
  explicit OrtSessionOptionsHandle(OrtSessionOptions* options) : options_(options) {}
  OrtSessionOptionsHandle(OrtSessionOptionsHandle&& other) noexcept : options_(std::exchange(other.options_, nullptr)) {}
  OrtSessionOptionsHandle& operator=(OrtSessionOptionsHandle&&) = delete;
  ~OrtSessionOptionsHandle() { release_with(api::ReleaseSessionOptions, std::exchange(options_, nullptr)); }
  OrtSessionOptions* get() const { return options_; }

 private:
  OrtSessionOptions* options_;
};

// A failure while building options; `provider` is set when appending that
// provider (at zero-based `position`) failed.
struct OptionsFailure {
  OrtError error;
  std::optional<std::string> provider;
  size_t position = 0;
};

dovra::support::Result<OrtSessionOptionsHandle, OptionsFailure> create_session_options(
    const OrtEnvironment& environment, const OrtSessionConfig& config);

OrtResult<void> add_session_config_entry(OrtSessionOptions* options, const std::string& key, const std::string& value);

// Appends in order; the first failure names its provider and position.
dovra::support::Result<void, OptionsFailure> append_providers(const OrtEnvironment& environment,
                                                              OrtSessionOptions* options,
                                                              const std::vector<ResolvedProvider>& providers);

// The provider names the loaded ONNX Runtime reports.
OrtResult<std::vector<std::string>> available_providers();

}  // namespace talvo::ort
