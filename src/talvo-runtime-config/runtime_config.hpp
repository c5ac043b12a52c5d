// The generation layer's deployment switches, read once per process from the
// environment into one immutable record.
//
// `RuntimeConfig::from_env` is a pure function of a snapshot of the
// environment; `runtime_config()` builds the process's record from the real
// environment on first use and hands the same record to every caller.
// Reading never fails: a value that does not parse falls back to its default
// (three settings keep the raw text so their consumers can warn).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "talvo-runtime-config/provider_chain.hpp"

namespace talvo::runtime_config {

// Variable name -> raw value bytes (need not be UTF-8).
using EnvMap = std::map<std::string, std::string>;

// A file-system path as the raw bytes of an environment value.
using RawPath = std::string;

// A value that did not parse, kept untrimmed for the warning that names it.
struct InvalidSetting {
  std::string raw;
  bool operator==(const InvalidSetting&) const = default;
};

struct CudaDeviceIndex {
  uint32_t index = 0;
  bool operator==(const CudaDeviceIndex&) const = default;
};
using CudaDeviceSetting = std::variant<CudaDeviceIndex, InvalidSetting>;

enum class CudaAttentionMode { Auto, Fused, Unfused };
using CudaAttentionSetting = std::variant<CudaAttentionMode, InvalidSetting>;

struct ThreadsUnset {
  bool operator==(const ThreadsUnset&) const = default;
};
struct ThreadCount {
  int32_t count = 0;
  bool operator==(const ThreadCount&) const = default;
};
using IntraOpThreadsSetting = std::variant<ThreadsUnset, ThreadCount, InvalidSetting>;

struct RuntimeConfig {
  std::vector<ProviderRequest> execution_providers;
  OptionList ep_options;
  CudaDeviceSetting cuda_device = CudaDeviceIndex{0};
  CudaAttentionSetting cuda_attention = CudaAttentionMode::Auto;
  IntraOpThreadsSetting intra_op_threads = ThreadsUnset{};
  bool webgpu_validation = false;
  bool webgpu_graph_capture = false;
  bool cuda_graph = false;
  bool require_cuda = false;
  bool ep_fallback = false;
  bool device_kv = false;
  bool shared_kv_present_binding = false;
  std::optional<RawPath> metal_ep_library;
  std::optional<RawPath> qnn_ep_library;
  std::optional<RawPath> qnn_backend_path;
  std::optional<std::string> qnn_backend_type;
  std::optional<std::string> qnn_performance_mode;
  std::optional<std::string> qnn_vtcm_mb;
  std::optional<std::string> qnn_htp_arch;
  std::optional<std::string> qnn_soc_model;
  std::optional<std::string> qnn_device_id;
  std::optional<std::string> qnn_device;
  bool qnn_disable_cpu_fallback = false;
  bool qnn_context_enable = false;
  std::optional<std::string> qnn_context_file;
  std::optional<std::string> qnn_context_embed;
  OptionList ort_session_options;
  std::optional<RawPath> ort_lib;
  std::optional<RawPath> ort_lib_dir;
  std::optional<RawPath> conda_prefix;
  std::optional<RawPath> virtual_env;
  std::optional<RawPath> ep_library;
  std::optional<std::string> ep_name;
  std::optional<std::string> ep_device;
  bool profile = false;
  std::optional<std::string> trace;

  // Reads every variable of `env`, in the order of the fields above.
  static RuntimeConfig from_env(const EnvMap& env);
};

// The process's record: built from the environment by the first call, from
// any thread; every later call returns the same record.
const RuntimeConfig& runtime_config();

// The current process environment as a map.
EnvMap environment_snapshot();

// The reading rules, over one snapshot.
bool env_flag(const EnvMap& env, const char* name);
std::optional<std::string> env_trimmed_text(const EnvMap& env, const char* name);

// A signed 32-bit decimal (optional sign, digits only, no overflow).
std::optional<int32_t> parse_i32_decimal(std::string_view text);

}  // namespace talvo::runtime_config
