// The data-parallel pool as the GEMM drivers use it: its thread count and a
// parallel-for that runs each index exactly once and returns after all ran.
//
// One index, or a one-thread pool, runs on the calling thread: handing a
// single body to another thread only adds a wake-up to the critical path.
#pragma once

#include <algorithm>
#include <cstdint>

#include "dovra-ep-cpu/task_runtime/work_stealing_pool.hpp"

namespace dovra::ep_cpu::gemm {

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
  task_runtime::global_work_pool().parallel_for(count, body);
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
