// The task-runtime handle: how an embedding host lends its own threads to the
// kernels' parallel work.
//
// A handle is three words copied by value: the host's dispatch function, its
// context and an optional readiness word. It lives in a thread-local slot that
// is empty unless the host installs one; with an empty slot the CPU drivers use
// the provider's own task pool. The handle runs bodies through a trampoline
// that marks the thread as inside a runtime task, so a driver called from a
// body runs its work inline instead of waiting on the runtime it is part of.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

namespace dovra::ep {

struct TaskRuntimeHandle;

// How a runtime calls the type-erased body it was handed.
struct TaskBodyTable {
  void (*run)(void* body, uint64_t index);
};

// What a runtime's dispatch returns; opaque to the drivers.
struct TaskDispatchWords {
  uintptr_t first = 0;
  uintptr_t second = 0;
};

// Must call table->run(body, i) once for every i below `count` and return only
// when all of them have finished.
using TaskDispatchFn = TaskDispatchWords (*)(void* context, uint64_t count, void* body,
                                             const TaskBodyTable* table,
                                             const TaskRuntimeHandle* handle);

// The readiness word's value once the runtime has proven it can take work.
inline constexpr uint32_t kTaskRuntimeReady = 0xFFFFFFFFu;

namespace detail {
inline thread_local bool inside_runtime_task_flag = false;

// Sets the flag for one body call and restores it, also when the body throws.
class RuntimeTaskScope {
 public:
  RuntimeTaskScope() : saved_(inside_runtime_task_flag) { inside_runtime_task_flag = true; }
  ~RuntimeTaskScope() { inside_runtime_task_flag = saved_; }
  RuntimeTaskScope(const RuntimeTaskScope&) = delete;
  RuntimeTaskScope& operator=(const RuntimeTaskScope&) = delete;

 private:
  bool saved_;
};

template <class Body>
void run_marked(void* body, uint64_t index) {
  RuntimeTaskScope scope;
  (*static_cast<Body*>(body))(index);
}

template <class Body>
inline constexpr TaskBodyTable kBodyTable{&run_marked<Body>};

inline void run_nothing(void*, uint64_t) {}
inline constexpr TaskBodyTable kEmptyBodyTable{&run_nothing};
}  // namespace detail

// True while this thread runs a body handed out through a handle.
inline bool inside_runtime_task() { return detail::inside_runtime_task_flag; }

// The number of CPUs this process may run on; empty when the query fails.
inline std::optional<uint64_t> available_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<uint64_t>(count);
}

struct TaskRuntimeHandle {
  TaskDispatchFn dispatch = nullptr;
  void* context = nullptr;
  std::atomic<uint32_t>* ready_word = nullptr;

  // Runs body(i) once for every i below `count`. One task runs on the calling
  // thread; more go to the runtime's dispatch. A handle without a dispatch
  // function runs every task on the calling thread.
  template <class Body>
  TaskDispatchWords run_tasks(uint64_t count, Body&& body) const {
    using Plain = std::remove_reference_t<Body>;
    void* erased = const_cast<void*>(static_cast<const void*>(std::addressof(body)));
    if (count == 0) return {};
    if (count == 1 || dispatch == nullptr) {
      for (uint64_t i = 0; i < count; ++i) detail::run_marked<Plain>(erased, i);
      return {};
    }
    return dispatch(context, count, erased, &detail::kBodyTable<Plain>, this);
  }

  // Whether the drivers may use this runtime now. A runtime that has not yet
  // declared itself ready is probed with eight empty tasks, at first on every
  // call and then with a back-off that doubles up to one probe per 1024 calls,
  // so an unready runtime costs most callers one atomic step.
  bool probe_ready() const {
    if (ready_word == nullptr) return true;
    uint32_t v = ready_word->load(std::memory_order_acquire);
    while (true) {
      if (v == kTaskRuntimeReady) return true;
      uint32_t period = v >> 16, countdown = v & 0xFFFFu;
      uint32_t next;
      bool probe = true;
      if (period == 0) {
        next = countdown < 7 ? v + 1 : (64u << 16) | 64u;
      } else if (countdown != 0) {
        next = v - 1;
        probe = false;
      } else {
        uint32_t p = period * 2 < 1024 ? period * 2 : 1024;
        next = p * 65537u;
      }
      if (ready_word->compare_exchange_weak(v, next, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
        if (!probe) return false;
        dispatch(context, 8, nullptr, &detail::kEmptyBodyTable, this);
        return ready_word->load(std::memory_order_acquire) == kTaskRuntimeReady;
      }
      if (v == kTaskRuntimeReady) return false;  // became ready under a racing probe
    }
  }

  // Threads that may take part in a run on this handle, the caller included:
  // 1 for the inline handle, the CPUs available to the process otherwise.
  uint32_t participants() const {
    if (dispatch == nullptr) return 1;
    return static_cast<uint32_t>(available_cpu_count().value_or(1));
  }
};

namespace detail {
inline thread_local std::optional<TaskRuntimeHandle> installed_handle;
}

// The handle installed on this thread, if any.
inline const std::optional<TaskRuntimeHandle>& installed_task_runtime() {
  return detail::installed_handle;
}

// Installs (or, with nullopt, removes) this thread's handle; returns the one it
// replaces so a host can restore it.
inline std::optional<TaskRuntimeHandle> install_task_runtime(
    std::optional<TaskRuntimeHandle> handle) {
  std::optional<TaskRuntimeHandle> previous = detail::installed_handle;
  detail::installed_handle = handle;
  return previous;
}

// The handle generic callers (host copies) run their tasks on: the installed
// one, or the inline handle when none is installed or it is not ready yet.
inline TaskRuntimeHandle current_task_runtime() {
  const auto& installed = detail::installed_handle;
  if (installed && installed->probe_ready()) return *installed;
  return {};
}

}  // namespace dovra::ep
