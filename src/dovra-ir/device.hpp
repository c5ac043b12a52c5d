// Device kinds and device ids.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace dovra::ir {

struct DeviceType {
  enum class Kind : uint8_t { Cpu, Cuda, Rocm, CoreMl, Mlx, WebGpu, Qnn, OpenVino, Custom };
  Kind kind = Kind::Cpu;
  uint32_t custom = 0;  // the number of a Custom kind

  static constexpr DeviceType cpu() { return {Kind::Cpu, 0}; }
  static constexpr DeviceType custom_kind(uint32_t n) { return {Kind::Custom, n}; }

  // Lowercase text: "cpu", "cuda", ..., "custom:{}" with the number.
  std::string name() const;

  friend bool operator==(const DeviceType& a, const DeviceType& b) {
    return a.kind == b.kind && (a.kind != Kind::Custom || a.custom == b.custom);
  }
};

struct DeviceId {
  DeviceType device_type;
  uint32_t index = 0;
  friend bool operator==(const DeviceId&, const DeviceId&) = default;
};

void debug_write(std::string& out, const DeviceType& t);
void debug_write(std::string& out, const DeviceId& d);

}  // namespace dovra::ir
