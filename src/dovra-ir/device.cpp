#include "dovra-ir/device.hpp"

#include <fmt/format.h>

#include "dovra-support/text.hpp"

namespace dovra::ir {
namespace {

std::string_view kind_name(DeviceType::Kind k) {
  switch (k) {
    case DeviceType::Kind::Cpu: return "cpu";
    case DeviceType::Kind::Cuda: return "cuda";
    case DeviceType::Kind::Rocm: return "rocm";
    case DeviceType::Kind::CoreMl: return "coreml";
    case DeviceType::Kind::Mlx: return "mlx";
    case DeviceType::Kind::WebGpu: return "webgpu";
    case DeviceType::Kind::Qnn: return "qnn";
    case DeviceType::Kind::OpenVino: return "openvino";
    case DeviceType::Kind::Custom: break;
  }
  return {};
}

// The variant names, which the debug form prints (distinct from name()).
std::string_view kind_debug_name(DeviceType::Kind k) {
  switch (k) {
    case DeviceType::Kind::Cpu: return "Cpu";
    case DeviceType::Kind::Cuda: return "Cuda";
    case DeviceType::Kind::Rocm: return "Rocm";
    case DeviceType::Kind::CoreMl: return "CoreMl";
    case DeviceType::Kind::Mlx: return "Mlx";
    case DeviceType::Kind::WebGpu: return "WebGpu";
    case DeviceType::Kind::Qnn: return "Qnn";
    case DeviceType::Kind::OpenVino: return "OpenVino";
    case DeviceType::Kind::Custom: return "Custom";
  }
  return "Custom";
}

}  // namespace

std::string DeviceType::name() const {
  if (kind == Kind::Custom) return fmt::format("custom:{}", custom);
  return std::string(kind_name(kind));
}

void debug_write(std::string& out, const DeviceType& t) {
  support::DebugTuple tuple(out, kind_debug_name(t.kind));
  if (t.kind == DeviceType::Kind::Custom) tuple.field(t.custom);
  tuple.finish();
}

void debug_write(std::string& out, const DeviceId& d) {
  support::DebugStruct(out, "DeviceId")
      .field("device_type", d.device_type)
      .field("index", d.index)
      .finish();
}

}  // namespace dovra::ir
