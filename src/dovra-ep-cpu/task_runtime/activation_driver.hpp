// The task-pool driver of the element-wise activation and unary functions:
// cuts an array into chunks of a caller-chosen length, shares runs of whole
// chunks among at most two tasks per participant, lets the dispatching thread
// work too, and returns when every element is written.
//
// The callers (the activation dispatchers) have already decided that the
// array is large enough; the driver only refuses to nest inside a pool task
// and falls back to the calling thread when the pool has no worker, only one
// chunk exists, or every slot is busy. Nothing is allocated: the job lives on
// this stack frame, which the pool guarantees to outlive every task.
#pragma once

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-ep-cpu/task_runtime/task_pool.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::task_runtime {

// Threads that can work on one pool job: the pool's workers and the caller.
// Reading it starts the process-wide pool on first use.
inline uint64_t task_pool_participants() { return global_task_pool().worker_count() + 1; }

// Computes elements [start, start + n) of one run of chunks; the input must
// hold them, a broken caller otherwise.
template <class Body>
void run_chunk_range(uint64_t chunk, uint64_t count, uint64_t input_len, uint64_t first,
                     uint64_t end, const Body& body) {
  uint64_t start = first * chunk;
  uint64_t stop = std::min(count, end * chunk);
  uint64_t n = stop - start;
  if (start + n > input_len)
    support::panic(
        fmt::format("range end index {} out of range for slice of length {}", start + n, input_len));
  body(start, n);
}

// Calls body(start, n) over disjoint runs of chunks that together cover
// [0, count). `chunk` 0 is a broken caller, also when count is 0.
template <class Body>
void for_each_chunk_on_task_pool(uint64_t input_len, uint64_t count, uint64_t chunk,
                                 const Body& body) {
  DOVRA_ASSERT(chunk != 0, kChunkZeroText);
  uint64_t chunk_count = count / chunk + (count % chunk != 0);
  if (chunk_count == 0) return;
  auto serial = [&] { run_chunk_range(chunk, count, input_len, 0, chunk_count, body); };
  if (inside_task_body()) return serial();
  uint64_t participants = task_pool_participants();
  if (participants < 2 || chunk_count < 2) return serial();
  uint64_t doubled = participants > UINT64_MAX / 2 ? UINT64_MAX : 2 * participants;
  uint64_t task_count = std::min(doubled, chunk_count);
  // Task i takes a run of consecutive chunks; the first chunk_count mod
  // task_count tasks take one more.
  auto run_task_chunks = [&](uint64_t i) {
    UnitRange r = balanced_task_range(i, task_count, chunk_count);
    if (r.first < r.end) run_chunk_range(chunk, count, input_len, r.first, r.end, body);
  };
  if (!global_task_pool().try_dispatch(task_count, run_task_chunks)) serial();
}

}  // namespace dovra::ep_cpu::task_runtime
