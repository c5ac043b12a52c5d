// Where bytes live and what they are for: the words every memory-holding
// part of the system (governor, KV cache, scheduler, providers) shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace dovra::memory {

// Memory tiers, in ordinal order; ledgers index their counters by ordinal.
enum class MemoryTier : uint8_t { Device = 0, Host = 1, Disk = 2 };

inline constexpr size_t kTierCount = 3;

constexpr size_t tier_index(MemoryTier t) { return static_cast<size_t>(t); }

// The lowercase word error texts use: "device", "host", "disk".
std::string_view tier_word(MemoryTier t);

// One memory device: its tier and its number within the tier.
struct DeviceKey {
  MemoryTier tier = MemoryTier::Device;
  uint32_t index = 0;

  friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
  std::string debug() const;
};

// What memory is for. Roles compare by variant and, for a workspace, by its
// step-scoped flag.
struct MemoryRole {
  struct KvCache {
    friend bool operator==(const KvCache&, const KvCache&) = default;
  };
  struct Workspace {
    bool step_scoped = false;  // lives only for one execution step
    friend bool operator==(const Workspace&, const Workspace&) = default;
  };
  struct Weights {
    friend bool operator==(const Weights&, const Weights&) = default;
  };
  struct Activation {
    friend bool operator==(const Activation&, const Activation&) = default;
  };

  std::variant<KvCache, Workspace, Weights, Activation> v;

  static MemoryRole kv_cache() { return {KvCache{}}; }
  static MemoryRole workspace(bool step_scoped) { return {Workspace{step_scoped}}; }
  static MemoryRole weights() { return {Weights{}}; }
  static MemoryRole activation() { return {Activation{}}; }

  friend bool operator==(const MemoryRole&, const MemoryRole&) = default;
  // KvCache, Workspace { step_scoped: true }, ...
  std::string debug() const;
};

void debug_write(std::string& out, MemoryTier t);
void debug_write(std::string& out, const DeviceKey& d);
void debug_write(std::string& out, const MemoryRole& r);

}  // namespace dovra::memory

template <>
struct std::hash<dovra::memory::DeviceKey> {
  size_t operator()(const dovra::memory::DeviceKey& d) const noexcept {
    return (static_cast<size_t>(d.tier) << 32) ^ d.index;
  }
};
