// The handle through which kernels and providers run parallel work.
//
// The CPU task pool is not built yet, so the handle runs every task on the
// calling thread. Callers already split their work into tasks through it;
// when the pool arrives, only this handle changes.
#pragma once

#include <cstdint>

namespace dovra::ep {

struct TaskRuntimeHandle {
  // Threads that take part in a parallel run (the caller included).
  uint32_t participants() const { return 1; }

  // Runs body(i) once for every i below `count`; returns when all are done.
  template <class Body>
  void run_tasks(uint64_t count, Body&& body) const {
    for (uint64_t i = 0; i < count; ++i) body(i);
  }
};

// The runtime kernels and providers use on this thread.
inline TaskRuntimeHandle current_task_runtime() { return {}; }

}  // namespace dovra::ep
