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

namespace dovra::memory {

inline constexpr uint64_t kDefaultHostCacheBudget = 2147483648;  // 2 GiB, also the cap

// An unsigned decimal integer after trimming surrounding whitespace, with an
// optional leading '+'; empty for anything else or a value beyond 64 bits.
std::optional<uint64_t> parse_byte_count(std::string_view text);

// The smallest memory limit along the process's cgroup paths (v1 memory
// controller and the unified hierarchy) and at the cgroup roots; empty when
// no usable limit is found.
std::optional<uint64_t> cgroup_memory_limit(const std::filesystem::path& root);

// MemAvailable, else MemTotal, of /proc/meminfo in bytes.
std::optional<uint64_t> meminfo_memory_bytes(const std::filesystem::path& root);

// The budget from an override value (the text of TALVO_HOST_ALLOC_CACHE_BYTES,
// empty when unset) and the machine below `root`.
uint64_t host_alloc_cache_budget_from(const std::optional<std::string_view>& override_text,
                                      const std::filesystem::path& root);

// The process's budget: the environment variable, then this machine.
uint64_t host_alloc_cache_budget();

}  // namespace dovra::memory
