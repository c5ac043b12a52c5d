#include "talvo-ort/session/providers.hpp"

#include "dovra-support/ascii.hpp"
#include "talvo-ort/provider_helpers.hpp"
#include "talvo-ort/session/env_config.hpp"
#include "talvo-ort/session/plugin.hpp"

namespace talvo::ort {

const char* const kKnownProviderValues =
    "cpu, cuda, webgpu (aliases: web-gpu, web_gpu), coreml (aliases: core-ml, core_ml), metal, qnn (aliases: "
    "qnn-htp, qnn_htp), plugin:<library>|name=<registration>|device=<CPU|GPU|NPU>|opt.<key>=<value>";

namespace {

bool is_one_of(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

uint32_t cuda_device_index(const std::map<std::string, std::string>& options, const RuntimeConfig& config) {
  auto it = options.find("device_id");
  if (it != options.end())
    if (auto parsed = runtime_config::parse_i32_decimal(it->second)) return static_cast<uint32_t>(*parsed);
  return cuda_device_override(config);
}

OptionList ordered_options(const std::map<std::string, std::string>& options) {
  return OptionList(options.begin(), options.end());
}

std::string directory_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

provider_kind::Plugin qnn_plugin(const std::map<std::string, std::string>& request, const RuntimeConfig& config) {
  provider_kind::Plugin p;
  p.library_path = config.qnn_ep_library.value_or("libonnxruntime_providers_qnn.so");
  p.registration_name = "onnxruntime_qnn_ep";
  p.device = config.qnn_device.value_or("NPU");
  p.options = ordered_options(request);
  bool has_backend = false;
  for (const auto& [k, v] : p.options)
    has_backend = has_backend || dovra::support::ascii_iequals(k, "backend_path") ||
                  dovra::support::ascii_iequals(k, "backend_type");
  if (!has_backend) {
    if (config.qnn_backend_type) {
      p.options.emplace_back("backend_type", *config.qnn_backend_type);
    } else if (config.qnn_backend_path) {
      p.options.emplace_back("backend_path", *config.qnn_backend_path);
    } else if (config.qnn_ep_library && !directory_of(*config.qnn_ep_library).empty()) {
      std::string dir = directory_of(*config.qnn_ep_library);
      p.options.emplace_back("backend_path", dir == "/" ? "/libQnnHtp.so" : dir + "/libQnnHtp.so");
    } else {
      p.options.emplace_back("backend_path", "libQnnHtp.so");
    }
  }
  push_option_if_absent(p.options, "htp_performance_mode", config.qnn_performance_mode);
  push_option_if_absent(p.options, "vtcm_mb", config.qnn_vtcm_mb);
  push_option_if_absent(p.options, "htp_arch", config.qnn_htp_arch);
  push_option_if_absent(p.options, "soc_model", config.qnn_soc_model);
  push_option_if_absent(p.options, "device_id", config.qnn_device_id);
  return p;
}

}  // namespace

ResolvedProvider resolve_provider(const runtime_config::BuiltinRequest& request, const RuntimeConfig& config) {
  const std::string& name = request.name;
  ResolvedProvider r{name, request.options, {name, {}, {}, {}, HardwareClass::Unknown}, provider_kind::Unrecognized{name},
                     false, false};
  if (name.empty() || name == "cpu") {
    r.identity = {"cpu", {}, {}, {"fixed_capacity_present_binding", "concurrent_run"}, HardwareClass::Cpu};
    r.kind = provider_kind::Cpu{};
  } else if (name == "cuda") {
    r.identity = {"cuda", "NVIDIA", cuda_device_index(request.options, config),
                  {"fixed_capacity_present_binding", "graph_capture", "device_kv", "device_sampling", "concurrent_run"},
                  HardwareClass::Gpu};
    r.kind = provider_kind::Cuda{};
    r.graph_capture = config.cuda_graph;
  } else if (is_one_of(name, {"webgpu", "web-gpu", "web_gpu"})) {
    r.identity = {"webgpu", {}, {}, {"fixed_capacity_present_binding", "graph_capture", "device_kv"}, HardwareClass::Gpu};
    r.kind = provider_kind::Builtin{"WebGPU", "WebGpuExecutionProvider"};
    r.graph_capture = config.webgpu_graph_capture;
    r.is_webgpu = true;
  } else if (is_one_of(name, {"coreml", "core-ml", "core_ml"})) {
    r.identity = {"coreml", {}, {}, {}, HardwareClass::Npu};
    r.kind = provider_kind::Builtin{"CoreML", "CoreMLExecutionProvider"};
  } else if (name == "metal") {
    r.identity = {"metal", {}, {}, {"fixed_capacity_present_binding"}, HardwareClass::Gpu};
    r.kind = provider_kind::Plugin{config.metal_ep_library.value_or(""), "onnxruntime_mlx_ep",
                                   ordered_options(request.options), std::nullopt};
  } else if (is_one_of(name, {"qnn", "qnn-htp", "qnn_htp"})) {
    r.identity = {"qnn", "Qualcomm", {}, {}, HardwareClass::Npu};
    r.kind = qnn_plugin(request.options, config);
  }
  return r;
}

ResolvedProvider resolve_provider_request(const runtime_config::ProviderRequest& request,
                                          const RuntimeConfig& config) {
  if (const auto* plugin = std::get_if<runtime_config::PluginRequest>(&request)) return resolve_plugin_entry(*plugin);
  const auto& builtin = std::get<runtime_config::BuiltinRequest>(request);
  if (builtin.name != "plugin") return resolve_provider(builtin, config);
  if (!config.ep_library)
    return invalid_plugin_request(
        "Invalid TALVO_EP=plugin request: TALVO_EP_LIBRARY must name a non-empty plugin library path");
  const std::string& library = *config.ep_library;
  return plugin_provider_record(library, config.ep_name.value_or(default_plugin_registration_name(library)),
                                config.ep_options, config.ep_device);
}

ResolvedProvider cpu_provider(const RuntimeConfig& config) {
  return resolve_provider(runtime_config::BuiltinRequest{"cpu", {}}, config);
}

}  // namespace talvo::ort
