#include "talvo-ort/env.hpp"

#include <limits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "talvo-ort/log.hpp"

namespace talvo::ort {

namespace {

struct EpLibraryRegistration {
  std::string library_path;
  std::optional<std::string> resolved_provider;
};

struct CallLockTag {};

dovra::support::PoisonMutex<uint64_t>& env_lifecycle() {
  static dovra::support::PoisonMutex<uint64_t> lock{0};
  return lock;
}

dovra::support::PoisonMutex<std::unordered_map<std::string, EpLibraryRegistration>>& registry() {
  static dovra::support::PoisonMutex<std::unordered_map<std::string, EpLibraryRegistration>> lock;
  return lock;
}

dovra::support::PoisonMutex<CallLockTag>& registration_call_lock() {
  static dovra::support::PoisonMutex<CallLockTag> lock;
  return lock;
}

dovra::support::PoisonMutex<EpDiscoveryLockTag>& discovery_lock() {
  static dovra::support::PoisonMutex<EpDiscoveryLockTag> lock;
  return lock;
}

OrtError registry_poisoned() {
  return OrtError::invalid_argument("execution provider registration lock was poisoned");
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path[0] == '/') parts.push_back("/");
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool leading_dot = part == "." && parts.empty() && start == 0;
    if (!part.empty() && (part != "." || leading_dot)) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

bool same_path_components(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

OrtResult<OrtEnvironment> OrtEnvironment::acquire(std::string_view name) {
  auto lifecycle = env_lifecycle().lock();
  if (!lifecycle) return err(OrtError::invalid_argument("ORT environment lifecycle lock was poisoned"));
  uint64_t& live = **lifecycle;
  if (live == std::numeric_limits<uint64_t>::max())
    return err(OrtError::invalid_argument("ORT environment reference count overflowed"));
  std::string log_id(name);
  if (has_nul(log_id)) return err(OrtError::invalid_argument("environment name contains NUL"));
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto create_env = DOVRA_TRY(require(table, api::CreateEnv));
  OrtEnv* env = nullptr;
  DOVRA_TRY(ort_status_to_result(create_env(kLoggingLevelWarning, log_id.c_str(), &env)));
  if (env == nullptr) return err(OrtError::null_pointer());
  ++live;
  log_event(EventLevel::Info, "talvo_ort::env",
                             fmt::format("Creating ORT environment: {}", log_id));
  return OrtEnvironment(std::move(log_id), env);
}

OrtEnvironment::OrtEnvironment(OrtEnvironment&& other) noexcept
    : name_(std::move(other.name_)), env_(std::exchange(other.env_, nullptr)) {}

OrtEnvironment::~OrtEnvironment() { release(); }

void OrtEnvironment::release() {
  if (env_ == nullptr) return;
  OrtEnv* env = std::exchange(env_, nullptr);
  auto lifecycle = env_lifecycle().lock_ignoring_poison();
  auto table = ort_api();
  if (!table) return;
  auto release_env = api_member(*table, api::ReleaseEnv);
  if (release_env == nullptr) return;
  release_env(env);
  uint64_t& live = *lifecycle;
  if (live > 0 && --live == 0) {
    auto entries = registry().lock_ignoring_poison();
    entries->clear();
  }
}

uint64_t OrtEnvironment::live_environments() { return *env_lifecycle().lock_ignoring_poison(); }

OrtResult<bool> register_ep_library(const OrtEnvironment& environment, const std::string& registration_name,
                                    const std::string& library_path) {
  auto call = registration_call_lock().lock();
  if (!call) return err(OrtError::invalid_argument("execution provider registration call lock was poisoned"));
  {
    auto entries = registry().lock();
    if (!entries) return err(registry_poisoned());
    auto it = (*entries)->find(registration_name);
    if (it != (*entries)->end()) {
      if (same_path_components(it->second.library_path, library_path)) return false;
      return err(OrtError::invalid_argument(fmt::format("execution provider {} is already registered from {}",
                                                        registration_name, it->second.library_path)));
    }
  }
  if (has_nul(registration_name))
    return err(OrtError::invalid_argument("execution provider registration name contains NUL"));
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto register_library = DOVRA_TRY(require(table, api::RegisterExecutionProviderLibrary));
  if (has_nul(library_path)) return err(OrtError::invalid_argument("execution provider library path contains NUL"));
  DOVRA_TRY(ort_status_to_result(
      register_library(environment.env(), registration_name.c_str(), library_path.c_str())));
  auto entries = registry().lock();
  if (!entries) return err(registry_poisoned());
  (*entries)->emplace(registration_name, EpLibraryRegistration{library_path, std::nullopt});
  return true;
}

OrtResult<std::optional<std::string>> resolved_ep_name(const OrtEnvironment&, const std::string& registration_name) {
  auto entries = registry().lock();
  if (!entries) return err(registry_poisoned());
  auto it = (*entries)->find(registration_name);
  if (it == (*entries)->end()) return std::optional<std::string>();
  return it->second.resolved_provider;
}

OrtResult<void> record_resolved_ep_name(const OrtEnvironment&, const std::string& registration_name,
                                        const std::string& provider_name) {
  auto entries = registry().lock();
  if (!entries) return err(registry_poisoned());
  auto it = (*entries)->find(registration_name);
  if (it == (*entries)->end())
    return err(OrtError::invalid_argument(fmt::format("execution provider {} was not registered", registration_name)));
  if (it->second.resolved_provider && *it->second.resolved_provider != provider_name)
    return err(OrtError::invalid_argument(fmt::format("execution provider {} was already resolved as {}, not {}",
                                                      registration_name, *it->second.resolved_provider,
                                                      provider_name)));
  it->second.resolved_provider = provider_name;
  return ok;
}

OrtResult<EpDiscoveryGuard> lock_ep_discovery() {
  auto guard = discovery_lock().lock();
  if (!guard) return err(OrtError::invalid_argument("execution provider discovery lock was poisoned"));
  return std::move(*guard);
}

}  // namespace talvo::ort
