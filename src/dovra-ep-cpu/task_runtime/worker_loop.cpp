#include "dovra-ep-cpu/task_runtime/worker_loop.hpp"

#include <algorithm>

#include "dovra-ep-cpu/task_runtime/futex.hpp"

namespace dovra::ep_cpu::task_runtime {

namespace {

enum class SpinEnd { Woken, TimedOut, Stopped };

uint64_t scan_slots(TaskPoolShared& sh, uint64_t w) {
  uint32_t mask = sh.active_mask.load(std::memory_order_acquire);
  uint64_t ran = 0;
  for (uint32_t k = 0; k < kTaskSlotCount; ++k) {
    uint32_t s = worker_scan_slot(w, k);
    if (mask & (1u << s)) ran += sh.drain_slot(s);
  }
  return ran;
}

// Spins until the wake word moves away from `seen`, the budget runs out or the
// pool stops. Clock reads are rare while the spin is short; after 4096
// pauses the worker yields at most every 10 us so a small machine's other
// threads (often the dispatcher itself) get the processor.
SpinEnd spin_for_work(TaskPoolShared& sh, uint32_t seen, uint64_t budget_ns) {
  uint64_t start = monotonic_ns();
  if (sh.stop.load(std::memory_order_acquire)) return SpinEnd::Stopped;
  uint64_t yields = 0, next_yield = 0;
  SpinEnd end = SpinEnd::Stopped;
  for (uint64_t i = 1;; ++i) {
    if (sh.wake_word.load(std::memory_order_acquire) != seen) {
      end = SpinEnd::Woken;
      break;
    }
    if (i < 4096) {
      cpu_pause();
      if (i % 64 == 0 && monotonic_ns() - start >= budget_ns) {
        end = SpinEnd::TimedOut;
        break;
      }
    } else {
      uint64_t elapsed = monotonic_ns() - start;
      if (elapsed >= budget_ns) {
        end = SpinEnd::TimedOut;
        break;
      }
      if (elapsed >= next_yield) {
        yield_now();
        ++yields;
        next_yield = elapsed + 10000;
      } else {
        cpu_pause();
      }
    }
    if (sh.stop.load(std::memory_order_acquire)) break;
  }
  if (yields) sh.yields.fetch_add(yields, std::memory_order_relaxed);
  return end;
}

}  // namespace

void task_pool_worker_loop(std::shared_ptr<TaskPoolShared> shared, uint64_t w) {
  TaskPoolShared& sh = *shared;
  sh.ready_count.fetch_add(1, std::memory_order_acq_rel);
  // The word is read before every scan: a publication after the read bumps it,
  // so the worker never sleeps through a batch it did not see.
  uint32_t seen = sh.wake_word.load(std::memory_order_acquire);
  uint64_t budget = kMinSpinBudgetNs;
  while (!sh.stop.load(std::memory_order_acquire)) {
    uint64_t ran = scan_slots(sh, w);
    uint32_t now = sh.wake_word.load(std::memory_order_acquire);
    if (ran > 0) {
      budget = std::min(2 * budget, kMaxSpinBudgetNs);
      seen = now;
      continue;
    }
    if (now != seen) {
      seen = now;
      continue;
    }
    SpinEnd end = spin_for_work(sh, seen, budget);
    if (end == SpinEnd::Stopped) break;
    if (end == SpinEnd::Woken) {
      sh.spin_wakes.fetch_add(1, std::memory_order_relaxed);
      budget = std::min(2 * budget, kMaxSpinBudgetNs);
      continue;
    }
    sh.futex_sleeps.fetch_add(1, std::memory_order_relaxed);
    sh.sleepers.fetch_add(1, std::memory_order_seq_cst);
    futex_wait(sh.wake_word, seen);
    sh.sleepers.fetch_sub(1, std::memory_order_seq_cst);
    budget = std::max(budget / 2, kMinSpinBudgetNs);
  }
  // Leaving drops this worker's reference to the shared state.
}

}  // namespace dovra::ep_cpu::task_runtime
