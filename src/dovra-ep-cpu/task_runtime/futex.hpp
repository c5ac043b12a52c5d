// The thread primitives the worker pools are built on: private futex waits and
// wakes on a 32-bit atomic word, the processor's pause hint, and a monotonic
// clock in nanoseconds for spin budgets.
#pragma once

#include <atomic>
#include <cstdint>

namespace dovra::ep_cpu::task_runtime {

// Sleeps while `word` still holds `expected` (no time limit). Returns on a
// wake, a changed word or a spurious wake-up; callers re-check their state.
void futex_wait(std::atomic<uint32_t>& word, uint32_t expected);

// Wakes every thread sleeping on `word`.
void futex_wake_all(std::atomic<uint32_t>& word);

// Wakes at most `count` threads sleeping on `word` (none when 0).
void futex_wake(std::atomic<uint32_t>& word, uint32_t count);

// One spin-wait hint to the processor.
inline void cpu_pause() { __builtin_ia32_pause(); }

// Gives up the processor to another runnable thread.
void yield_now();

// Monotonic time in nanoseconds.
uint64_t monotonic_ns();

}  // namespace dovra::ep_cpu::task_runtime
