#include "dovra-memory-governor/host_budget.hpp"

#include <algorithm>

#include "dovra-support/env.hpp"

namespace dovra::memory {
namespace fs = std::filesystem;

std::optional<uint64_t> meminfo_memory_bytes(const fs::path& root) {
  std::optional<uint64_t> bytes = support::meminfo_field_bytes(root, "MemAvailable:");
  return bytes ? bytes : support::meminfo_field_bytes(root, "MemTotal:");
}

uint64_t host_alloc_cache_budget_from(const std::optional<std::string_view>& override_text,
                                      const fs::path& root) {
  if (override_text) {
    if (std::optional<uint64_t> bytes = parse_byte_count(*override_text)) return *bytes;
  }
  std::optional<uint64_t> limit = cgroup_memory_limit(root);
  if (!limit) limit = meminfo_memory_bytes(root);
  if (!limit) return kDefaultHostCacheBudget;
  return std::min(*limit / 8, kDefaultHostCacheBudget);
}

uint64_t host_alloc_cache_budget() {
  std::optional<std::string> text = support::read_env("TALVO_HOST_ALLOC_CACHE_BYTES");
  std::optional<std::string_view> view;
  if (text) view = *text;
  return host_alloc_cache_budget_from(view, "/");
}

}  // namespace dovra::memory
