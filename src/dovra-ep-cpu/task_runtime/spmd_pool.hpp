// The persistent SPMD decode pool: resident "talvo-spmd" workers that all run
// the same job at once (single program, multiple data).
//
// The dispatching thread publishes one job function and one data pointer;
// every worker runs the function once with its own worker index, and the
// dispatcher waits until all have finished. Workers sit in fixed groups (one
// per NUMA node or CPU set); each group shares one wake word and one pending
// count, each on a 128-byte line of its own, so a publication costs one wake
// per group. Idle workers spin, then yield, then sleep on their group's wake
// word; the dispatcher waits for completion in the same three stages.
//
// A job that throws on a worker is caught there and counted as finished; the
// dispatch re-raises it with its own message once every worker is done, and
// the worker goes back to its loop, so one failed decode step does not break
// the pool for the rest of the process.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ep-cpu/task_runtime/decode_notes.hpp"
#include "dovra-ep-cpu/task_runtime/placement.hpp"
#include "dovra-ep-cpu/task_runtime/spmd_shards.hpp"
#include "dovra-ep-cpu/task_runtime/topology.hpp"
#include "dovra-support/result.hpp"

namespace dovra::ep_cpu::task_runtime {

inline constexpr const char* kSpmdThreadBaseName = "talvo-spmd";

// One group of pool workers: the CPUs they pin to (empty: unpinned), the NUMA
// node they belong to (0 when groups are not per node) and how many there
// are (0: the dispatching thread does the group's work).
struct DecodeWorkerGroup {
  CpuList cpus;
  uint64_t node = 0;
  uint64_t workers = 0;
  bool operator==(const DecodeWorkerGroup&) const = default;
};
void debug_write(std::string& out, const DecodeWorkerGroup& group);

enum class PinOutcome { NotRequested, Pinned, Failed };

// What a worker recorded about itself once started.
struct WorkerAnnouncement {
  std::optional<uint64_t> thread_id;
  std::optional<CpuId> requested_cpu;
  AffinityQuery affinity;
  PinOutcome pin = PinOutcome::NotRequested;
};

using SpmdJobFunction = void (*)(void* data, uint64_t worker);

// A group's wake slot: the futex word workers sleep on, the sequence of jobs
// published to the group, how many of its workers sleep (a publication with
// none skips the wake system call) and when the last job was published.
struct alignas(128) SpmdWakeSlot {
  std::atomic<uint32_t> wake_word{0};
  std::atomic<uint32_t> job_sequence{0};
  std::atomic<uint32_t> sleepers{0};
  std::atomic<int64_t> publish_ns{0};
};

struct alignas(128) SpmdPendingSlot {
  std::atomic<uint64_t> pending{0};
};

// Counters one worker adds to (and nobody else writes).
struct alignas(128) SpmdWorkerStats {
  std::atomic<uint64_t> spin_wakes{0};
  std::atomic<uint64_t> futex_wakes{0};
  std::atomic<uint64_t> spurious_futex_returns{0};
  std::atomic<uint64_t> last_finishes{0};
  std::atomic<uint64_t> jobs_run{0};
  std::atomic<uint64_t> dispatch_latency_ns{0};  // with profiling only
  std::atomic<uint64_t> run_ns{0};               // with profiling only
};

// A worker's write-once announcement; read by the spawn once every worker
// has started.
struct SpmdAnnouncementCell {
  std::atomic<bool> filled{false};
  WorkerAnnouncement value;
};

// The state the workers share with the dispatching thread.
struct SpmdPoolShared {
  SpmdPoolShared(uint64_t groups, uint64_t workers);

  alignas(128) std::atomic<bool> busy{false};  // one dispatch owns the pool
  alignas(128) std::atomic<uint32_t> done_word{0};
  alignas(128) std::atomic<bool> dispatcher_sleeping{false};
  // The job block: written by the dispatcher before it publishes, read by
  // workers after they saw their group's sequence move.
  alignas(128) SpmdJobFunction job_function = nullptr;
  void* job_data = nullptr;
  std::atomic<uint64_t> started{0};
  std::atomic<uint64_t> exited{0};
  // 0, or 1 + the index of the first worker whose job failed in the current
  // dispatch; that worker stores `failure` before it counts itself finished.
  std::atomic<uint64_t> failed_by{0};
  std::exception_ptr failure;
  alignas(128) std::atomic<bool> shutdown{false};
  // Dispatches by outcome: published to the workers, run inline because
  // another dispatch held the pool, run inline after shutdown.
  std::atomic<uint64_t> dispatched_jobs{0};
  std::atomic<uint64_t> inline_busy_dispatches{0};
  std::atomic<uint64_t> inline_after_shutdown_dispatches{0};

  std::vector<SpmdWakeSlot> wake_slots;
  std::vector<SpmdPendingSlot> pending_slots;
  std::vector<uint64_t> worker_group;
  std::vector<SpmdWorkerStats> stats;
  std::vector<SpmdAnnouncementCell> announcements;

  // Fixed at spawn.
  uint64_t block_time_ns = 500000;
  uint32_t dispatcher_yields = 128;
  bool profiling = false;
  uint64_t time_base_ns = 0;
  DecodeNotes* notes = nullptr;

  // Nanoseconds since the pool's time base.
  int64_t now_ns() const;
  // True when every group's pending count is 0.
  bool all_groups_done() const;
  // Sets `shutdown` and wakes every group.
  void wake_for_shutdown();
};

// Starts a thread: the name, the body; the join handle or the system's reason.
using StartThreadFn =
    std::function<support::Result<pthread_t, std::string>(std::string, std::function<void()>)>;

struct SpmdSpawnOptions {
  bool steal = false;
  bool inline_participation = false;
  bool mandatory_dispatcher_pin = false;
  // TALVO_CPU_DECODE_DISPATCHER_PIN: pin each dispatching thread to the
  // reserved CPU on its first dispatch (best effort).
  bool dispatcher_pin_switch = false;
  ChunkPermutation chunk_permutation;
  std::optional<uint64_t> steal_tiles_per_worker;  // empty: 4
  uint64_t block_time_ns = 500000;
  uint32_t dispatcher_yields = 128;
  bool profiling = false;
  uint64_t ready_timeout_ns = 120ull * 1000000000ull;
  const std::optional<CoreTopology>* topology = nullptr;  // judges placement
  DecodeNotes* notes = nullptr;
  StartThreadFn start_thread;

  // The process's switches, topology, notes and thread starter.
  static SpmdSpawnOptions from_process();
};

class SpmdDecodePool {
 public:
  // Starts the groups' workers in worker order ("talvo-spmd-n{group}-{worker}",
  // worker k of a group pinned to its list's CPU k mod length). A thread the
  // system refuses stops and joins the workers already started and fails the
  // spawn with "spawn persistent SPMD decode worker: {reason}"; so does a
  // worker that does not announce itself within the timeout. A mandatory
  // dispatcher pin whose worker pins cannot be proved falls back to a pool
  // without workers.
  static support::Result<std::unique_ptr<SpmdDecodePool>, std::string> spawn(
      const std::vector<DecodeWorkerGroup>& groups, SpmdSpawnOptions options);

  // Shuts the pool down (the process's pool is never destroyed).
  ~SpmdDecodePool();

  // Waits for a dispatch in flight, then stops and joins the workers. Later
  // dispatches run all their ranges on the dispatching thread, and the first
  // of them says so once.
  void shutdown();
  SpmdDecodePool(const SpmdDecodePool&) = delete;
  SpmdDecodePool& operator=(const SpmdDecodePool&) = delete;

  // The dispatcher's shard (= the worker count) when it takes part in every
  // dispatch.
  std::optional<uint64_t> dispatcher_shard() const { return dispatcher_shard_; }
  std::optional<CpuId> dispatcher_cpu() const { return dispatcher_cpu_; }
  const ChunkPermutation& chunk_permutation() const { return shards_.permutation(); }
  const std::vector<uint64_t>& shard_weights() const { return shards_.weights(); }
  const std::vector<uint64_t>& group_participants() const { return group_participants_; }
  uint64_t total_shards() const { return shards_.total_shards(); }
  uint64_t worker_count() const { return worker_count_; }
  bool steal() const { return steal_; }
  bool mandatory_dispatcher_pin() const { return mandatory_dispatcher_pin_; }
  bool dispatcher_pin_switch() const { return dispatcher_pin_switch_; }
  // What the workers recorded at start, in worker order, and the verdict.
  const std::vector<WorkerAnnouncement>& announcements() const { return announcements_; }
  WorkerPlacement placement() const { return placement_; }
  SpmdPoolShared& shared() const { return *shared_; }

  // ---- sharding (see SpmdShardPlan) --------------------------------------------

  const SpmdShardPlan& shards() const { return shards_; }
  std::vector<ShardRange> weighted_shard_ranges(uint64_t n) const { return shards_.weighted_shard_ranges(n); }
  void permute_shard_order(std::vector<ShardRange>& ranges) const { shards_.permute_shard_order(ranges); }
  ShardRange shard_range(uint64_t n, uint64_t shard) const { return shards_.shard_range(n, shard); }
  std::vector<ShardRange> steal_tile_ranges(uint64_t n) const { return shards_.steal_tile_ranges(n); }
  uint64_t steal_tile_count(uint64_t n) const { return shards_.steal_tile_count(n); }
  ShardRange steal_tile(uint64_t n, uint64_t count, uint64_t i) const { return shards_.steal_tile(n, count, i); }

  // ---- the job protocol ------------------------------------------------------

  // Stores the job, arms every group with workers and wakes it.
  static void publish_job(SpmdPoolShared& shared, SpmdJobFunction job, void* data,
                          std::span<const uint64_t> participants);
  // Returns once every group's pending count is 0.
  static void wait_for_workers(SpmdPoolShared& shared);

 private:
  SpmdDecodePool() = default;
  // Shuts the workers down and joins them; a failed join is a fault whose
  // message begins with `what`.
  void stop_and_join(std::string_view what);

  std::optional<uint64_t> dispatcher_shard_;
  std::optional<CpuId> dispatcher_cpu_;
  SpmdShardPlan shards_;
  std::vector<uint64_t> group_participants_;
  std::shared_ptr<SpmdPoolShared> shared_;
  std::vector<pthread_t> worker_handles_;
  uint64_t worker_count_ = 0;
  bool steal_ = false;
  bool mandatory_dispatcher_pin_ = false;
  bool dispatcher_pin_switch_ = false;
  std::vector<WorkerAnnouncement> announcements_;
  WorkerPlacement placement_;
};

// The body of every decode-pool thread (runs until shutdown).
struct SpmdWorkerStart {
  uint64_t worker = 0;
  std::optional<CpuId> pin_cpu;
  std::shared_ptr<SpmdPoolShared> shared;
};
void spmd_worker_main(SpmdWorkerStart start);

}  // namespace dovra::ep_cpu::task_runtime
