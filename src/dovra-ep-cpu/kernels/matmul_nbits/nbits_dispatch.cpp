#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_dispatch.hpp"

#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_weights.hpp"
#include "dovra-ep-cpu/task_runtime/decode_mode.hpp"
#include "dovra-ep-cpu/task_runtime/task_runtime_handle.hpp"
#include "dovra-ep-cpu/task_runtime/work_stealing_pool.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

std::optional<uint64_t> process_decode_thread_count() { return decode_thread_count(); }

ep::EpError pool_failure(const std::string& text) { return nbits_error(text); }

}  // namespace

bool inline_parallel_marker() { return task_runtime::inside_any_task_body(); }

DecodePoolAccess DecodePoolAccess::of_process() {
  return DecodePoolAccess{&decode_worker_pool, &decode_worker_pool_if_built,
                          &process_decode_thread_count};
}

ep::EpResult<void> run_nbits_driver_on_pool(DriverRef driver, const DecodePoolAccess& pools) {
  if (inline_parallel_marker()) {
    driver.run(driver.state);
    return support::ok;
  }
  const DecodePoolResult& pool = pools.obtain();
  if (pool.is_err()) return support::err(pool_failure(pool.error()));
  const DecodeWorkerPool& p = pool.value();
  // No pool configured (the decode threads switch opted out), or already on
  // one of its threads: the driver runs here.
  if (p == nullptr || p->owns_current_thread()) {
    driver.run(driver.state);
    return support::ok;
  }
  // A pool of one thread cannot split the work: entering it only adds a
  // wake-up.
  if (p->thread_count() <= 1) {
    // As on the pool's thread: no decode-mode routes, width 1.
    std::optional<task_runtime::DecodeModeScope> plain;
    if (task_runtime::decode_mode_persistent() || task_runtime::decode_mode_numa_split())
      plain.emplace(task_runtime::DecodeModeFlags{});
    ScopedParallelWidth width(1);
    driver.run(driver.state);
    return support::ok;
  }
  // From outside (a caller's thread, or a worker of another pool) the call
  // enters the pool and blocks until the driver has finished there.
  p->run([&] { driver.run(driver.state); });
  return support::ok;
}

ep::EpResult<void> run_nbits_driver_decode_width(DriverRef driver, const DecodePoolAccess& pools) {
  if (inline_parallel_marker()) {
    driver.run(driver.state);
    return support::ok;
  }
  // Reports a build that already failed; never builds the pool itself.
  if (const DecodePoolResult* pool = pools.built(); pool != nullptr && pool->is_err())
    return support::err(pool_failure(pool->error()));
  std::optional<uint64_t> count = pools.thread_count();
  if (!count) {
    driver.run(driver.state);
    return support::ok;
  }
  ScopedParallelWidth width(*count == 0 ? 1 : *count);
  driver.run(driver.state);
  return support::ok;
}

task_runtime::WorkStealingPool& chunk_loop_pool(const DecodePoolAccess& pools) {
  const DecodePoolResult& pool = pools.obtain();
  if (pool.is_ok() && pool.value() != nullptr) return *pool.value();
  return task_runtime::global_work_pool();
}

}  // namespace dovra::ep_cpu::nbits
