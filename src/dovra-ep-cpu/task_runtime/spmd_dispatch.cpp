#include "dovra-ep-cpu/task_runtime/spmd_dispatch.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "dovra-ep-cpu/task_runtime/diagnostics.hpp"
#include "dovra-ep-cpu/task_runtime/placement.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::task_runtime {

namespace {

thread_local uint32_t t_dispatches = 0;

void run_range(SpmdDispatchJob& job, ShardRange range) {
  if (range.length != 0) job.call(job.body, range);
}

void claim_tiles(SpmdDispatchJob& job) {
  for (;;) {
    uint64_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.tiles) return;
    run_range(job, job.pool->steal_tile(job.n, job.tiles, i));
  }
}

void run_share(SpmdDispatchJob& job, uint64_t shard) {
  if (job.steal) {
    claim_tiles(job);
    return;
  }
  if (shard >= job.pool->total_shards())
    support::panic(fmt::format("SPMD worker {} has no shard: the pool has {} shards", shard,
                               job.pool->total_shards()));
  run_range(job, job.pool->shard_range(job.n, shard));
}

void worker_trampoline(void* data, uint64_t worker) {
  run_share(*static_cast<SpmdDispatchJob*>(data), worker);
}

void run_all_inline(SpmdDispatchJob& job) {
  if (job.steal) {
    claim_tiles(job);
    return;
  }
  for (uint64_t s = 0; s < job.pool->total_shards(); ++s) run_range(job, job.pool->shard_range(job.n, s));
}

}  // namespace

void track_dispatcher_cpu(const SpmdDecodePool& pool) {
  if (t_dispatches++ != 0 || !pool.dispatcher_cpu()) return;
  CpuId cpu = *pool.dispatcher_cpu();
  if (pool.mandatory_dispatcher_pin()) {
    if (!pin_dispatcher_to_reserved_cpu(cpu))
      support::panic(fmt::format(
          "the exact 2-core/4-thread compact default could not pin its dispatcher to cpu {}; "
          "refusing to run a shared-host policy that may occupy both physical cores",
          cpu));
  } else if (pool.dispatcher_pin_switch()) {
    (void)pin_dispatcher_to_reserved_cpu(cpu);
  }
}

void reset_dispatcher_bookkeeping() { t_dispatches = 0; }

void run_spmd_dispatch(const SpmdDecodePool& pool, SpmdDispatchJob& job) {
  if (job.steal) job.tiles = pool.steal_tile_count(job.n);
  if (pool.total_shards() == 0) {  // nobody to share with
    run_range(job, ShardRange{0, job.n});
    return;
  }
  track_dispatcher_cpu(pool);
  SpmdPoolShared& sh = pool.shared();
  bool idle = false;
  if (!sh.busy.compare_exchange_strong(idle, true, std::memory_order_acquire)) {
    // Another dispatch owns the pool (maybe this thread's own, from inside
    // a body): run everything here rather than wait for it.
    sh.inline_busy_dispatches.fetch_add(1, std::memory_order_relaxed);
    if (!pool.mandatory_dispatcher_pin()) restore_dispatcher_affinity(true);
    run_all_inline(job);
    return;
  }
  if (sh.shutdown.load(std::memory_order_acquire)) {
    sh.busy.store(false, std::memory_order_release);
    sh.inline_after_shutdown_dispatches.fetch_add(1, std::memory_order_relaxed);
    sh.notes->dispatch_after_shutdown();
    run_all_inline(job);
    return;
  }
  sh.dispatched_jobs.fetch_add(1, std::memory_order_relaxed);
  SpmdDecodePool::publish_job(sh, &worker_trampoline, &job, pool.group_participants());
  std::exception_ptr own;
  if (std::optional<uint64_t> shard = pool.dispatcher_shard()) {
    try {
      run_share(job, *shard);
    } catch (...) {
      own = std::current_exception();
    }
  }
  SpmdDecodePool::wait_for_workers(sh);
  uint64_t failed_by = sh.failed_by.exchange(0, std::memory_order_acq_rel);
  std::exception_ptr failure = std::exchange(sh.failure, nullptr);
  sh.busy.store(false, std::memory_order_release);
  if (own) std::rethrow_exception(own);
  if (failed_by != 0)
    support::panic(fmt::format(
        "persistent SPMD decode worker {} panicked while executing a decode op; re-raised on the "
        "dispatching thread: {}",
        failed_by - 1, failure_text(failure)));
}

}  // namespace dovra::ep_cpu::task_runtime
