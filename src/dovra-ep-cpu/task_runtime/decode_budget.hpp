// The CPU decode thread budget: TALVO_CPU_DECODE_THREADS bounds how many
// threads decode-time CPU work may use.
//
// Each operation reads the switch with its own defaults (callers fix the
// answer by calling them inside their own one-time initialisation). The
// budget acts directly in two places: provider initialisation confines the
// calling thread's CPUs and sizes the global data-parallel pool, and the
// decode worker pool of the quantised matrix-vector kernels is sized from it.
//
// Every operation has a form that takes `SchedulerInputs`, so tests run it
// against a made-up machine; the form without inputs asks the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dovra-ep-cpu/task_runtime/diagnostics.hpp"
#include "dovra-ep-cpu/task_runtime/placement.hpp"
#include "dovra-ep-cpu/task_runtime/topology.hpp"
#include "dovra-ep-cpu/task_runtime/work_stealing_pool.hpp"
#include "dovra-support/result.hpp"

namespace dovra::ep_cpu {

struct DecodeThreadBudget {
  bool bounded = false;
  uint64_t threads = 0;  // unbounded: the available CPU count
  bool operator==(const DecodeThreadBudget&) const = default;
};

// The budget for the given allowed CPUs (empty when unknown). Unset or not a
// decimal: a placement-aware default, which raises an internal fault when the
// placement setting is invalid.
DecodeThreadBudget decode_thread_budget(const std::optional<task_runtime::CpuList>& allowed);
DecodeThreadBudget decode_thread_budget(const std::optional<task_runtime::CpuList>& allowed,
                                        const task_runtime::SchedulerInputs& in);

// The budget for the CPUs the process may run on now.
DecodeThreadBudget decode_budget_from_process();

// True when the switch does not hold a decimal (0 is a decimal).
bool decode_threads_default_in_use();
bool decode_threads_default_in_use(const task_runtime::SchedulerInputs& in);

// The switch's value when it is a decimal other than 0.
std::optional<uint64_t> decode_threads_setting();
std::optional<uint64_t> decode_threads_setting(const task_runtime::SchedulerInputs& in);

// Size of the decode worker pool; empty for no such pool.
std::optional<uint64_t> decode_thread_count();
std::optional<uint64_t> decode_thread_count(const task_runtime::SchedulerInputs& in);

// ---- the decode worker pool ----------------------------------------------------

using DecodeWorkerPool = std::shared_ptr<task_runtime::WorkStealingPool>;

// Builds the pool of `count` threads "talvo-decode-{i}", each pinned at start
// to the affinity plan's CPU i (mod the plan's length); null for no count.
support::Result<DecodeWorkerPool, std::string> build_decode_worker_pool(
    std::optional<uint64_t> count);
support::Result<DecodeWorkerPool, std::string> build_decode_worker_pool(
    std::optional<uint64_t> count, const task_runtime::SchedulerInputs& in);

// The process's decode worker pool (null: none), or its build error; built by
// the first caller from `decode_thread_count` and never retried.
const support::Result<DecodeWorkerPool, std::string>& decode_worker_pool();
// The same once a build was tried; null before (never builds).
const support::Result<DecodeWorkerPool, std::string>* decode_worker_pool_if_built();

// Guards the "native CPU worker affinity policy" line, which the decode path
// selection prints too: one such line per process.
task_runtime::OnceSite& native_affinity_policy_note_site();

// ---- the global data-parallel pool -------------------------------------------------

// The budget as initialisation reads it: the trimmed switch when it holds a
// decimal other than 0, bounded by the available CPUs.
std::optional<uint64_t> global_pool_budget(const task_runtime::SchedulerInputs& in);

// How the global pool is built, whoever builds it first (provider
// initialisation, a host copy, eager dispatch), so its size never depends on
// call order: with a budget, that many threads named "vorq-prefill-{i}";
// otherwise `task_threads` (the task pool's count) named "dovra-pool-{i}".
// Its threads keep to the budget's CPUs once initialisation recorded them.
task_runtime::WorkPoolOptions global_pool_options(const task_runtime::SchedulerInputs& in,
                                                  uint64_t task_threads);
task_runtime::WorkPoolOptions global_pool_options();

// ---- provider initialisation -------------------------------------------------------

// Applies the budget once per process at provider initialisation; the error
// is the scheduler configuration's text, returned unchanged.
support::Result<void, std::string> apply_cpu_decode_budget();

// What the budget does to the process, replaceable in tests.
struct DecodeBudgetActions {
  // Keeps dovra's own unpinned worker threads on these CPUs (default:
  // `set_budget_worker_cpus`); the initialising thread is left alone.
  std::function<void(uint64_t budget, const task_runtime::CpuList&)> keep_worker_cpus;
  // Builds the global data-parallel pool (default: `build_global_work_pool`,
  // which also accepts a pool already built with the same thread count).
  std::function<support::Result<void, std::string>(task_runtime::WorkPoolOptions)> build_global_pool;

  static DecodeBudgetActions of_process();
};

// The steps after the configuration check and the once-per-process gate: read
// the switch (trimmed), warn, choose the worker CPUs, size the global pool.
// Fails only when the kept placement setting is invalid.
support::Result<void, std::string> apply_decode_budget_steps(
    const task_runtime::SchedulerInputs& in, const DecodeBudgetActions& actions);

}  // namespace dovra::ep_cpu
