// Dispatching n work units on the SPMD decode pool.
//
// Two forms: fixed shards (one contiguous range per participant, in
// proportion to its group's weight) and work stealing (tiles that the
// participants claim one by one). Either way the body is called with
// disjoint (start, length) ranges that together cover [0, n) exactly once,
// and the dispatch returns when all are done. One dispatch owns the pool at a
// time: a second one, from another thread or nested inside a body, runs all
// its ranges on its own thread instead of waiting.
//
// A body that throws on a worker is re-raised here, with its message, after
// every worker has finished; the pool stays usable. A throw on the
// dispatching thread's own share wins and is re-raised as it is.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "dovra-ep-cpu/task_runtime/spmd_pool.hpp"

namespace dovra::ep_cpu::task_runtime {

// One dispatch, on the dispatching thread's stack while it lasts.
struct SpmdDispatchJob {
  const SpmdDecodePool* pool = nullptr;
  uint64_t n = 0;
  bool steal = false;
  uint64_t tiles = 0;              // steal form
  std::atomic<uint64_t> next{0};   // steal form: the next tile to claim
  void* body = nullptr;
  void (*call)(void* body, ShardRange range) = nullptr;
};

// Publishes the job, runs the dispatcher's share, waits, re-raises failures.
void run_spmd_dispatch(const SpmdDecodePool& pool, SpmdDispatchJob& job);

namespace spmd_detail {
template <class Plain>
void call_range(void* body, ShardRange range) {
  (*static_cast<Plain*>(body))(range);
}
}  // namespace spmd_detail

template <class Body>
void spmd_dispatch(const SpmdDecodePool& pool, uint64_t n, bool steal, Body&& body) {
  using Plain = std::remove_reference_t<Body>;
  SpmdDispatchJob job;
  job.pool = &pool;
  job.n = n;
  job.steal = steal;
  job.body = const_cast<void*>(static_cast<const void*>(std::addressof(body)));
  job.call = &spmd_detail::call_range<Plain>;
  run_spmd_dispatch(pool, job);
}

// body(ShardRange) over the pool's fixed shards.
template <class Body>
void spmd_dispatch_fixed(const SpmdDecodePool& pool, uint64_t n, Body&& body) {
  spmd_dispatch(pool, n, false, body);
}

// body(ShardRange) over claimed steal tiles.
template <class Body>
void spmd_dispatch_steal(const SpmdDecodePool& pool, uint64_t n, Body&& body) {
  spmd_dispatch(pool, n, true, body);
}

// The thread's per-dispatch bookkeeping: on its first dispatch, pins it to
// the pool's reserved CPU when the pool demands it (a refusal is a fault) or
// the dispatcher-pin switch asks for it (best effort).
void track_dispatcher_cpu(const SpmdDecodePool& pool);

// Forgets this thread's dispatches, so its next dispatch counts as its first
// (used when a decode-mode scope ends and gives its pin back).
void reset_dispatcher_bookkeeping();

}  // namespace dovra::ep_cpu::task_runtime
