// Where decode-time kernels (attention over the KV cache) run their parallel
// work.
//
// These kernels split their work through the helpers here rather than naming
// a pool themselves, so one place decides where decode work runs: on a thread
// in persistent decode mode, the SPMD decode pool (contiguous task ranges per
// participant; inline when that pool is busy, shut down or has one
// participant); elsewhere, numa-split decode mode included, task lists go to
// the process's work-stealing pool and chunked outputs to the CPU task pool's
// parallel-for.
//
// Every helper runs each task exactly once and returns when all have
// finished; a task's exception is rethrown on the calling thread after the
// others finished. Nothing here allocates.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "dovra-ep-cpu/task_runtime/decode_dispatch.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-ep-cpu/task_runtime/work_stealing_pool.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::task_runtime {

// Calls body(i) for every i below n; a single task, or a pool of one
// thread, runs them on the calling thread in order.
template <class Body>
void for_each_task_decode(uint64_t n, Body&& body) {
  if (n == 0) return;
  // In numa-split mode these kernels have no per-node form: general path.
  const SpmdDecodePool* pool = numa_decode_pools() == nullptr ? persistent_decode_pool() : nullptr;
  if (pool != nullptr) {
    if (n < 2 || pool->total_shards() <= 1) {
      for (uint64_t i = 0; i < n; ++i) body(i);
      return;
    }
    spmd_dispatch_fixed(*pool, n, [&](ShardRange r) {
      for (uint64_t i = r.start; i < r.start + r.length; ++i) body(i);
    });
    return;
  }
  if (n == 1 || global_work_pool().thread_count() <= 1) {
    for (uint64_t i = 0; i < n; ++i) body(i);
    return;
  }
  global_work_pool().parallel_for(n, body);
}

// Calls body(i, chunk) for the consecutive chunks of `chunk_len` values of
// `data` (the last one shorter). A chunk length of 0 is a broken caller.
template <class T, class Body>
void for_each_chunk_decode(std::span<T> data, uint64_t chunk_len, Body&& body) {
  DOVRA_ASSERT(chunk_len != 0, kSubChunkZeroText);
  uint64_t chunks = data.size() / chunk_len + (data.size() % chunk_len != 0);
  for_each_task_decode(chunks, [&](uint64_t i) {
    uint64_t first = i * chunk_len;
    body(i, data.subspan(first, std::min<uint64_t>(chunk_len, data.size() - first)));
  });
}

// The chunked-output form: body(first_chunk, end_chunk) over the
// ceil(n / chunk_len) chunks of an output of n values, at least
// `min_chunks_per_task` chunks per task; `parallel_for_chunks`'s contract.
template <class Body>
void decode_parallel_for_chunks(uint64_t n, uint64_t chunk_len, uint64_t min_chunks_per_task,
                                Body&& body) {
  parallel_for_chunks(n, chunk_len, min_chunks_per_task, body);
}

}  // namespace dovra::ep_cpu::task_runtime
