// Choosing the runtime that runs a driver's tasks: a handle an embedding host
// installed on this thread (once it has proven ready), else the provider's
// own task pool, else the calling thread alone.
#pragma once

#include <cstdint>

#include "dovra-ep-api/task_runtime.hpp"
#include "dovra-ep-cpu/task_runtime/task_pool.hpp"

namespace dovra::ep_cpu::task_runtime {

struct RuntimeChoice {
  enum class Kind { Inline, Installed, Pool };
  Kind kind = Kind::Inline;
  uint64_t participants = 1;     // threads that run tasks, the caller included
  ep::TaskRuntimeHandle handle;  // Installed only
  TaskPool* pool = nullptr;      // Pool only
};

// True inside any task body, of the pool or of an installed runtime. Drivers
// then run inline: a worker that waited for its own pool could deadlock it.
inline bool inside_any_task_body() { return inside_task_body() || ep::inside_runtime_task(); }

// The installed handle when it is ready (participants: the CPUs available to
// the process; Inline when that count is unknown), else the task pool
// (started on first use; participants: its workers and the caller).
RuntimeChoice choose_task_runtime();

// Runs the tasks on an installed runtime; the work was dispatched.
template <class Body>
bool run_tasks_on_installed_runtime(const ep::TaskRuntimeHandle& handle, uint64_t count,
                                    Body& body) {
  handle.run_tasks(count, body);
  return true;
}

// Runs task_body(t) for t below `tasks` on the chosen runtime; when the
// runtime declines (a full or stopped pool) runs `run_all_inline()` instead.
template <class TaskBody, class InlineBody>
void run_on(const RuntimeChoice& choice, uint64_t tasks, TaskBody& task_body,
            InlineBody& run_all_inline) {
  switch (choice.kind) {
    case RuntimeChoice::Kind::Installed:
      run_tasks_on_installed_runtime(choice.handle, tasks, task_body);
      return;
    case RuntimeChoice::Kind::Pool:
      if (choice.pool->try_dispatch(tasks, task_body)) return;
      break;
    case RuntimeChoice::Kind::Inline:
      break;
  }
  run_all_inline();
}

}  // namespace dovra::ep_cpu::task_runtime
