// Where a KV page's payload lives: on a device (with its ordinal), in host
// memory, or on disk. Host and disk carry no ordinal (it is always 0), so the
// defaulted comparisons give the intended equality and a map ordering.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace talvo::kv {

struct PageResidency {
  enum class Kind : uint8_t { Gpu, Cpu, Disk };

  Kind kind = Kind::Gpu;
  uint64_t ordinal = 0;  // device ordinal; 0 for Cpu and Disk

  static constexpr PageResidency gpu(uint64_t ordinal) { return {Kind::Gpu, ordinal}; }
  static constexpr PageResidency cpu() { return {Kind::Cpu, 0}; }
  static constexpr PageResidency disk() { return {Kind::Disk, 0}; }

  bool is_device() const { return kind == Kind::Gpu; }

  friend bool operator==(const PageResidency&, const PageResidency&) = default;
  friend auto operator<=>(const PageResidency&, const PageResidency&) = default;

  // "Gpu(0)", "Cpu", "Disk"; the debug form is the same.
  std::string display() const;
};

// The pool's home residency: device 0.
inline constexpr PageResidency kHomeResidency = PageResidency::gpu(0);

void debug_write(std::string& out, const PageResidency& r);

}  // namespace talvo::kv
