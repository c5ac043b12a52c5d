#include "dovra-ep-cpu/task_runtime/task_runtime_handle.hpp"

#include "dovra-ep-cpu/task_runtime/topology.hpp"

namespace dovra::ep_cpu::task_runtime {

RuntimeChoice choose_task_runtime() {
  RuntimeChoice choice;
  const auto& installed = ep::installed_task_runtime();
  if (installed && installed->probe_ready()) {
    std::optional<uint64_t> cpus = available_cpu_count();
    if (!cpus) return choice;  // the count is unknown: stay on this thread
    choice.kind = RuntimeChoice::Kind::Installed;
    choice.handle = *installed;
    choice.participants = *cpus;
    return choice;
  }
  TaskPool& pool = global_task_pool();
  choice.kind = RuntimeChoice::Kind::Pool;
  choice.pool = &pool;
  choice.participants = pool.worker_count() + 1;
  return choice;
}

}  // namespace dovra::ep_cpu::task_runtime
