// The data-parallel pool as the GEMM drivers use it: its thread count and a
// parallel-for that runs each index exactly once and returns after all ran.
//
// One index, or a one-thread pool, runs on the calling thread: handing a
// single body to another thread only adds a wake-up to the critical path.
//
// A call from a thread outside both pools goes to the CPU task pool, whose
// caller works alongside its workers: the work-stealing pool would leave the
// caller spinning on a core of its own while its threads (one per core) do
// the work, and it wakes them through a condition variable per call. Calls
// from a task body or from the work-stealing pool's own threads stay on the
// work-stealing pool, which nests.
#pragma once

#include <algorithm>
#include <cstdint>

#include "dovra-ep-cpu/task_runtime/task_runtime_handle.hpp"
#include "dovra-support/panic.hpp"
#include "dovra-ep-cpu/task_runtime/work_stealing_pool.hpp"

namespace dovra::ep_cpu::gemm {

// Asserts [first, first + count) lies within [0, len).
inline void check_gemm_range(uint64_t first, uint64_t count, uint64_t len, const char* what) {
  DOVRA_ASSERT(first <= len && count <= len - first, what);
}

// The pool's thread count, at least 1 (the pool is built on first use).
inline uint64_t pool_threads() {
  return std::max<uint64_t>(task_runtime::global_work_pool().thread_count(), 1);
}

template <class F>
void pool_for(uint64_t count, F&& body) {
  if (count == 0) return;
  if (count == 1 || pool_threads() <= 1) {
    for (uint64_t i = 0; i < count; ++i) body(i);
    return;
  }
  task_runtime::WorkStealingPool& work_pool = task_runtime::global_work_pool();
  if (!task_runtime::inside_any_task_body() && !work_pool.owns_current_thread()) {
    task_runtime::RuntimeChoice choice = task_runtime::choose_task_runtime();
    if (choice.kind == task_runtime::RuntimeChoice::Kind::Pool && choice.participants > 1 &&
        choice.pool->try_dispatch(count, body))
      return;
  }
  work_pool.parallel_for(count, body);
}

// ceil(a / b) for b > 0.
inline uint64_t div_ceil(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// a * b, or the largest value when the product overflows.
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// a * b where the caller promised no overflow; a fault otherwise.
uint64_t checked_size_mul(uint64_t a, uint64_t b);

}  // namespace dovra::ep_cpu::gemm
