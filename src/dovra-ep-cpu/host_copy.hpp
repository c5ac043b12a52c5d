// Host-to-host copies of uploads, split across threads when they are large.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "dovra-ep-cpu/task_runtime/work_stealing_pool.hpp"

namespace dovra::ep_cpu {

// The threshold is the tuning switch TALVO_HOST_COPY_PARALLEL_MIN_BYTES
// (task_runtime::host_copy_parallel_min_bytes); below it one memcpy wins.

struct CopyPlan {
  uint64_t chunks = 1;
  uint64_t chunk_bytes = 0;  // 0 for a single copy
};

// How `n` bytes are copied with threshold `threshold` and a pool of
// `pool_threads`: at most 8 chunks of ceil(n / c) bytes, or one copy.
CopyPlan plan_host_copy(uint64_t n, uint64_t threshold, uint64_t pool_threads);

// Copies n bytes following the plan, its chunks spread over the pool.
void copy_host_bytes(std::byte* dst, const std::byte* src, uint64_t n, const CopyPlan& plan,
                     task_runtime::WorkStealingPool& pool);

}  // namespace dovra::ep_cpu
