// The CPUs the decode budget keeps dovra's own worker threads on.
//
// Provider initialisation decides the set once (when TALVO_CPU_DECODE_THREADS
// holds a positive count and no explicit affinity is set). It never touches
// the thread that initialises the provider: that thread belongs to the host
// program. Instead every worker thread dovra starts without a CPU of its own
// (the task pool, the global pool, unpinned decode workers) confines itself
// to the set when it starts.
#pragma once

#include <cstdint>
#include <optional>

#include "dovra-ep-cpu/task_runtime/topology.hpp"

namespace dovra::ep_cpu::task_runtime {

// Records the budget and its CPUs; only the first call counts.
void set_budget_worker_cpus(uint64_t budget, CpuList cpus);

// The recorded CPUs, when initialisation recorded some.
std::optional<CpuList> budget_worker_cpus();

// Confines the calling worker thread to the recorded CPUs, if any. A refusal
// is reported once per process and the thread runs where it was.
void confine_worker_to_budget_cpus();

}  // namespace dovra::ep_cpu::task_runtime
