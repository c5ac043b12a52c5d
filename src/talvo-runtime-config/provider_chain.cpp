#include "talvo-runtime-config/provider_chain.hpp"

#include "dovra-support/ascii.hpp"
#include "dovra-support/utf8.hpp"
#include "talvo-runtime-config/text_rules.hpp"

namespace talvo::runtime_config {

namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         dovra::support::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

void apply_plugin_part(PluginRequest& request, std::string_view raw_part) {
  std::string_view part = trim_unicode(raw_part);
  if (part.empty()) return;
  size_t eq = part.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = trim_unicode(part.substr(0, eq));
  std::string_view value = trim_unicode(part.substr(eq + 1));
  if (dovra::support::ascii_iequals(key, "name")) {
    if (!value.empty()) request.name = std::string(value);
  } else if (dovra::support::ascii_iequals(key, "device")) {
    if (!value.empty()) request.device = std::string(value);
  } else if (starts_with_ci(key, "opt.")) {
    std::string_view option = trim_unicode(key.substr(4));
    if (!option.empty()) request.options.emplace_back(std::string(option), std::string(value));
  }
}

}  // namespace

ProviderRequest parse_provider_request(std::string_view entry) {
  size_t colon = entry.find(':');
  if (colon == std::string_view::npos ||
      !dovra::support::ascii_iequals(trim_unicode(entry.substr(0, colon)), "plugin"))
    return BuiltinRequest{ascii_lowered(trim_unicode(entry)), {}};
  std::vector<std::string_view> parts = split(entry.substr(colon + 1), '|');
  PluginRequest request;
  request.library = std::string(trim_unicode(parts[0]));
  for (size_t i = 1; i < parts.size(); ++i) apply_plugin_part(request, parts[i]);
  return request;
}

std::vector<ProviderRequest> parse_provider_chain(const std::optional<std::string>& value,
                                                  const OptionList& ep_options) {
  std::vector<ProviderRequest> chain;
  if (!value || !dovra::support::is_valid_utf8(*value)) return chain;
  for (std::string_view piece : split(*value, ',')) {
    std::string_view entry = trim_unicode(piece);
    if (!entry.empty()) chain.push_back(parse_provider_request(entry));
  }
  if (chain.empty()) chain.emplace_back(BuiltinRequest{"cpu", {}});
  for (ProviderRequest& request : chain) {
    auto* builtin = std::get_if<BuiltinRequest>(&request);
    if (builtin == nullptr) continue;
    for (const auto& [key, option] : ep_options) builtin->options[key] = option;
  }
  return chain;
}

OptionList parse_option_list(std::string_view text) {
  OptionList options;
  for (std::string_view piece : split(text, ',')) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_unicode(piece.substr(0, eq));
    if (key.empty()) continue;
    options.emplace_back(std::string(key), std::string(trim_unicode(piece.substr(eq + 1))));
  }
  return options;
}

}  // namespace talvo::runtime_config
