#include "talvo-ort/session/session_options.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dovra-support/ascii.hpp"
#include "talvo-ort/log.hpp"
#include "dovra-support/overloaded.hpp"
#include "dovra-support/utf8.hpp"
#include "talvo-ort/session/env_config.hpp"
#include "talvo-ort/session/plugin.hpp"

namespace talvo::ort {

namespace {

constexpr const char* kSessionOptionsTarget = "talvo_ort::session::providers";
using dovra::support::ascii_iequals;

bool names_match(std::string_view listed, std::string_view wanted) {
  constexpr std::string_view suffix = "ExecutionProvider";
  auto stem = [&](std::string_view s) -> std::optional<std::string_view> {
    if (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) return s.substr(0, s.size() - suffix.size());
    return std::nullopt;
  };
  if (ascii_iequals(listed, wanted)) return true;
  if (auto s = stem(listed); s && ascii_iequals(*s, wanted)) return true;
  if (auto s = stem(wanted); s && ascii_iequals(*s, listed)) return true;
  return false;
}

std::string list_text(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back("\"" + n + "\"");
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

OrtResult<void> append_named(OrtSessionOptions* options, const ResolvedProvider& provider,
                             const provider_kind::Builtin& builtin, const std::vector<std::string>& available) {
  std::string shown = list_text(available);
  if (std::none_of(available.begin(), available.end(),
                   [&](const std::string& a) { return names_match(a, builtin.provider_name); }))
    return err(OrtError::session_creation(fmt::format(
        "ONNX Runtime execution provider {} ({}) was requested, but the linked ONNX Runtime build does not report it. "
        "Available providers: {}. Install or load an ONNX Runtime build that includes {}; to intentionally run on "
        "CPU, request it explicitly with TALVO_EP=cpu; to opt into a visible CPU retry for this request, set "
        "TALVO_EP_FALLBACK=1",
        builtin.provider_name, builtin.append_name, shown, builtin.provider_name)));
  if (has_nul(builtin.append_name)) return err(OrtError::invalid_argument("execution provider name contains NUL"));
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : provider.requested_options) {
    if (has_nul(k)) return err(OrtError::invalid_argument("EP option key contains NUL"));
    if (has_nul(v)) return err(OrtError::invalid_argument("EP option value contains NUL"));
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto append = DOVRA_TRY(require(table, api::SessionOptionsAppendExecutionProvider));
  auto status = ort_status_to_result(append(options, builtin.append_name.c_str(), keys.data(), values.data(), keys.size()));
  if (!status)
    return err(OrtError::session_creation(fmt::format(
        "failed to initialize requested ONNX Runtime execution provider {} ({}): {}. Available providers: {}. To "
        "intentionally run on CPU, request it explicitly with TALVO_EP=cpu; to opt into a visible CPU retry for this "
        "request, set TALVO_EP_FALLBACK=1",
        builtin.provider_name, builtin.append_name, status.error().display(), shown)));
  log_event(EventLevel::Info, kSessionOptionsTarget,
                             fmt::format("Enabled ONNX Runtime execution provider {}", builtin.provider_name));
  return ok;
}

OrtResult<void> append_one(const OrtEnvironment& environment, OrtSessionOptions* options,
                           const ResolvedProvider& provider, const std::vector<std::string>& available) {
  using dovra::support::overloaded;
  return std::visit(
      overloaded{
          [](const provider_kind::Cpu&) -> OrtResult<void> { return ok; },
          [](const provider_kind::Cuda&) -> OrtResult<void> {
            return err(OrtError::invalid_argument(
                "CUDA support not compiled in: this build of talvo has no CUDA execution provider; rebuild with CUDA "
                "support to use TALVO_EP=cuda"));
          },
          [&](const provider_kind::Plugin& p) { return append_plugin_provider(environment, options, p); },
          [&](const provider_kind::Builtin& b) { return append_named(options, provider, b, available); },
          [](const provider_kind::Unrecognized& u) -> OrtResult<void> {
            return err(OrtError::invalid_argument(fmt::format(
                "Unrecognized TALVO_EP value '{}'. Known values are: {}. To use an EP outside this table, configure "
                "it as an explicit plugin with "
                "TALVO_EP=plugin:<library>|name=<registration>|device=<CPU|GPU|NPU>|opt.<key>=<value>.",
                u.name, kKnownProviderValues)));
          },
          [](const provider_kind::Invalid& i) -> OrtResult<void> { return err(OrtError::invalid_argument(i.message)); },
      },
      provider.kind);
}

OptionsFailure plain(OrtError e) { return OptionsFailure{std::move(e), std::nullopt, 0}; }

}  // namespace

OrtResult<std::vector<std::string>> available_providers() {
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto get = DOVRA_TRY(require(table, api::GetAvailableProviders));
  auto release = DOVRA_TRY(require(table, api::ReleaseAvailableProviders));
  char** names = nullptr;
  int count = 0;
  DOVRA_TRY(ort_status_to_result(get(&names, &count)));
  std::vector<std::string> out;
  if (names == nullptr) return out;
  for (int i = 0; i < count; ++i)
    if (names[i] != nullptr) out.push_back(dovra::support::lossy_utf8(names[i]));
  DOVRA_TRY(ort_status_to_result(release(names, count)));
  return out;
}

dovra::support::Result<void, OptionsFailure> append_providers(const OrtEnvironment& environment,
                                                              OrtSessionOptions* options,
                                                              const std::vector<ResolvedProvider>& providers) {
  std::vector<std::string> available;
  if (auto listed = available_providers()) {
    available = std::move(*listed);
  } else {
    log_event(EventLevel::Warn, kSessionOptionsTarget,
                               fmt::format("Could not query available ORT execution providers: {}",
                                           listed.error().display()));
  }
  for (size_t i = 0; i < providers.size(); ++i)
    if (auto r = append_one(environment, options, providers[i], available); !r)
      return err(OptionsFailure{std::move(r).error(), providers[i].requested_name, i});
  return ok;
}

OrtResult<void> add_session_config_entry(OrtSessionOptions* options, const std::string& key, const std::string& value) {
  if (has_nul(key)) return err(OrtError::invalid_argument("session config key contains NUL"));
  if (has_nul(value)) return err(OrtError::invalid_argument("session config value contains NUL"));
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto add = DOVRA_TRY(require(table, api::AddSessionConfigEntry));
  return ort_status_to_result(add(options, key.c_str(), value.c_str()));
}

namespace {

OrtResult<void> apply_settings(OrtSessionOptions* options, const OrtSessionConfig& config) {
  const OrtApi* table = DOVRA_TRY(ort_api());
  int32_t level = config.graph_optimization_level;
  if (auto set_level = api_member(table, api::SetSessionGraphOptimizationLevel))
    DOVRA_TRY(ort_status_to_result(set_level(options, level >= 0 && level <= 2 ? level : 99)));
  int32_t intra = intra_op_thread_count(config.intra_op_threads, config.env());
  if (auto set_intra = api_member(table, api::SetIntraOpNumThreads); set_intra && intra > 0)
    DOVRA_TRY(ort_status_to_result(set_intra(options, intra)));
  if (auto set_inter = api_member(table, api::SetInterOpNumThreads); set_inter && config.inter_op_threads > 0)
    DOVRA_TRY(ort_status_to_result(set_inter(options, config.inter_op_threads)));
  for (const auto& [key, value] : config.config_entries) DOVRA_TRY(add_session_config_entry(options, key, value));
  bool device = std::any_of(config.providers.begin(), config.providers.end(),
                            [](const ResolvedProvider& p) { return p.device_backed(); });
  bool has_key = std::any_of(config.config_entries.begin(), config.config_entries.end(),
                             [](const auto& e) { return ascii_iequals(e.first, "session.disable_cpu_ep_fallback"); });
  if (device && !config.allow_cpu_fallback && !has_key)
    DOVRA_TRY(add_session_config_entry(options, "session.disable_cpu_ep_fallback", "1"));
  return ok;
}

OrtResult<void> apply_webgpu_entries(OrtSessionOptions* options, const OrtSessionConfig& config) {
  auto webgpu = std::find_if(config.providers.begin(), config.providers.end(),
                             [](const ResolvedProvider& p) { return p.is_webgpu; });
  if (webgpu == config.providers.end()) return ok;
  if (config.disable_webgpu_validation)
    DOVRA_TRY(add_session_config_entry(options, "ep.webgpuexecutionprovider.validationMode", "disabled"));
  if (config.graph_capture) {
    DOVRA_TRY(add_session_config_entry(options, "ep.webgpuexecutionprovider.enableGraphCapture", "1"));
    log_event(EventLevel::Info, "talvo_ort::session",
                               "Enabled ONNX Runtime WebGPU graph capture");
  }
  return ok;
}

}  // namespace

dovra::support::Result<OrtSessionOptionsHandle, OptionsFailure> create_session_options(
    const OrtEnvironment& environment, const OrtSessionConfig& config) {
  auto table = ort_api();
  if (!table) return err(plain(std::move(table).error()));
  auto create = require(*table, api::CreateSessionOptions);
  if (!create) return err(plain(std::move(create).error()));
  OrtSessionOptions* raw = nullptr;
  if (auto s = ort_status_to_result((*create)(&raw)); !s) return err(plain(std::move(s).error()));
  if (raw == nullptr) return err(plain(OrtError::null_pointer()));
  OrtSessionOptionsHandle options(raw);  // released on every failure below
  if (auto s = apply_settings(raw, config); !s) return err(plain(std::move(s).error()));
  if (auto s = append_providers(environment, raw, config.providers); !s) return err(std::move(s).error());
  if (auto s = apply_webgpu_entries(raw, config); !s) return err(plain(std::move(s).error()));
  return options;
}

}  // namespace talvo::ort
