// The process's global work-stealing pool.
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <new>
#include <optional>

#include <pthread.h>

#include "dovra-ep-cpu/task_runtime/decode_budget.hpp"
#include "dovra-ep-cpu/task_runtime/work_stealing_pool.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::task_runtime {

namespace {

// Built once and kept for the process; its threads are never joined.
std::atomic<WorkStealingPool*> g_global{nullptr};
std::mutex g_global_build;
// What the pool was built with, so a forked child's pool is the same size.
std::optional<WorkPoolOptions> g_built_with;

// A forked child has none of the pool's threads: it forgets the parent's
// pool (left allocated, its state may be mid-use) and builds its own with
// the same options on first use, under a fresh build lock.
void forget_pool_in_child() {
  g_global.store(nullptr, std::memory_order_relaxed);
  new (&g_global_build) std::mutex();
}
[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, &forget_pool_in_child);

support::Result<WorkStealingPool*, std::string> build_locked(WorkPoolOptions options) {
  WorkPoolOptions kept = options;
  auto built = WorkStealingPool::build(std::move(options));
  if (!built) return support::err(std::move(built).error());
  g_built_with = std::move(kept);
  auto* keeper = new std::shared_ptr<WorkStealingPool>(std::move(built).value());
  WorkStealingPool* pool = keeper->get();
  g_global.store(pool, std::memory_order_release);
  return pool;
}

}  // namespace

WorkStealingPool& global_work_pool() {
  if (WorkStealingPool* pool = g_global.load(std::memory_order_acquire)) return *pool;
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(g_global_build);
    if (WorkStealingPool* pool = g_global.load(std::memory_order_acquire)) return *pool;
    // The same rule as provider initialisation's, so the first builder
    // (a host copy, an eager call) cannot escape the thread cap; a forked
    // child rebuilds what its parent had.
    auto built = build_locked(g_built_with ? *g_built_with : global_pool_options());
    if (built) return *built.value();
    failure = std::move(built).error();
  }
  support::panic(fmt::format("failed to build the global work-stealing pool: {}", failure));
}

support::Result<void, std::string> build_global_work_pool(WorkPoolOptions options) {
  std::lock_guard<std::mutex> lock(g_global_build);
  if (g_global.load(std::memory_order_acquire)) return support::err(std::string(kGlobalPoolAlreadyBuiltText));
  auto built = build_locked(std::move(options));
  if (!built) return support::err(std::move(built).error());
  return support::ok;
}

std::optional<uint64_t> built_global_work_pool_threads() {
  WorkStealingPool* pool = g_global.load(std::memory_order_acquire);
  if (!pool) return std::nullopt;
  return pool->thread_count();
}

}  // namespace dovra::ep_cpu::task_runtime
