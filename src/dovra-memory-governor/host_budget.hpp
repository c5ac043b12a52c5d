// How many freed host bytes the large-allocation cache may keep, derived from
// the memory the process may use: cgroup limits first, then /proc/meminfo.
//
// Every platform fact is read below a root directory, so budgets can be
// computed for made-up machines; the process uses "/".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "dovra-support/memory_limit.hpp"

namespace dovra::memory {

inline constexpr uint64_t kDefaultHostCacheBudget = 2147483648;  // 2 GiB, also the cap

// The byte-count parser and the cgroup limit are the platform readers'.
using support::cgroup_memory_limit;
using support::parse_byte_count;

// MemAvailable, else MemTotal, of /proc/meminfo in bytes.
std::optional<uint64_t> meminfo_memory_bytes(const std::filesystem::path& root);

// The budget from an override value (the text of TALVO_HOST_ALLOC_CACHE_BYTES,
// empty when unset) and the machine below `root`.
uint64_t host_alloc_cache_budget_from(const std::optional<std::string_view>& override_text,
                                      const std::filesystem::path& root);

// The process's budget: the environment variable, then this machine.
uint64_t host_alloc_cache_budget();

}  // namespace dovra::memory
