#include "talvo-ort/session/session_config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dovra-support/ascii.hpp"
#include "talvo-ort/provider_helpers.hpp"
#include "talvo-ort/session/env_config.hpp"

namespace talvo::ort {

namespace {

using dovra::support::ascii_iequals;

bool has_entry(const OptionList& entries, std::string_view key) {
  return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return ascii_iequals(e.first, key); });
}

void add_unless_present(OptionList& entries, const char* key, const std::string& value) {
  if (!has_entry(entries, key)) entries.emplace_back(key, value);
}

bool has_qnn(const std::vector<ResolvedProvider>& providers) {
  return std::any_of(providers.begin(), providers.end(),
                     [](const ResolvedProvider& p) { return ascii_iequals(p.identity.name, "qnn"); });
}

}  // namespace

const RuntimeConfig& OrtSessionConfig::env() const {
  return settings != nullptr ? *settings : runtime_config::runtime_config();
}

OrtSessionConfig OrtSessionConfig::cpu_default(const RuntimeConfig& config) {
  OrtSessionConfig c;
  c.settings = &config;
  c.providers = {cpu_provider(config)};
  c.config_entries = config.ort_session_options;
  c.cuda_attention = cuda_attention_mode(config);
  c.allow_cpu_fallback = config.ep_fallback;
  return c;
}

OrtSessionConfig OrtSessionConfig::from_runtime_config(const RuntimeConfig& config) {
  OrtSessionConfig c = cpu_default(config);
  if (!config.execution_providers.empty()) {
    c.providers.clear();
    for (const auto& request : config.execution_providers) c.providers.push_back(resolve_provider_request(request, config));
  }
  c.derive_provider_entries();
  auto& entries = c.config_entries;
  if (std::none_of(entries.begin(), entries.end(), [](const auto& e) { return e.first == "session.use_env_allocators"; }))
    entries.emplace_back("session.use_env_allocators", "1");
  return c;
}

OrtSessionConfig OrtSessionConfig::for_provider(const runtime_config::ProviderRequest& request,
                                                const RuntimeConfig& config) {
  OrtSessionConfig c = cpu_default(config);
  c.providers = {resolve_provider_request(request, config)};
  c.derive_provider_entries();
  return c;
}

void OrtSessionConfig::derive_provider_entries() {
  const RuntimeConfig& e = env();
  if (std::any_of(providers.begin(), providers.end(), [](const ResolvedProvider& p) { return p.is_webgpu; }))
    disable_webgpu_validation = !e.webgpu_validation;
  if (has_qnn(providers)) {
    if (e.qnn_disable_cpu_fallback) add_unless_present(config_entries, "session.disable_cpu_ep_fallback", "1");
    if (e.qnn_context_enable) add_unless_present(config_entries, "ep.context_enable", "1");
    if (e.qnn_context_file) add_unless_present(config_entries, "ep.context_file_path", *e.qnn_context_file);
    if (e.qnn_context_embed) add_unless_present(config_entries, "ep.context_embed_mode", *e.qnn_context_embed);
  }
  auto device = std::find_if(providers.begin(), providers.end(), [](const ResolvedProvider& p) { return p.device_backed(); });
  const std::set<std::string>& capabilities =
      device != providers.end() ? device->identity.capabilities : cpu_provider(e).identity.capabilities;
  graph_capture = capabilities.count("graph_capture") != 0 && device != providers.end() && device->graph_capture;
}

std::vector<ProviderAlternative> provider_alternatives(const OrtSessionConfig& config) {
  const auto& p = config.providers;
  if (p.empty()) return {{{cpu_provider(config.env())}, false, false}};
  size_t n = p.size(), k = 0;
  while (k < n && p[k].device_backed()) ++k;
  bool any_unusable = std::any_of(p.begin(), p.end(), [](const ResolvedProvider& r) { return r.unusable(); });
  bool relaxed_variants = k < n || (config.allow_cpu_fallback && !any_unusable);
  std::vector<ProviderAlternative> out;
  for (size_t i = 0; i < k; ++i) {
    std::vector<ResolvedProvider> run(p.begin() + static_cast<ptrdiff_t>(i), p.begin() + static_cast<ptrdiff_t>(k));
    out.push_back({run, false, false});
    if (relaxed_variants) out.push_back({run, true, false});
  }
  if (k < n) {
    out.push_back({{p[k]}, false, k > 0});
  } else if (config.allow_cpu_fallback && !any_unusable) {
    out.push_back({{cpu_provider(config.env())}, false, true});
  }
  return out;
}

OrtSessionConfig config_for_alternative(const OrtSessionConfig& request, const ProviderAlternative& alternative) {
  OrtSessionConfig c = request;
  c.providers = alternative.providers;
  c.allow_cpu_fallback = alternative.relaxed;
  c.graph_capture = false;
  c.disable_webgpu_validation = false;
  if (!(has_qnn(request.providers) && has_qnn(alternative.providers))) {
    std::erase_if(c.config_entries, [](const auto& e) {
      const std::string& key = e.first;
      return ascii_iequals(key, "session.disable_cpu_ep_fallback") ||
             (key.size() >= 11 && ascii_iequals(std::string_view(key).substr(0, 11), "ep.context_"));
    });
  }
  c.derive_provider_entries();
  return c;
}

std::string format_provider_chain(const std::vector<ResolvedProvider>& providers) {
  std::vector<std::string> names;
  for (const auto& p : providers) names.push_back(p.requested_name);
  return fmt::format("{}", fmt::join(names, ", "));
}

void remove_provider_from_alternatives(std::vector<ProviderAlternative>& alternatives, size_t from,
                                       const std::string& name) {
  for (size_t i = from; i < alternatives.size(); ++i)
    std::erase_if(alternatives[i].providers, [&](const ResolvedProvider& p) { return p.requested_name == name; });
}

bool request_has_nvidia_device_provider(const OrtSessionConfig& config) {
  return std::any_of(config.providers.begin(), config.providers.end(), [](const ResolvedProvider& p) {
    return p.identity.hardware_class == HardwareClass::Gpu && provider_is_nvidia(p);
  });
}

}  // namespace talvo::ort
