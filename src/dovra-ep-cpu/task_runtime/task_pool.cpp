#include "dovra-ep-cpu/task_runtime/task_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "dovra-ep-cpu/task_runtime/budget_confinement.hpp"
#include "dovra-ep-cpu/task_runtime/diagnostics.hpp"
#include "dovra-ep-cpu/task_runtime/futex.hpp"
#include "dovra-ep-cpu/task_runtime/thread_spawn.hpp"
#include "dovra-ep-cpu/task_runtime/worker_loop.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::task_runtime {

namespace {

thread_local bool t_inside_task_body = false;

// Where this thread starts looking for a free slot; spreading dispatchers over
// the slots keeps their compare-and-swaps apart.
std::atomic<uint64_t> g_next_dispatcher_id{0};
thread_local uint64_t t_dispatcher_id = UINT64_MAX;

uint64_t dispatcher_id() {
  if (t_dispatcher_id == UINT64_MAX)
    t_dispatcher_id = g_next_dispatcher_id.fetch_add(1, std::memory_order_relaxed);
  return t_dispatcher_id;
}

// Restores the flag also when the body throws.
class TaskBodyScope {
 public:
  TaskBodyScope() : saved_(t_inside_task_body) { t_inside_task_body = true; }
  ~TaskBodyScope() { t_inside_task_body = saved_; }

 private:
  bool saved_;
};

// Claims a free slot starting at `first`; -1 when all eight are busy.
int claim_free_slot(std::atomic<uint32_t>& free_mask, uint32_t first) {
  uint32_t mask = free_mask.load(std::memory_order_acquire);
  while (mask != 0) {
    bool retry = false;
    for (uint32_t k = 0; k < kTaskSlotCount && !retry; ++k) {
      uint32_t s = (first + k) % kTaskSlotCount;
      if ((mask & (1u << s)) == 0) continue;
      if (free_mask.compare_exchange_strong(mask, mask & ~(1u << s), std::memory_order_acq_rel,
                                            std::memory_order_acquire))
        return static_cast<int>(s);
      retry = true;  // `mask` holds the fresh value; search again from the start
    }
  }
  return -1;
}

// Only tasks that workers already claimed can still be running. They are
// usually a few microseconds from done, so the dispatcher spins first,
// yielding so that a worker sharing its core can finish, and sleeps on the
// slot's done word only when the wait runs long.
void wait_for_stragglers(TaskPoolShared& sh, TaskSlot& slot) {
  constexpr uint64_t kPauseOnly = 1024;
  constexpr uint64_t kSpinNs = 50000;
  auto done = [&] { return slot.pending.load(std::memory_order_acquire) == 0; };
  for (uint64_t i = 0; i < kPauseOnly; ++i) {
    if (done()) return;
    cpu_pause();
  }
  const uint64_t begin = monotonic_ns();
  for (uint64_t i = 0; monotonic_ns() - begin < kSpinNs; ++i) {
    if (done()) return;
    if (i % 16 == 15) yield_now();
    else cpu_pause();
  }
  sh.dispatcher_sleeps.fetch_add(1, std::memory_order_relaxed);
  while (!done()) {
    uint32_t seen = slot.done_word.load(std::memory_order_seq_cst);
    // Announced before the last look: the finisher either sees the flag and
    // wakes us, or finished before that look.
    slot.dispatcher_sleeping.store(true, std::memory_order_seq_cst);
    if (slot.pending.load(std::memory_order_seq_cst) != 0) futex_wait(slot.done_word, seen);
    slot.dispatcher_sleeping.store(false, std::memory_order_seq_cst);
  }
}

}  // namespace

bool inside_task_body() { return t_inside_task_body; }

void unpublished_slot_body(void*, uint64_t) { support::panic(kUnpublishedSlotText); }

uint64_t TaskPoolShared::drain_slot(uint32_t s) {
  TaskSlot& slot = slots[s];
  uint64_t ran = 0;
  while (slot.remaining.load(std::memory_order_acquire) > 0) {
    int64_t old = slot.remaining.fetch_sub(1, std::memory_order_acq_rel);
    if (old <= 0) break;
    try {
      TaskBodyScope scope;
      slot.body(slot.body_data, static_cast<uint64_t>(old - 1));
    } catch (...) {
      if (!slot.panicked.exchange(true, std::memory_order_acq_rel))
        slot.first_failure = std::current_exception();
    }
    completed_tasks.fetch_add(1, std::memory_order_relaxed);
    ++ran;
    if (slot.pending.fetch_sub(1, std::memory_order_seq_cst) != 1) continue;
    // The batch's last task: tell a dispatcher that went to sleep on it.
    slot.done_word.fetch_add(1, std::memory_order_seq_cst);
    if (slot.dispatcher_sleeping.load(std::memory_order_seq_cst)) futex_wake_all(slot.done_word);
  }
  return ran;
}

support::Result<std::unique_ptr<TaskPool>, std::string> TaskPool::start(uint64_t threads,
                                                                        uint64_t ready_timeout_ns) {
  std::unique_ptr<TaskPool> pool(new TaskPool());
  pool->shared_ = std::make_shared<TaskPoolShared>();
  uint64_t wanted = std::max<uint64_t>(threads, 1) - 1;
  for (uint64_t i = 0; i < wanted; ++i) {
    std::shared_ptr<TaskPoolShared> shared = pool->shared_;
    auto handle = spawn_named_thread(fmt::format("{}-{}", kTaskThreadBaseName, i),
                                     [shared = std::move(shared), i]() mutable {
                                       confine_worker_to_budget_cpus();
                                       task_pool_worker_loop(std::move(shared), i);
                                     });
    if (!handle) break;  // run with the workers already started
    pool->worker_handles_.push_back(*handle);
  }
  uint64_t spawned = pool->worker_handles_.size();

  // The workers announce themselves once; a worker that never does would make
  // every later wait meaningless, so give up loudly after the timeout.
  uint64_t begin = monotonic_ns();
  for (uint64_t poll = 1; pool->shared_->ready_count.load(std::memory_order_acquire) < spawned;
       ++poll) {
    if (poll < 4096) {
      cpu_pause();
      continue;
    }
    yield_now();
    uint64_t waited = monotonic_ns() - begin;
    if (waited < ready_timeout_ns) continue;
    uint64_t ready = pool->shared_->ready_count.load(std::memory_order_acquire);
    if (ready >= spawned) break;
    pool->stop_workers();
    return support::err(fmt::format(
        "CPU task-runtime pool never became ready: {} of {} workers announced within {}. A worker "
        "most likely died or wedged before entering its loop; failing here rather than spinning on "
        "a condition that can no longer be satisfied.",
        ready, spawned, format_wait_duration(ready_timeout_ns)));
  }
  pool->worker_count_ = spawned;
  return pool;
}

TaskPool::~TaskPool() {
  if (shared_ && !shared_->stop.load(std::memory_order_acquire)) stop_workers();
}

bool TaskPool::dispatch_erased(uint64_t n, TaskTrampoline body, void* data) {
  TaskPoolShared& sh = *shared_;
  if (worker_count_ == 0 || sh.stop.load(std::memory_order_acquire)) return false;
  DOVRA_ASSERT(n <= static_cast<uint64_t>(INT64_MAX), "task batch larger than the pool can count");
  int claimed = claim_free_slot(sh.free_mask, static_cast<uint32_t>(dispatcher_id() % kTaskSlotCount));
  if (claimed < 0) return false;
  uint32_t s = static_cast<uint32_t>(claimed);
  TaskSlot& slot = sh.slots[s];

  // `pending` before `remaining`: whoever wins a claim finds its task counted.
  slot.body = body;
  slot.body_data = data;
  slot.panicked.store(false, std::memory_order_relaxed);
  slot.pending.store(static_cast<int64_t>(n), std::memory_order_release);
  slot.remaining.store(static_cast<int64_t>(n), std::memory_order_release);

  sh.active_mask.fetch_or(1u << s, std::memory_order_seq_cst);
  sh.wake_word.fetch_add(1, std::memory_order_seq_cst);
  // The calling thread takes one task itself; more sleepers than the other
  // tasks would only wake to find nothing left.
  if (sh.sleepers.load(std::memory_order_seq_cst) != 0)
    futex_wake(sh.wake_word, static_cast<uint32_t>(std::min<uint64_t>(n - 1, INT32_MAX)));

  sh.drain_slot(s);
  wait_for_stragglers(sh, slot);

  sh.active_mask.fetch_and(~(1u << s), std::memory_order_acq_rel);
  slot.remaining.store(0, std::memory_order_release);
  bool panicked = slot.panicked.load(std::memory_order_acquire);
  std::exception_ptr failure = std::exchange(slot.first_failure, nullptr);
  slot.body = &unpublished_slot_body;
  slot.body_data = nullptr;
  sh.free_mask.fetch_or(1u << s, std::memory_order_acq_rel);

  if (panicked) support::panic(fmt::format("{}: {}", kTaskPanickedText, failure_text(failure)));
  return true;
}

void TaskPool::stop_workers() {
  shared_->stop.exchange(true, std::memory_order_acq_rel);
  shared_->wake_word.fetch_add(1, std::memory_order_acq_rel);
  futex_wake_all(shared_->wake_word);
  std::lock_guard<std::mutex> lock(handles_mutex_);
  for (pthread_t handle : worker_handles_) pthread_detach(handle);
  worker_handles_.clear();
}

}  // namespace dovra::ep_cpu::task_runtime
