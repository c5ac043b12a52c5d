// The body of every "talvo-spmd" worker thread.
//
// A worker pins itself (when its group has CPUs), records where it landed,
// announces itself, then waits on its group's wake word: 4,095 pauses, then
// a clock check every 64 iterations with a yield at most every 50 us, and a
// futex sleep once the block time has passed. A moved wake word with an
// unchanged job sequence (the shutdown wake-up) runs nothing.
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "dovra-ep-cpu/task_runtime/budget_confinement.hpp"
#include "dovra-ep-cpu/task_runtime/futex.hpp"
#include "dovra-ep-cpu/task_runtime/spmd_pool.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::task_runtime {

namespace {

constexpr uint64_t kSpinPauses = 4096;
constexpr uint64_t kYieldGapNs = 50000;

enum class WaitEnd { Woken, Shutdown };

void announce_placement(SpmdPoolShared& sh, uint64_t w, const std::optional<CpuId>& cpu) {
  WorkerAnnouncement record;
  record.requested_cpu = cpu;
  if (cpu) {
    auto pinned = pin_thread_to_cpu(*cpu);
    if (!pinned)
      sh.notes->pool_note(fmt::format("worker {} could not pin to cpu {}: {}", w, *cpu, pinned.error()));
    record.pin = pinned ? PinOutcome::Pinned : PinOutcome::Failed;
    record.affinity = query_thread_affinity();
  } else {
    // A worker without a CPU of its own keeps to the decode budget's CPUs.
    confine_worker_to_budget_cpus();
    record.affinity = affinity_query::NotQueried{};
  }
  long tid = ::syscall(SYS_gettid);
  if (tid > 0) record.thread_id = static_cast<uint64_t>(tid);
  SpmdAnnouncementCell& cell = sh.announcements.at(w);
  if (!cell.filled.load(std::memory_order_acquire)) {
    cell.value = std::move(record);
    cell.filled.store(true, std::memory_order_release);
  }
}

// Sleeps on the wake word until it moves away from `last_wake` or the pool
// shuts down.
WaitEnd sleep_for_wake(SpmdPoolShared& sh, SpmdWakeSlot& slot, SpmdWorkerStats& stats,
                       uint32_t last_wake) {
  while (true) {
    // Counted before the last look: a publisher that sees no sleeper has
    // bumped the word before that look, so the wake-up is never lost.
    slot.sleepers.fetch_add(1, std::memory_order_seq_cst);
    bool moved = slot.wake_word.load(std::memory_order_seq_cst) != last_wake;
    if (!moved && !sh.shutdown.load(std::memory_order_seq_cst)) futex_wait(slot.wake_word, last_wake);
    slot.sleepers.fetch_sub(1, std::memory_order_seq_cst);
    if (slot.wake_word.load(std::memory_order_acquire) != last_wake) {
      if (!moved) stats.futex_wakes.fetch_add(1, std::memory_order_relaxed);
      return WaitEnd::Woken;
    }
    if (sh.shutdown.load(std::memory_order_acquire)) return WaitEnd::Shutdown;
    stats.spurious_futex_returns.fetch_add(1, std::memory_order_relaxed);
  }
}

// Waits until the group's wake word differs from `last_wake`, or shutdown.
WaitEnd wait_for_wake(SpmdPoolShared& sh, SpmdWakeSlot& slot, SpmdWorkerStats& stats,
                      uint32_t last_wake) {
  uint64_t t0 = monotonic_ns();
  if (slot.wake_word.load(std::memory_order_acquire) != last_wake) return WaitEnd::Woken;
  uint64_t next_yield = 0;
  for (uint64_t i = 1;; ++i) {
    if (sh.shutdown.load(std::memory_order_acquire)) return WaitEnd::Shutdown;
    if (i < kSpinPauses || i % 64 != 0) {
      cpu_pause();
    } else {
      uint64_t elapsed = monotonic_ns() - t0;
      if (elapsed >= sh.block_time_ns) return sleep_for_wake(sh, slot, stats, last_wake);
      if (elapsed >= next_yield) {
        yield_now();
        next_yield = elapsed + kYieldGapNs;
      }
    }
    if (slot.wake_word.load(std::memory_order_acquire) != last_wake) {
      stats.spin_wakes.fetch_add(1, std::memory_order_relaxed);
      return WaitEnd::Woken;
    }
  }
}

// Counts the worker's group finished with the job; the last finisher of the
// whole job tells a sleeping dispatcher.
void finish_job(SpmdPoolShared& sh, uint64_t group, SpmdWorkerStats& stats) {
  if (sh.pending_slots[group].pending.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
  stats.last_finishes.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!sh.all_groups_done()) return;
  sh.done_word.fetch_add(1, std::memory_order_seq_cst);
  if (sh.dispatcher_sleeping.load(std::memory_order_seq_cst)) futex_wake_all(sh.done_word);
}

// Runs the published job once; a failure is kept for the dispatcher (the
// first one of the dispatch) and the worker carries on.
void run_job(SpmdPoolShared& sh, uint64_t w, uint64_t group, SpmdWorkerStats& stats) {
  SpmdJobFunction job = sh.job_function;
  if (job == nullptr) support::panic("published SPMD job");
  int64_t start = sh.profiling ? sh.now_ns() : 0;
  if (sh.profiling) {
    int64_t published = sh.wake_slots[group].publish_ns.load(std::memory_order_relaxed);
    stats.dispatch_latency_ns.fetch_add(start > published ? uint64_t(start - published) : 0,
                                        std::memory_order_relaxed);
  }
  try {
    job(sh.job_data, w);
  } catch (...) {
    uint64_t none = 0;
    if (sh.failed_by.compare_exchange_strong(none, w + 1, std::memory_order_acq_rel))
      sh.failure = std::current_exception();
  }
  if (sh.profiling) {
    int64_t end = sh.now_ns();
    stats.run_ns.fetch_add(end > start ? uint64_t(end - start) : 0, std::memory_order_relaxed);
    stats.jobs_run.fetch_add(1, std::memory_order_relaxed);
  }
  finish_job(sh, group, stats);
}

}  // namespace

void spmd_worker_main(SpmdWorkerStart start) {
  SpmdPoolShared& sh = *start.shared;
  const uint64_t w = start.worker;
  announce_placement(sh, w, start.pin_cpu);
  const uint64_t group = sh.worker_group.at(w);
  SpmdWakeSlot& slot = sh.wake_slots.at(group);
  SpmdWorkerStats& stats = sh.stats.at(w);
  sh.started.fetch_add(1, std::memory_order_acq_rel);

  uint32_t last_wake = 0;
  uint32_t last_job = 0;
  while (true) {
    if (wait_for_wake(sh, slot, stats, last_wake) == WaitEnd::Woken)
      last_wake = slot.wake_word.load(std::memory_order_acquire);
    // A job published before a shutdown wake-up still runs.
    uint32_t sequence = slot.job_sequence.load(std::memory_order_acquire);
    if (sequence != last_job) {
      run_job(sh, w, group, stats);
      last_job = sequence;
    }
    if (sh.shutdown.load(std::memory_order_acquire)) break;
  }
  sh.exited.fetch_add(1, std::memory_order_acq_rel);
  // Leaving drops this worker's reference to the shared state.
}

}  // namespace dovra::ep_cpu::task_runtime
