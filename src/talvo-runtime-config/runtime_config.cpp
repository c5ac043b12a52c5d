#include "talvo-runtime-config/runtime_config.hpp"

#include <mutex>

#include "dovra-support/utf8.hpp"
#include "talvo-runtime-config/text_rules.hpp"

extern char** environ;

namespace talvo::runtime_config {

namespace {

// The value when present and valid UTF-8.
const std::string* utf8_value(const EnvMap& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end() || !dovra::support::is_valid_utf8(it->second)) return nullptr;
  return &it->second;
}

bool profile_flag(const EnvMap& env, const char* name) {
  const std::string* v = utf8_value(env, name);
  return v != nullptr && (*v == "1" || *v == "yes" || *v == "true");
}

std::optional<std::string> non_empty_raw_text(const EnvMap& env, const char* name) {
  const std::string* v = utf8_value(env, name);
  if (v == nullptr || v->empty()) return std::nullopt;
  return *v;
}

std::optional<RawPath> env_path(const EnvMap& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

OptionList env_option_list(const EnvMap& env, const char* name) {
  const std::string* v = utf8_value(env, name);
  return v == nullptr ? OptionList{} : parse_option_list(*v);
}

CudaDeviceSetting cuda_device_setting(const EnvMap& env) {
  const std::string* v = utf8_value(env, "TALVO_CUDA_DEVICE");
  if (v == nullptr) return CudaDeviceIndex{0};
  std::optional<int32_t> parsed = parse_i32_decimal(trim_unicode(*v));
  if (parsed && *parsed >= 0) return CudaDeviceIndex{static_cast<uint32_t>(*parsed)};
  return InvalidSetting{*v};
}

CudaAttentionSetting cuda_attention_setting(const EnvMap& env) {
  const std::string* v = utf8_value(env, "TALVO_CUDA_ATTENTION");
  if (v == nullptr) return CudaAttentionMode::Auto;
  std::string mode = ascii_lowered(trim_unicode(*v));
  if (mode.empty() || mode == "auto" || mode == "default" || mode == "optimized")
    return CudaAttentionMode::Auto;
  if (mode == "fused") return CudaAttentionMode::Fused;
  if (mode == "unfused") return CudaAttentionMode::Unfused;
  return InvalidSetting{*v};
}

IntraOpThreadsSetting intra_op_threads_setting(const EnvMap& env) {
  const std::string* v = utf8_value(env, "TALVO_INTRA_OP_THREADS");
  if (v == nullptr) return ThreadsUnset{};
  std::optional<int32_t> parsed = parse_i32_decimal(trim_unicode(*v));
  if (parsed && *parsed >= 1) return ThreadCount{*parsed};
  return InvalidSetting{*v};
}

void read_provider_switches(RuntimeConfig& c, const EnvMap& env) {
  c.ep_options = env_option_list(env, "TALVO_EP_OPTIONS");
  auto ep = env.find("TALVO_EP");
  c.execution_providers = parse_provider_chain(
      ep == env.end() ? std::nullopt : std::optional<std::string>(ep->second), c.ep_options);
  c.cuda_device = cuda_device_setting(env);
  c.cuda_attention = cuda_attention_setting(env);
  c.intra_op_threads = intra_op_threads_setting(env);
  c.webgpu_validation = env_flag(env, "TALVO_WEBGPU_VALIDATION");
  c.webgpu_graph_capture = env_flag(env, "TALVO_WEBGPU_GRAPH_CAPTURE");
  c.cuda_graph = env_flag(env, "TALVO_CUDA_GRAPH");
  c.require_cuda = env_flag(env, "TALVO_REQUIRE_CUDA");
  c.ep_fallback = env_flag(env, "TALVO_EP_FALLBACK");
  c.device_kv = env_flag(env, "TALVO_DEVICE_KV");
  c.shared_kv_present_binding = env_flag(env, "TALVO_SHARED_KV_PRESENT_BINDING");
  c.metal_ep_library = env_path(env, "TALVO_METAL_EP_LIB");
  if (!c.metal_ep_library) c.metal_ep_library = env_path(env, "TALVO_MLX_EP_LIBRARY");
}

void read_qnn_switches(RuntimeConfig& c, const EnvMap& env) {
  c.qnn_ep_library = env_path(env, "TALVO_QNN_EP_LIB");
  c.qnn_backend_path = env_path(env, "TALVO_QNN_BACKEND_PATH");
  c.qnn_backend_type = env_trimmed_text(env, "TALVO_QNN_BACKEND_TYPE");
  c.qnn_performance_mode = env_trimmed_text(env, "TALVO_QNN_PERFORMANCE_MODE");
  c.qnn_vtcm_mb = env_trimmed_text(env, "TALVO_QNN_VTCM_MB");
  c.qnn_htp_arch = env_trimmed_text(env, "TALVO_QNN_HTP_ARCH");
  c.qnn_soc_model = env_trimmed_text(env, "TALVO_QNN_SOC_MODEL");
  c.qnn_device_id = env_trimmed_text(env, "TALVO_QNN_DEVICE_ID");
  c.qnn_device = env_trimmed_text(env, "TALVO_QNN_DEVICE");
  c.qnn_disable_cpu_fallback = env_flag(env, "TALVO_QNN_DISABLE_CPU_FALLBACK");
  c.qnn_context_enable = env_flag(env, "TALVO_QNN_CONTEXT_ENABLE");
  c.qnn_context_file = non_empty_raw_text(env, "TALVO_QNN_CONTEXT_FILE");
  c.qnn_context_embed = env_trimmed_text(env, "TALVO_QNN_CONTEXT_EMBED");
}

}  // namespace

std::optional<int32_t> parse_i32_decimal(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{2147483648}) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > int64_t{2147483647}) return std::nullopt;
  return static_cast<int32_t>(value);
}

bool env_flag(const EnvMap& env, const char* name) {
  const std::string* v = utf8_value(env, name);
  if (v == nullptr) return false;
  std::string value = ascii_lowered(trim_unicode(*v));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

std::optional<std::string> env_trimmed_text(const EnvMap& env, const char* name) {
  const std::string* v = utf8_value(env, name);
  if (v == nullptr) return std::nullopt;
  std::string_view trimmed = trim_unicode(*v);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

RuntimeConfig RuntimeConfig::from_env(const EnvMap& env) {
  RuntimeConfig c;
  read_provider_switches(c, env);
  c.ort_session_options = env_option_list(env, "TALVO_ORT_SESSION_OPTIONS");
  read_qnn_switches(c, env);
  c.ort_lib = env_path(env, "TALVO_ORT_LIB");
  c.ort_lib_dir = env_path(env, "TALVO_ORT_LIB_DIR");
  c.conda_prefix = env_path(env, "CONDA_PREFIX");
  c.virtual_env = env_path(env, "VIRTUAL_ENV");
  c.ep_library = env_path(env, "TALVO_EP_LIBRARY");
  c.ep_name = env_trimmed_text(env, "TALVO_EP_NAME");
  c.ep_device = env_trimmed_text(env, "TALVO_EP_DEVICE");
  c.profile = profile_flag(env, "TALVO_PROFILE");
  c.trace = non_empty_raw_text(env, "TALVO_TRACE");
  return c;
}

EnvMap environment_snapshot() {
  EnvMap env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

const RuntimeConfig& runtime_config() {
  static const RuntimeConfig config = RuntimeConfig::from_env(environment_snapshot());
  return config;
}

}  // namespace talvo::runtime_config
