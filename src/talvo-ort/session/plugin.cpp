#include "talvo-ort/session/plugin.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "talvo-ort/log.hpp"
#include "dovra-support/utf8.hpp"
#include "talvo-runtime-config/text_rules.hpp"

namespace talvo::ort {

namespace {

constexpr const char* kPluginTarget = "talvo_ort::session::plugin";

using DeviceNames = std::vector<std::pair<const OrtEpDevice*, std::string>>;

// The listed devices with their provider names (null names skipped).
OrtResult<DeviceNames> named_devices(const OrtEnvironment& environment, const char* (*ep_name)(const OrtEpDevice*)) {
  DeviceNames out;
  for (const OrtEpDevice* device : DOVRA_TRY(list_ep_devices(environment)))
    if (const char* name = ep_name(device)) out.emplace_back(device, dovra::support::lossy_utf8(name));
  return out;
}

std::map<std::string, size_t> count_by_name(const DeviceNames& devices) {
  std::map<std::string, size_t> counts;
  for (const auto& [device, name] : devices) ++counts[name];
  return counts;
}

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Registers (once per name and path) and finds the provider name the
// library contributes; the discovery lock is held throughout.
OrtResult<std::pair<std::string, DeviceNames>> register_and_resolve(const OrtEnvironment& environment,
                                                                    const provider_kind::Plugin& plugin,
                                                                    const char* (*ep_name)(const OrtEpDevice*)) {
  EpDiscoveryGuard discovery = DOVRA_TRY(lock_ep_discovery());
  std::map<std::string, size_t> before = count_by_name(DOVRA_TRY(named_devices(environment, ep_name)));
  bool registered_now = DOVRA_TRY(register_ep_library(environment, plugin.registration_name, plugin.library_path));
  DeviceNames after = DOVRA_TRY(named_devices(environment, ep_name));
  if (!registered_now) {
    auto known = DOVRA_TRY(resolved_ep_name(environment, plugin.registration_name));
    if (!known)
      return err(OrtError::invalid_argument(
          fmt::format("execution provider plugin '{}' (from {}) was already registered but its provider name is unknown",
                      plugin.registration_name, plugin.library_path)));
    return std::make_pair(*known, std::move(after));
  }
  std::vector<std::string> fresh;
  for (const auto& [name, count] : count_by_name(after))
    if (count > (before.count(name) ? before.at(name) : 0)) fresh.push_back(name);  // map order = byte order
  if (fresh.empty())
    return err(OrtError::invalid_argument(
        fmt::format("execution provider plugin '{}' registered from {} but contributed no new execution-provider devices",
                    plugin.registration_name, plugin.library_path)));
  std::string chosen = first_name_without_dot(fresh).value_or(fresh.front());
  DOVRA_TRY(record_resolved_ep_name(environment, plugin.registration_name, chosen));
  return std::make_pair(chosen, std::move(after));
}

// The devices to append on: the provider's, narrowed to one of the
// requested hardware class when the device text names one.
OrtResult<std::vector<const OrtEpDevice*>> choose_devices(const OrtApi* table, const provider_kind::Plugin& plugin,
                                                          std::vector<const OrtEpDevice*> devices) {
  if (!plugin.device) return devices;
  std::optional<HardwareClass> wanted = parse_hardware_class(*plugin.device);
  if (!wanted) {
    log_event(EventLevel::Warn, kPluginTarget,
                               "TALVO_EP_DEVICE is not a recognized hardware class (expected CPU, GPU, or NPU); ignoring",
                               {{"requested", *plugin.device}});
    return devices;
  }
  auto device_of = api_member(table, api::EpDevice_Device);
  auto type_of = api_member(table, api::HardwareDevice_Type);
  if (device_of == nullptr || type_of == nullptr)
    return err(OrtError::api_unavailable("EpDevice_Device/HardwareDevice_Type (required for TALVO_EP_DEVICE selection)"));
  for (const OrtEpDevice* device : devices) {
    const OrtHardwareDevice* hardware = device_of(device);
    if (hardware != nullptr && type_of(hardware) == static_cast<int32_t>(*wanted)) return std::vector{device};
  }
  return err(OrtError::invalid_argument(fmt::format(
      "execution provider plugin '{}' exposes no {} device; unset TALVO_EP_DEVICE or choose an available hardware class",
      plugin.registration_name, *plugin.device)));
}

}  // namespace

ResolvedProvider plugin_provider_record(std::string library_path, std::string registration_name, OptionList options,
                                        std::optional<std::string> device) {
  HardwareClass hardware = HardwareClass::Unknown;
  if (device) {
    std::string upper = runtime_config::ascii_uppered(*device);
    if (upper == "CPU") hardware = HardwareClass::Cpu;
    if (upper == "GPU") hardware = HardwareClass::Gpu;
    if (upper == "NPU") hardware = HardwareClass::Npu;
  }
  ResolvedProvider r;
  r.requested_name = "plugin";
  r.identity = {"plugin", {}, {}, {}, hardware};
  r.kind = provider_kind::Plugin{std::move(library_path), std::move(registration_name), std::move(options),
                                 std::move(device)};
  return r;
}

ResolvedProvider invalid_plugin_request(const std::string& message) {
  ResolvedProvider r;
  r.requested_name = "plugin";
  r.identity = {"plugin", {}, {}, {}, HardwareClass::Unknown};
  r.kind = provider_kind::Invalid{message};
  return r;
}

ResolvedProvider resolve_plugin_entry(const runtime_config::PluginRequest& entry) {
  if (entry.library.empty())
    return invalid_plugin_request(
        "Invalid TALVO_EP inline plugin entry: plugin:<library> requires a non-empty library path");
  return plugin_provider_record(entry.library, entry.name.value_or(default_plugin_registration_name(entry.library)),
                                entry.options, entry.device);
}

std::string default_plugin_registration_name(const std::string& library_path) {
  std::string_view path = library_path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.find_last_of('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file.empty() || file == "." || file == ".." || file == "/") return "talvo_ep_plugin";
  size_t dot = file.find_last_of('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? file : file.substr(0, dot);
  if (stem.empty()) return "talvo_ep_plugin";
  return dovra::support::lossy_utf8(stem);
}

std::optional<HardwareClass> parse_hardware_class(const std::string& text) {
  std::string upper = runtime_config::ascii_uppered(runtime_config::trim_unicode(text));
  if (upper == "CPU") return HardwareClass::Cpu;
  if (upper == "GPU") return HardwareClass::Gpu;
  if (upper == "NPU") return HardwareClass::Npu;
  return std::nullopt;
}

OrtResult<std::vector<const OrtEpDevice*>> list_ep_devices(const OrtEnvironment& environment) {
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto get_devices = DOVRA_TRY(require(table, api::GetEpDevices));
  const OrtEpDevice* const* devices = nullptr;
  size_t count = 0;
  DOVRA_TRY(ort_status_to_result(get_devices(environment.env(), &devices, &count)));
  std::vector<const OrtEpDevice*> out;
  if (devices == nullptr) return out;
  for (size_t i = 0; i < count; ++i)
    if (devices[i] != nullptr) out.push_back(devices[i]);
  return out;
}

std::optional<std::string> first_name_without_dot(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (name.find('.') == std::string::npos) return name;
  return std::nullopt;
}

OrtResult<void> append_plugin_provider(const OrtEnvironment& environment, OrtSessionOptions* options,
                                       const provider_kind::Plugin& plugin) {
  if (!is_regular_file(plugin.library_path))
    return err(OrtError::invalid_argument(
        fmt::format("execution provider plugin library not found at {}", dovra::support::lossy_utf8(plugin.library_path))));
  const OrtApi* table = DOVRA_TRY(ort_api());
  DOVRA_TRY(require(table, api::GetEpDevices));
  auto ep_name = DOVRA_TRY(require(table, api::EpDevice_EpName));
  auto append = DOVRA_TRY(require(table, api::SessionOptionsAppendExecutionProvider_V2));
  auto [provider, listed] = DOVRA_TRY(register_and_resolve(environment, plugin, ep_name));
  std::vector<const OrtEpDevice*> devices;
  for (const auto& [device, name] : listed)
    if (name == provider) devices.push_back(device);
  if (devices.empty())
    return err(OrtError::invalid_argument(
        fmt::format("execution provider plugin '{}' registered from {} but contributed no execution-provider devices",
                    plugin.registration_name, plugin.library_path)));
  devices = DOVRA_TRY(choose_devices(table, plugin, std::move(devices)));
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : plugin.options) {
    if (has_nul(k)) return err(OrtError::invalid_argument("EP option key contains NUL"));
    keys.push_back(k.c_str());
  }
  for (const auto& [k, v] : plugin.options) {
    if (has_nul(v)) return err(OrtError::invalid_argument("EP option value contains NUL"));
    values.push_back(v.c_str());
  }
  DOVRA_TRY(ort_status_to_result(append(options, environment.env(), devices.data(), devices.size(),
                                        keys.empty() ? nullptr : keys.data(), values.empty() ? nullptr : values.data(),
                                        keys.size())));
  log_event(EventLevel::Info, kPluginTarget, "Enabled ONNX Runtime execution provider plugin",
                             {{"plugin", plugin.library_path},
                              {"registration", plugin.registration_name},
                              {"provider", provider},
                              {"devices", std::to_string(devices.size())}});
  return ok;
}

}  // namespace talvo::ort
