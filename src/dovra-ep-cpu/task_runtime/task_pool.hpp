// The CPU provider's process-wide task pool.
//
// A caller hands the pool a batch of n independent tasks (indices 0..n-1) and
// one body; the caller and the "dovra-task" workers run the tasks between
// them and the call returns when every task has finished. The pool never
// queues: a batch either takes one of eight fixed slots at once or is
// declined, and the caller then runs it itself. Nothing is allocated per
// batch: the body stays on the caller's stack and is reached through a
// trampoline.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "dovra-support/result.hpp"

namespace dovra::ep_cpu::task_runtime {

inline constexpr uint32_t kTaskSlotCount = 8;
inline constexpr const char* kTaskThreadBaseName = "dovra-task";

// Fixed texts of the pool's faults.
inline constexpr const char* kTaskPanickedText =
    "a CPU task-runtime body panicked; re-raised on the dispatching thread after every task "
    "finished";
inline constexpr const char* kUnpublishedSlotText =
    "internal error: entered unreachable code: an unpublished CPU task-runtime slot was claimed";

using TaskTrampoline = void (*)(void* body_data, uint64_t index);

// The body of a free slot; claiming from it is a broken invariant.
void unpublished_slot_body(void* body_data, uint64_t index);

// One batch's place in the pool. Fields written by different threads sit on
// separate 128-byte lines so claimers do not fight over the body's line.
struct TaskSlot {
  alignas(128) std::atomic<int64_t> remaining{0};  // indices not yet claimed
  alignas(128) std::atomic<int64_t> pending{0};    // tasks not yet finished
  alignas(128) TaskTrampoline body = &unpublished_slot_body;
  void* body_data = nullptr;
  std::atomic<bool> panicked{false};
  // The first failure of the batch, kept so its message reaches the caller.
  // Written only by the thread that flipped `panicked`, before its `pending`
  // decrement, and read by the dispatcher after `pending` reached 0.
  std::exception_ptr first_failure;
  // Bumped by whoever finishes the batch's last task; the dispatcher sleeps
  // on it once its short spin for stragglers is over. The dispatcher waits
  // for `pending` alone, so a late bump seen by the slot's next batch is
  // only a spurious wake-up.
  alignas(128) std::atomic<uint32_t> done_word{0};
  std::atomic<bool> dispatcher_sleeping{false};
};

struct TaskPoolShared {
  alignas(128) std::atomic<uint32_t> active_mask{0};  // bit s: slot s is published
  alignas(128) std::atomic<uint32_t> wake_word{0};     // futex word, bumped per publication
  alignas(128) std::atomic<uint64_t> ready_count{0};   // workers that entered their loop
  std::atomic<uint32_t> free_mask{0xFF};
  std::atomic<bool> stop{false};
  // Workers inside (or about to enter) their futex sleep. A publisher that
  // sees none skips the wake system call; a worker counts itself before it
  // sleeps and the kernel re-checks the word, so no wake is lost.
  std::atomic<uint32_t> sleepers{0};
  // Statistics the workers add to.
  std::atomic<uint64_t> yields{0};
  std::atomic<uint64_t> futex_sleeps{0};
  std::atomic<uint64_t> spin_wakes{0};
  std::atomic<uint64_t> completed_tasks{0};
  std::atomic<uint64_t> dispatcher_sleeps{0};
  TaskSlot slots[kTaskSlotCount];

  // Claims and runs tasks of slot s until none remain; returns how many this
  // thread ran. Used by workers and by the dispatching thread.
  uint64_t drain_slot(uint32_t s);
};

// True while this thread runs a task body taken from the pool.
bool inside_task_body();

class TaskPool {
 public:
  // Spawns t - 1 named workers (the dispatching thread is the t-th
  // participant) and waits for them to announce themselves. `ready_timeout_ns`
  // bounds that wait; it is 120 s outside tests.
  static support::Result<std::unique_ptr<TaskPool>, std::string> start(
      uint64_t threads, uint64_t ready_timeout_ns = kReadyTimeoutNs);

  // Detaches the workers on destruction; only pools built for tests die.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  uint64_t worker_count() const { return worker_count_; }
  const TaskPoolShared& shared() const { return *shared_; }

  // Runs body(i) for i in 0..n-1 on the pool and the calling thread. Returns
  // false when the pool declined (no workers, stopped, all slots busy); then
  // nothing has run. A task that threw is re-raised here as an internal fault
  // after every task finished, its own message appended to the fixed text.
  template <class Body>
  bool try_dispatch(uint64_t n, Body& body) {
    if (n == 0) return true;
    using Plain = std::remove_reference_t<Body>;
    return dispatch_erased(n, &call_body<Plain>,
                           const_cast<void*>(static_cast<const void*>(std::addressof(body))));
  }

  // Sets the stop flag, wakes every sleeper and detaches the workers.
  void stop_workers();

  static constexpr uint64_t kReadyTimeoutNs = 120ull * 1000000000ull;

 private:
  TaskPool() = default;
  template <class Plain>
  static void call_body(void* data, uint64_t index) {
    (*static_cast<Plain*>(data))(index);
  }
  bool dispatch_erased(uint64_t n, TaskTrampoline body, void* data);
  std::shared_ptr<TaskPoolShared> shared_;
  std::mutex handles_mutex_;
  std::vector<pthread_t> worker_handles_;
  uint64_t worker_count_ = 0;
};

// The thread count the process-wide pool is started with: the task-thread
// switch, else the decode-thread setting or the CPUs available, bounded by the
// physical cores above 8 threads.
uint64_t task_pool_thread_count();

// The same rule over given facts, for tests: n is the switch or setting value
// or the available CPUs, `usable_cores` the physical cores when known.
uint64_t task_pool_thread_count_for(uint64_t n, std::optional<uint64_t> usable_cores);

// The process-wide pool, started on first use. A failed start raises the
// readiness fault and leaves the pool unset, so a later call tries again.
TaskPool& global_task_pool();

}  // namespace dovra::ep_cpu::task_runtime
