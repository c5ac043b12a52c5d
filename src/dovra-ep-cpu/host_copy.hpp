// Host-to-host copies of uploads, split across threads when they are large.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "dovra-ep-api/task_runtime.hpp"

namespace dovra::ep_cpu {

// Default of TALVO_HOST_COPY_PARALLEL_MIN_BYTES: below it one memcpy wins.
inline constexpr uint64_t kHostCopyParallelMinBytes = 4194304;

// The threshold of this process (read once; a bad value gives the default,
// 0 turns the parallel path off).
uint64_t host_copy_parallel_min_bytes();
// Decimal digits, surrounding white space allowed.
std::optional<uint64_t> parse_byte_count(const std::string& text);

struct CopyPlan {
  uint64_t chunks = 1;
  uint64_t chunk_bytes = 0;  // 0 for a single copy
};

// How `n` bytes are copied with threshold `threshold` and a pool of
// `pool_threads`: at most 8 chunks of ceil(n / c) bytes, or one copy.
CopyPlan plan_host_copy(uint64_t n, uint64_t threshold, uint64_t pool_threads);

// Copies n bytes following the plan on the given runtime.
void copy_host_bytes(std::byte* dst, const std::byte* src, uint64_t n, const CopyPlan& plan,
                     const ep::TaskRuntimeHandle& runtime);

}  // namespace dovra::ep_cpu
