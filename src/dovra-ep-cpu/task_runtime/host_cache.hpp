// The host-memory cache of offloaded quantised mixture-of-experts weights,
// and the switches that turn offloading on.
//
// One cache serves the whole process: every QMoE kernel of every session
// shares it, so its byte budget bounds the experts held across all of them.
// What it admits and evicts is the QMoE kernel's business; this file gives
// the object, its lock and its budget setting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dovra-support/poison_mutex.hpp"
#include "dovra-support/result.hpp"

namespace dovra::ep_cpu::task_runtime {

inline constexpr const char* kWeightOffloadSwitch = "TALVO_WEIGHT_OFFLOAD";
inline constexpr const char* kWeightOffloadPrefetchSwitch = "TALVO_WEIGHT_OFFLOAD_PREFETCH";
inline constexpr const char* kHostCacheBytesSwitch = "TALVO_WEIGHT_OFFLOAD_HOST_BYTES";

// The state behind the cache's lock. It starts empty: nothing cached, nothing
// held, no budget settled.
struct HostCacheState {
  std::optional<uint64_t> budget_bytes;  // settled on the first request
  uint64_t held_bytes = 0;
  std::shared_ptr<void> entries;  // the QMoE kernel's expert table
};

class WeightOffloadHostCache {
 public:
  support::PoisonMutex<HostCacheState>& state() { return state_; }

 private:
  support::PoisonMutex<HostCacheState> state_;
};

// The process's cache, created on the first call; concurrent first callers
// receive the same object.
std::shared_ptr<WeightOffloadHostCache> weight_offload_host_cache();

// A budget setting that cannot be used; the detailed message stays here, the
// cache reports its own text.
struct HostCacheBudgetError {
  std::string_view memory_kind = "host";
  std::string message;
  uint64_t default_bytes = 0;
  std::string display() const { return message; }
  bool operator==(const HostCacheBudgetError&) const = default;
};

// The budget from TALVO_WEIGHT_OFFLOAD_HOST_BYTES, read on every call: unset
// gives `default_bytes`; otherwise an untrimmed unsigned decimal.
support::Result<uint64_t, HostCacheBudgetError> host_cache_budget_from_env(uint64_t default_bytes);
// The same rule over a given value (empty: unset; bytes need not be UTF-8).
support::Result<uint64_t, HostCacheBudgetError> host_cache_budget_from(
    const std::optional<std::string>& raw, uint64_t default_bytes);

// Offload is on only for exactly "1"; prefetch is off only for exactly "0".
// Both are read afresh at every kernel creation.
bool weight_offload_enabled();
bool weight_offload_prefetch_enabled();
bool weight_offload_from(const std::optional<std::string>& raw);
bool weight_offload_prefetch_from(const std::optional<std::string>& raw);

}  // namespace dovra::ep_cpu::task_runtime
