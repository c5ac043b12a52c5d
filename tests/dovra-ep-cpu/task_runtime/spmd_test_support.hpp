// Spawning SPMD decode pools in tests: notes of their own (so one test's
// once-only line does not use up another's), no topology unless given.
#pragma once

#include <memory>
#include <vector>

#include "dovra-ep-cpu/task_runtime/spmd_pool.hpp"
#include "dovra-ep-cpu/task_runtime/thread_spawn.hpp"
#include "dovra-ep-cpu/task_runtime/topology.hpp"

namespace dovra::ep_cpu::testing {

using task_runtime::CpuList;
using task_runtime::DecodeWorkerGroup;
using task_runtime::SpmdDecodePool;
using task_runtime::SpmdSpawnOptions;

struct TestPoolEnv {
  explicit TestPoolEnv(bool calib_debug = false) : notes(calib_debug) {}
  SpmdSpawnOptions options(bool inline_participation = false) {
    SpmdSpawnOptions o;
    o.inline_participation = inline_participation;
    o.notes = &notes;
    o.topology = &topology;
    o.start_thread = &task_runtime::start_named_thread;
    return o;
  }
  std::unique_ptr<SpmdDecodePool> spawn(const std::vector<DecodeWorkerGroup>& groups,
                                        SpmdSpawnOptions o) {
    auto pool = SpmdDecodePool::spawn(groups, std::move(o));
    if (!pool) throw std::runtime_error(pool.error());
    return std::move(pool).value();
  }
  // `workers` unpinned workers in one group.
  std::unique_ptr<SpmdDecodePool> unpinned(uint64_t workers, bool inline_participation = true) {
    return spawn({{CpuList{}, 0, workers}}, options(inline_participation));
  }

  task_runtime::DecodeNotes notes;
  std::optional<task_runtime::CoreTopology> topology;
};

// Whether this machine lets the test pin to CPUs 0..last.
inline bool has_cpus_up_to(uint64_t last) {
  auto cpus = task_runtime::process_allowed_cpus();
  if (!cpus) return false;
  for (uint64_t c = 0; c <= last; ++c)
    if (std::find(cpus->begin(), cpus->end(), c) == cpus->end()) return false;
  return true;
}

}  // namespace dovra::ep_cpu::testing
