// The provider chain of TALVO_EP: comma-separated entries, each a built-in
// provider name or an inline plugin entry
// "plugin:<library>|name=<registration>|device=<class>|opt.<key>=<value>".
//
// Parsing never fails and never resolves names; unknown names, empty plugin
// libraries and unknown device classes are the consumers' errors.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace talvo::runtime_config {

// Ordered (key, value) pairs; keys may repeat.
using OptionList = std::vector<std::pair<std::string, std::string>>;

// A built-in entry: the name trimmed and ASCII-lowered; options ordered by key
// bytes (empty when parsed, filled from TALVO_EP_OPTIONS).
struct BuiltinRequest {
  std::string name;
  std::map<std::string, std::string> options;
  bool operator==(const BuiltinRequest&) const = default;
};

// An inline plugin entry. `library` may be empty at this stage.
struct PluginRequest {
  std::string library;
  OptionList options;
  std::optional<std::string> name;    // registration name
  std::optional<std::string> device;  // device class as written
  bool operator==(const PluginRequest&) const = default;
};

using ProviderRequest = std::variant<BuiltinRequest, PluginRequest>;

// The chain of a TALVO_EP value (absent or not UTF-8: empty), with
// `ep_options` merged into every built-in entry.
std::vector<ProviderRequest> parse_provider_chain(const std::optional<std::string>& value,
                                                  const OptionList& ep_options);

// One trimmed, non-empty chain entry.
ProviderRequest parse_provider_request(std::string_view entry);

// Comma-separated key=value pairs (TALVO_EP_OPTIONS, TALVO_ORT_SESSION_OPTIONS).
OptionList parse_option_list(std::string_view text);

}  // namespace talvo::runtime_config
