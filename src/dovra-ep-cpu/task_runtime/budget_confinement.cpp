#include "dovra-ep-cpu/task_runtime/budget_confinement.hpp"

#include <atomic>

#include <fmt/format.h>

#include "dovra-ep-cpu/task_runtime/diagnostics.hpp"
#include "dovra-ep-cpu/task_runtime/placement.hpp"

namespace dovra::ep_cpu::task_runtime {

namespace {

struct Confinement {
  uint64_t budget;
  CpuList cpus;
};

// Set once and kept for the process; workers read it as they start.
std::atomic<const Confinement*> g_confinement{nullptr};

}  // namespace

void set_budget_worker_cpus(uint64_t budget, CpuList cpus) {
  auto* record = new Confinement{budget, std::move(cpus)};
  const Confinement* expected = nullptr;
  if (!g_confinement.compare_exchange_strong(expected, record, std::memory_order_acq_rel))
    delete record;
}

std::optional<CpuList> budget_worker_cpus() {
  const Confinement* c = g_confinement.load(std::memory_order_acquire);
  if (!c) return std::nullopt;
  return c->cpus;
}

void confine_worker_to_budget_cpus() {
  const Confinement* c = g_confinement.load(std::memory_order_acquire);
  if (!c) return;
  if (auto confined = set_thread_affinity(c->cpus); !confined) {
    static OnceSite site;
    write_stderr_line_once(
        site, fmt::format("talvo: CPU decode budget {}: could not confine a worker thread to its "
                          "CPUs ({}); the worker-pool thread-count bound still applies\n",
                          c->budget, confined.error()));
  }
}

}  // namespace dovra::ep_cpu::task_runtime
