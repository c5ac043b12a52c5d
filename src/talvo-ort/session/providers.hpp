// Execution providers of a session request: each TALVO_EP entry (or one
// explicit request) resolved into a self-contained record that says how the
// provider is attached to session options and what the rest of the system
// may expect of it. Resolution never fails: unknown names and unusable
// entries become records that fail when they are appended.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "talvo-runtime-config/runtime_config.hpp"

namespace talvo::ort {

using runtime_config::OptionList;
using runtime_config::RuntimeConfig;

// ONNX Runtime's OrtHardwareDeviceType values, plus "unknown".
enum class HardwareClass : uint8_t { Cpu = 0, Gpu = 1, Npu = 2, Unknown = 3 };

struct ProviderIdentity {
  std::string name;  // canonical: "cpu", "cuda", "webgpu", ... or the requested name
  std::optional<std::string> vendor;
  std::optional<uint32_t> device_id;
  std::set<std::string> capabilities;  // byte order
  HardwareClass hardware_class = HardwareClass::Unknown;
};

namespace provider_kind {
struct Cpu {};
struct Cuda {};
struct Plugin {
  std::string library_path;
  std::string registration_name;
  OptionList options;
  std::optional<std::string> device;
};
struct Builtin {
  std::string append_name;    // what the generic append takes, e.g. "WebGPU"
  std::string provider_name;  // what ONNX Runtime lists, e.g. "WebGpuExecutionProvider"
};
struct Unrecognized {
  std::string name;
};
struct Invalid {
  std::string message;
};
}  // namespace provider_kind

using ProviderKind = std::variant<provider_kind::Cpu, provider_kind::Cuda, provider_kind::Plugin,
                                  provider_kind::Builtin, provider_kind::Unrecognized, provider_kind::Invalid>;

struct ResolvedProvider {
  std::string requested_name;
  std::map<std::string, std::string> requested_options;
  ProviderIdentity identity;
  ProviderKind kind;
  bool graph_capture = false;  // device graph capture requested by the environment
  bool is_webgpu = false;

  // Every class but CPU counts as a device provider (unknown included).
  bool device_backed() const { return identity.hardware_class != HardwareClass::Cpu; }
  bool unusable() const {
    return std::holds_alternative<provider_kind::Unrecognized>(kind) ||
           std::holds_alternative<provider_kind::Invalid>(kind);
  }
};

// A named entry (lowered name and its options).
ResolvedProvider resolve_provider(const runtime_config::BuiltinRequest& request, const RuntimeConfig& config);
// Any chain entry: inline plugins, the bare "plugin" entry, named entries.
ResolvedProvider resolve_provider_request(const runtime_config::ProviderRequest& request,
                                          const RuntimeConfig& config);
// The record of CPU-only requests and of the CPU retry.
ResolvedProvider cpu_provider(const RuntimeConfig& config);

// The texts that name the accepted TALVO_EP values.
extern const char* const kKnownProviderValues;

}  // namespace talvo::ort
