// Plugin execution providers: provider libraries registered in the
// environment once per name and path, whose provider name is found by
// comparing the environment's device lists before and after registration,
// and which are appended on their devices (optionally one hardware class).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "talvo-ort/env.hpp"
#include "talvo-ort/session/providers.hpp"

namespace talvo::ort {

ResolvedProvider resolve_plugin_entry(const runtime_config::PluginRequest& entry);
ResolvedProvider plugin_provider_record(std::string library_path, std::string registration_name, OptionList options,
                                        std::optional<std::string> device);
// An entry that fails with `message` when the chain applies it.
ResolvedProvider invalid_plugin_request(const std::string& message);
std::string default_plugin_registration_name(const std::string& library_path);
std::optional<HardwareClass> parse_hardware_class(const std::string& text);

// The non-null devices `GetEpDevices` lists, in its order.
OrtResult<std::vector<const OrtEpDevice*>> list_ep_devices(const OrtEnvironment& environment);
// The first name without a '.', or none.
std::optional<std::string> first_name_without_dot(const std::vector<std::string>& names);

OrtResult<void> append_plugin_provider(const OrtEnvironment& environment, OrtSessionOptions* options,
                                       const provider_kind::Plugin& plugin);

}  // namespace talvo::ort
