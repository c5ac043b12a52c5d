#include "dovra-ep-cpu/task_runtime/futex.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>

namespace dovra::ep_cpu::task_runtime {

namespace {
// std::atomic<uint32_t> is a plain 32-bit word on Linux, which the kernel
// compares and sleeps on directly.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
uint32_t* raw(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }
}  // namespace

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, raw(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, raw(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word, uint32_t count) {
  if (count == 0) return;
  syscall(SYS_futex, raw(word), FUTEX_WAKE_PRIVATE, std::min<uint32_t>(count, INT_MAX), nullptr,
          nullptr, 0);
}

void yield_now() { sched_yield(); }

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace dovra::ep_cpu::task_runtime
