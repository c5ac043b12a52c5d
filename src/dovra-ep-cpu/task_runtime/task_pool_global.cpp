// The process-wide task pool and the rule for its size.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include <pthread.h>

#include "dovra-ep-cpu/task_runtime/decode_budget.hpp"
#include "dovra-ep-cpu/task_runtime/task_pool.hpp"
#include "dovra-ep-cpu/task_runtime/topology.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::task_runtime {

namespace {

// Set once a start succeeds; the mutex keeps a failed start retryable, which
// std::call_once with an exception would also do, but without serialising
// the fast path through it.
std::atomic<TaskPool*> g_pool{nullptr};
std::mutex g_pool_start;

// Threads do not survive fork(): a child would hand its work to workers that
// do not exist and wait for ever. The child forgets the parent's pool (left
// allocated: its queues and locks may be mid-use by threads that are gone)
// and starts its own on first use; the start lock is made afresh for the
// same reason.
void forget_pool_in_child() {
  g_pool.store(nullptr, std::memory_order_relaxed);
  new (&g_pool_start) std::mutex();
}
[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, &forget_pool_in_child);

}  // namespace

uint64_t task_pool_thread_count_for(uint64_t n, std::optional<uint64_t> usable_cores) {
  uint64_t count = n;
  if (usable_cores) count = std::max(std::min<uint64_t>(n, 8), std::min(*usable_cores, n));
  return std::max<uint64_t>(count, 1);
}

uint64_t task_pool_thread_count() {
  if (std::optional<uint64_t> explicit_count = cpu_task_threads()) return *explicit_count;
  // A decode budget set by the user bounds the task pool as well, so prefill
  // and decode do not together use more threads than the user granted.
  uint64_t n = decode_threads_setting().value_or(available_parallelism());
  return task_pool_thread_count_for(n, usable_physical_core_count());
}

TaskPool& global_task_pool() {
  if (TaskPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(g_pool_start);
    if (TaskPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
    auto started = TaskPool::start(task_pool_thread_count());
    if (started) {
      TaskPool* pool = std::move(started).value().release();  // lives for the process
      g_pool.store(pool, std::memory_order_release);
      return *pool;
    }
    failure = std::move(started).error();
  }
  support::panic(failure);
}

}  // namespace dovra::ep_cpu::task_runtime
