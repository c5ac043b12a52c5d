// The body of every task-pool worker thread.
//
// A worker drains every published slot, then spins for an adaptive budget
// (20 us to 500 us: doubled after useful work or a wake during the spin,
// halved after each sleep) and finally sleeps on the pool's wake word, so an
// idle pool costs nothing while a busy one answers a new batch at once.
#pragma once

#include <cstdint>
#include <memory>

#include "dovra-ep-cpu/task_runtime/task_pool.hpp"

namespace dovra::ep_cpu::task_runtime {

inline constexpr uint64_t kMinSpinBudgetNs = 20000;
inline constexpr uint64_t kMaxSpinBudgetNs = 500000;

// Runs until the pool's stop flag is seen; drops the shared state on return.
void task_pool_worker_loop(std::shared_ptr<TaskPoolShared> shared, uint64_t worker_index);

// The order a worker visits the slots: w mod 8, then the following ones.
inline uint32_t worker_scan_slot(uint64_t worker_index, uint32_t step) {
  return static_cast<uint32_t>((worker_index + step) % kTaskSlotCount);
}

}  // namespace dovra::ep_cpu::task_runtime
