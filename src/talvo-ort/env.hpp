// ONNX Runtime environments and the process-wide registry of the
// execution-provider libraries registered in them.
//
// Every `OrtEnvironment::acquire` creates its own handle (`CreateEnv`);
// holders share it through a `std::shared_ptr` and the last one releases it.
// A process-wide count of live handles sits under the lifecycle lock; when it
// returns to zero the provider-library registry is emptied, since an
// environment made afterwards holds none of the earlier registrations.
// Lock order: lifecycle, then registry; for one plugin registration:
// discovery, then registration call, then registry. The registry lock is
// never held across an ONNX Runtime call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dovra-support/poison_mutex.hpp"
#include "talvo-ort/session/api.hpp"

namespace talvo::ort {

class OrtEnvironment {
 public:
  // A new environment handle logging at the warning level under `name`.
  static OrtResult<OrtEnvironment> acquire(std::string_view name);

  OrtEnvironment(OrtEnvironment&& other) noexcept;
  OrtEnvironment& operator=(OrtEnvironment&&) = delete;
  OrtEnvironment(const OrtEnvironment&) = delete;
  ~OrtEnvironment();

  const std::string& name() const { return name_; }
  OrtEnv* env() const { return env_; }

  // The number of handles created and not yet released.
  static uint64_t live_environments();

 private:
  OrtEnvironment(std::string name, OrtEnv* env) : name_(std::move(name)), env_(env) {}
  void release();
  std::string name_;
  OrtEnv* env_ = nullptr;
};

using SharedEnvironment = std::shared_ptr<OrtEnvironment>;

// True when registered now, false when `name` was already registered from
// the same path (compared component by component).
OrtResult<bool> register_ep_library(const OrtEnvironment& environment, const std::string& registration_name,
                                    const std::string& library_path);
OrtResult<std::optional<std::string>> resolved_ep_name(const OrtEnvironment& environment,
                                                       const std::string& registration_name);
OrtResult<void> record_resolved_ep_name(const OrtEnvironment& environment, const std::string& registration_name,
                                        const std::string& provider_name);

struct EpDiscoveryLockTag {};
using EpDiscoveryGuard = dovra::support::PoisonMutex<EpDiscoveryLockTag>::Guard;
// Held from the first device listing of a plugin append until its provider
// name is resolved.
OrtResult<EpDiscoveryGuard> lock_ep_discovery();

// Whether two paths name the same file lexically (repeated separators and
// inner "." components do not matter).
bool same_path_components(std::string_view a, std::string_view b);

}  // namespace talvo::ort
