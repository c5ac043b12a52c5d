#include "dovra-ep-cpu/task_runtime/host_cache.hpp"

#include "dovra-support/env.hpp"
#include "dovra-support/utf8.hpp"

namespace dovra::ep_cpu::task_runtime {

namespace {

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

}  // namespace

std::shared_ptr<WeightOffloadHostCache> weight_offload_host_cache() {
  // A function-local static is a one-time initialisation that concurrent
  // first callers wait for; the object lives for the process.
  static const std::shared_ptr<WeightOffloadHostCache> cache =
      std::make_shared<WeightOffloadHostCache>();
  return cache;
}

support::Result<uint64_t, HostCacheBudgetError> host_cache_budget_from(
    const std::optional<std::string>& raw, uint64_t default_bytes) {
  if (!raw) return default_bytes;
  if (!support::is_valid_utf8(*raw))
    return support::err(
        HostCacheBudgetError{"host", "host-cache byte budget is not valid UTF-8", default_bytes});
  if (std::optional<uint64_t> v = parse_unsigned_decimal(*raw)) return *v;
  return support::err(HostCacheBudgetError{
      "host", "host-cache byte budget must be an unsigned decimal byte count", default_bytes});
}

support::Result<uint64_t, HostCacheBudgetError> host_cache_budget_from_env(uint64_t default_bytes) {
  return host_cache_budget_from(support::read_env(kHostCacheBytesSwitch), default_bytes);
}

bool weight_offload_from(const std::optional<std::string>& raw) { return raw && *raw == "1"; }

bool weight_offload_prefetch_from(const std::optional<std::string>& raw) {
  return !raw || *raw != "0";
}

bool weight_offload_enabled() { return weight_offload_from(support::read_env(kWeightOffloadSwitch)); }

bool weight_offload_prefetch_enabled() {
  return weight_offload_prefetch_from(support::read_env(kWeightOffloadPrefetchSwitch));
}

}  // namespace dovra::ep_cpu::task_runtime
