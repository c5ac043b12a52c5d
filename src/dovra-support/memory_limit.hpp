// The memory this process may use, as the platform states it: resource
// limits, cgroup limits and the machine's memory.
//
// Every file is read below a root directory, so limits can be computed for
// made-up machines; the process uses "/".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace dovra::support {

// An unsigned decimal integer after trimming surrounding whitespace, with an
// optional leading '+'; empty for anything else or a value beyond 64 bits.
std::optional<uint64_t> parse_byte_count(std::string_view text);

// The smallest memory limit along the process's cgroup paths (v1 memory
// controller and the unified hierarchy) and at the cgroup roots; empty when
// no usable limit is found.
std::optional<uint64_t> cgroup_memory_limit(const std::filesystem::path& root);

// A field of /proc/meminfo (such as "MemTotal:") in bytes; a value too large
// for 64 bits saturates.
std::optional<uint64_t> meminfo_field_bytes(const std::filesystem::path& root, std::string_view key);

// The most memory the process could ever hold: the smallest of its address
// space and data resource limits, its cgroup limit and the machine's total
// memory. Empty when none of them is known.
std::optional<uint64_t> process_memory_limit();

}  // namespace dovra::support
