// The process's global work-stealing pool.
#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "dovra-ep-cpu/task_runtime/decode_budget.hpp"
#include "dovra-ep-cpu/task_runtime/work_stealing_pool.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::task_runtime {

namespace {

// Built once and kept for the process; its threads are never joined.
std::atomic<WorkStealingPool*> g_global{nullptr};
std::mutex g_global_build;

support::Result<WorkStealingPool*, std::string> build_locked(WorkPoolOptions options) {
  auto built = WorkStealingPool::build(std::move(options));
  if (!built) return support::err(std::move(built).error());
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
    // (a host copy, an eager call) cannot escape the thread cap.
    auto built = build_locked(global_pool_options());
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
