// Decode path selection: whether decode-time kernels get the persistent SPMD
// pool or stay on the flat path, decided once per process when the pool is
// first needed, and the plan of the pool's worker groups (how many workers,
// on which CPUs, whether the dispatching thread takes part or is pinned, and
// the shard schedule).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ep-cpu/task_runtime/decode_notes.hpp"
#include "dovra-ep-cpu/task_runtime/placement.hpp"
#include "dovra-ep-cpu/task_runtime/spmd_pool.hpp"

namespace dovra::ep_cpu::task_runtime {

inline constexpr const char* kDecodePersistentPoolSwitch = "TALVO_CPU_DECODE_PERSISTENT_POOL";
inline constexpr const char* kDecodeScheduleSwitch = "TALVO_CPU_DECODE_SCHEDULE";

enum class DecodePathMode { Flat, Persistent, Adaptive };

// TALVO_CPU_DECODE_PERSISTENT_POOL (trimmed): "auto" in any case is
// Adaptive, "0" is Flat, anything else (unset included) Persistent.
DecodePathMode parse_decode_path_mode(std::optional<std::string_view> raw);

// TALVO_CPU_DECODE_SCHEDULE (trimmed, any case): true for "work-stealing" or
// "steal", false for "spmd" or "fixed", empty otherwise.
std::optional<bool> parse_decode_schedule(std::optional<std::string_view> raw);

// Workers for d decode threads on C usable CPUs and P usable physical cores
// (0 for unknown): a core is left to the dispatcher when d fills the cores,
// SMT siblings are used when d exceeds the cores but not the CPUs.
uint64_t decode_worker_count(uint64_t d, uint64_t usable_cpus, uint64_t usable_cores);

// The default plan's groups: per NUMA node when d splits over two or more
// usable nodes (each capped at its CPUs less `reserve`, at least 1),
// otherwise one group on the allowed CPUs.
std::vector<DecodeWorkerGroup> default_worker_groups(const std::optional<CpuList>& allowed, uint64_t d,
                                                     const std::optional<CoreTopology>& topology,
                                                     const std::optional<NumaNodeMap>& multi_node,
                                                     uint64_t parallelism, uint64_t reserve);

// The decode path's own switches, as read now.
struct DecodePathSwitches {
  std::optional<std::string> persistent_pool;
  std::optional<std::string> schedule;
  static DecodePathSwitches from_process();
};

struct DecodePoolPlan {
  std::vector<DecodeWorkerGroup> groups;
  bool steal = false;
  bool inline_participation = false;
  bool mandatory_dispatcher_pin = false;
};

// The plan for a pool of d decode threads, or nothing for the flat path. An
// invalid affinity or placement setting raises "invalid CPU scheduler
// configuration: {}".
std::optional<DecodePoolPlan> plan_decode_pool(bool bounded, uint64_t d,
                                               const std::optional<CpuList>& allowed,
                                               const SchedulerInputs& in,
                                               const DecodePathSwitches& switches, DecodeNotes& notes);

// The planned pool, spawned; null for the flat path, an error when its
// workers could not start (they were stopped and joined).
support::Result<std::unique_ptr<SpmdDecodePool>, std::string> build_decode_pool(
    bool bounded, uint64_t d, const std::optional<CpuList>& allowed, const SchedulerInputs& in,
    const DecodePathSwitches& switches, SpmdSpawnOptions options);

// The process's pool, decided by the first call: null on the flat path, also
// for good when its workers could not start (`spmd_decode_pool_failure`
// keeps why). A configuration fault leaves nothing decided, so the next call
// decides again.
const SpmdDecodePool* spmd_decode_pool();
std::optional<std::string> spmd_decode_pool_failure();

}  // namespace dovra::ep_cpu::task_runtime
