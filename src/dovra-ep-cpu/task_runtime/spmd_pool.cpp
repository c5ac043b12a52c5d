// Starting the SPMD decode pool, and the dispatcher's side of the job
// protocol: publishing a job and waiting for the workers.
#include "dovra-ep-cpu/task_runtime/spmd_pool.hpp"

#include <fmt/format.h>

#include <chrono>

#include "dovra-ep-cpu/task_runtime/futex.hpp"
#include "dovra-ep-cpu/task_runtime/os_error.hpp"
#include "dovra-ep-cpu/task_runtime/thread_spawn.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"
#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep_cpu::task_runtime {

using support::err;

void debug_write(std::string& out, const DecodeWorkerGroup& group) {
  out += fmt::format("DecodeWorkerGroup {{ cpus: {}, node: {}, workers: {} }}",
                     support::debug_string(group.cpus), group.node, group.workers);
}

SpmdPoolShared::SpmdPoolShared(uint64_t groups, uint64_t workers)
    : wake_slots(groups), pending_slots(groups), worker_group(workers), stats(workers),
      announcements(workers), time_base_ns(monotonic_ns()) {}

int64_t SpmdPoolShared::now_ns() const { return static_cast<int64_t>(monotonic_ns() - time_base_ns); }

bool SpmdPoolShared::all_groups_done() const {
  for (const SpmdPendingSlot& slot : pending_slots)
    if (slot.pending.load(std::memory_order_seq_cst) != 0) return false;
  return true;
}

void SpmdPoolShared::wake_for_shutdown() {
  shutdown.store(true, std::memory_order_seq_cst);
  for (SpmdWakeSlot& slot : wake_slots) {
    slot.wake_word.fetch_add(1, std::memory_order_seq_cst);
    futex_wake_all(slot.wake_word);
  }
}

SpmdSpawnOptions SpmdSpawnOptions::from_process() {
  SpmdSpawnOptions options;
  options.chunk_permutation =
      parse_chunk_permutation(read_switch_text("TALVO_CPU_DECODE_CHUNK_PERMUTATION"));
  options.steal_tiles_per_worker = cpu_decode_steal_tiles_per_worker();
  options.block_time_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(cpu_decode_blocktime()).count());
  options.dispatcher_yields = cpu_decode_dispatcher_yields();
  options.dispatcher_pin_switch = cpu_decode_dispatcher_pin();
  options.topology = &core_topology();
  options.notes = &DecodeNotes::process();
  options.start_thread = &start_named_thread;
  return options;
}

// ---- publishing and waiting ----------------------------------------------------

void SpmdDecodePool::publish_job(SpmdPoolShared& sh, SpmdJobFunction job, void* data,
                                 std::span<const uint64_t> participants) {
  sh.job_function = job;
  sh.job_data = data;
  size_t groups = std::min(participants.size(), sh.pending_slots.size());
  for (size_t g = 0; g < groups; ++g)
    sh.pending_slots[g].pending.store(participants[g], std::memory_order_relaxed);
  int64_t now = sh.profiling ? sh.now_ns() : 0;
  for (size_t g = 0; g < groups; ++g) {
    if (participants[g] == 0) continue;  // nobody to wake
    SpmdWakeSlot& slot = sh.wake_slots[g];
    if (sh.profiling) slot.publish_ns.store(now, std::memory_order_relaxed);
    // The sequence before the word: a worker that sees the word move also
    // sees the job (and the job block and pending counts stored above).
    slot.job_sequence.fetch_add(1, std::memory_order_seq_cst);
    slot.wake_word.fetch_add(1, std::memory_order_seq_cst);
    if (slot.sleepers.load(std::memory_order_seq_cst) != 0) futex_wake_all(slot.wake_word);
  }
}

void SpmdDecodePool::wait_for_workers(SpmdPoolShared& sh) {
  for (int pass = 0; pass < 4096; ++pass) {
    if (sh.all_groups_done()) return;
    cpu_pause();
  }
  for (uint32_t y = 0; y < sh.dispatcher_yields; ++y) {
    yield_now();
    if (sh.all_groups_done()) return;
    cpu_pause();
  }
  while (true) {
    uint32_t seen = sh.done_word.load(std::memory_order_seq_cst);
    // Announced before the last look: a finisher either sees the flag and
    // wakes us, or finished before that look.
    sh.dispatcher_sleeping.exchange(true, std::memory_order_seq_cst);
    if (!sh.all_groups_done() && sh.done_word.load(std::memory_order_seq_cst) == seen)
      futex_wait(sh.done_word, seen);
    sh.dispatcher_sleeping.exchange(false, std::memory_order_seq_cst);
    if (sh.all_groups_done()) return;
    cpu_pause();
  }
}

// ---- spawning --------------------------------------------------------------------

namespace {

struct PlannedWorkers {
  std::vector<uint64_t> participants;  // per group
  std::vector<uint64_t> group_of;      // per worker
  std::vector<std::optional<CpuId>> pin;
};

PlannedWorkers plan_workers(const std::vector<DecodeWorkerGroup>& groups) {
  PlannedWorkers p;
  for (size_t g = 0; g < groups.size(); ++g) {
    const DecodeWorkerGroup& group = groups[g];
    p.participants.push_back(group.workers);
    for (uint64_t k = 0; k < group.workers; ++k) {
      p.group_of.push_back(g);
      if (group.cpus.empty())
        p.pin.push_back(std::nullopt);
      else
        p.pin.push_back(group.cpus[k % group.cpus.size()]);
    }
  }
  return p;
}

void write_optional_cpu(std::string& out, const std::optional<CpuId>& cpu) {
  out += cpu ? fmt::format("Some({})", *cpu) : std::string("None");
}

// "[(Some(0), Some(0)), (Some(1), None)]": requested and observed CPU per
// worker; observed only when the worker's affinity is exactly one CPU.
std::string placement_pairs(const std::vector<WorkerAnnouncement>& workers) {
  std::string out = "[";
  for (size_t i = 0; i < workers.size(); ++i) {
    if (i > 0) out += ", ";
    std::optional<CpuId> observed;
    if (const auto* cpus = std::get_if<affinity_query::Cpus>(&workers[i].affinity);
        cpus && cpus->cpus.size() == 1)
      observed = cpus->cpus.front();
    out += "(";
    write_optional_cpu(out, workers[i].requested_cpu);
    out += ", ";
    write_optional_cpu(out, observed);
    out += ")";
  }
  return out + "]";
}

// Every worker asked to pin, pinned, and runs on exactly that one CPU.
bool pins_proved(const std::vector<WorkerAnnouncement>& workers) {
  for (const WorkerAnnouncement& w : workers) {
    if (!w.requested_cpu || w.pin != PinOutcome::Pinned) return false;
    const auto* cpus = std::get_if<affinity_query::Cpus>(&w.affinity);
    if (!cpus || cpus->cpus != CpuList{*w.requested_cpu}) return false;
  }
  return true;
}

}  // namespace

support::Result<std::unique_ptr<SpmdDecodePool>, std::string> SpmdDecodePool::spawn(
    const std::vector<DecodeWorkerGroup>& groups, SpmdSpawnOptions options) {
  DOVRA_ASSERT(options.notes != nullptr && options.start_thread, "SPMD spawn without notes or starter");
  PlannedWorkers plan = plan_workers(groups);
  const uint64_t workers = plan.group_of.size();
  std::unique_ptr<SpmdDecodePool> pool(new SpmdDecodePool());
  pool->group_participants_ = plan.participants;
  std::vector<uint64_t> weights = plan.participants;
  if (!groups.empty() && options.inline_participation) weights.back() += 1;
  if (!groups.empty() && (options.inline_participation || options.mandatory_dispatcher_pin)) {
    const DecodeWorkerGroup& last = groups.back();
    if (last.cpus.size() > last.workers) pool->dispatcher_cpu_ = last.cpus[last.workers];
  }

  auto shared = std::make_shared<SpmdPoolShared>(groups.size(), workers);
  shared->worker_group = plan.group_of;
  shared->block_time_ns = options.block_time_ns;
  shared->dispatcher_yields = options.dispatcher_yields;
  shared->profiling = options.profiling;
  shared->notes = options.notes;
  pool->shared_ = shared;

  for (uint64_t w = 0; w < workers; ++w) {
    std::string name = fmt::format("{}-n{}-{}", kSpmdThreadBaseName, plan.group_of[w], w);
    SpmdWorkerStart start{w, plan.pin[w], shared};
    auto handle = options.start_thread(std::move(name), [start = std::move(start)]() mutable {
      spmd_worker_main(std::move(start));
    });
    if (!handle) {
      pool->stop_and_join("join persistent SPMD decode worker after a failed start");
      return err(fmt::format("spawn persistent SPMD decode worker: {}", handle.error()));
    }
    pool->worker_handles_.push_back(*handle);
  }

  uint64_t begin = monotonic_ns();
  for (uint64_t poll = 1; shared->started.load(std::memory_order_acquire) < workers; ++poll) {
    if (poll < 4096) {
      cpu_pause();
      continue;
    }
    yield_now();
    if (monotonic_ns() - begin < options.ready_timeout_ns) continue;
    uint64_t started = shared->started.load(std::memory_order_acquire);
    if (started >= workers) break;
    // A worker that never announced may never run again: the others leave
    // at once, and nobody waits for the missing one.
    shared->wake_for_shutdown();
    for (pthread_t handle : pool->worker_handles_) pthread_detach(handle);
    pool->worker_handles_.clear();
    return err(fmt::format(
        "persistent SPMD decode pool never became ready: {} of {} workers announced within {}. A "
        "worker most likely panicked before entering its loop; failing here rather than spinning "
        "on a condition that can no longer be satisfied.",
        started, workers, format_wait_duration(options.ready_timeout_ns)));
  }

  std::vector<WorkerObservation> observations;
  for (uint64_t w = 0; w < workers; ++w) {
    SpmdAnnouncementCell& cell = shared->announcements[w];
    WorkerAnnouncement seen;
    if (cell.filled.load(std::memory_order_acquire)) {
      seen = cell.value;
    } else {
      seen.requested_cpu = plan.pin[w];
      seen.affinity = affinity_query::QueryFailed{"worker never recorded its placement"};
    }
    observations.push_back({seen.requested_cpu.has_value(), seen.affinity});
    pool->announcements_.push_back(std::move(seen));
  }
  static const std::optional<CoreTopology> no_topology;
  pool->placement_ =
      observe_worker_placement(observations, options.topology ? *options.topology : no_topology);
  std::optional<std::string> verdict_text;
  if (pool->placement_.kind == WorkerPlacement::Kind::SharedCore ||
      pool->placement_.kind == WorkerPlacement::Kind::Unobservable)
    verdict_text = fmt::format("decode pool placement is {}: workers observed on {}",
                               support::debug_string(pool->placement_),
                               placement_pairs(pool->announcements_));
  options.notes->placement_verdict(verdict_text);

  if (options.mandatory_dispatcher_pin && !pins_proved(pool->announcements_)) {
    options.notes->pool_note(
        "the shared-host worker pin could not be proved; falling back to a dispatcher-only pool "
        "instead of leaving an unpinned resident worker");
    pool->stop_and_join("join worker while falling back from an unproved mandatory pin");
    std::vector<DecodeWorkerGroup> empty = groups;
    for (DecodeWorkerGroup& g : empty) g.workers = 0;
    SpmdSpawnOptions fallback = std::move(options);
    fallback.inline_participation = true;
    fallback.mandatory_dispatcher_pin = false;
    return spawn(empty, std::move(fallback));
  }

  pool->steal_ = options.steal;
  pool->mandatory_dispatcher_pin_ = options.mandatory_dispatcher_pin;
  pool->dispatcher_pin_switch_ = options.dispatcher_pin_switch;
  pool->worker_count_ = workers;
  if (options.inline_participation) pool->dispatcher_shard_ = workers;
  pool->shards_ = SpmdShardPlan(std::move(weights), workers + (options.inline_participation ? 1 : 0),
                                options.chunk_permutation, options.steal_tiles_per_worker);
  return pool;
}

void SpmdDecodePool::stop_and_join(std::string_view what) {
  if (!shared_) return;
  shared_->wake_for_shutdown();
  std::vector<pthread_t> handles = std::exchange(worker_handles_, {});
  for (pthread_t handle : handles)
    if (int rc = pthread_join(handle, nullptr); rc != 0)
      support::panic(fmt::format("{}: {}", what, os_error_text(rc)));
}

void SpmdDecodePool::shutdown() {
  if (!shared_) return;
  // Owning the pool keeps a dispatch from publishing to workers that leave.
  for (bool idle = false; !shared_->busy.compare_exchange_weak(idle, true, std::memory_order_acquire);
       idle = false)
    yield_now();
  stop_and_join("join persistent SPMD decode worker");
  shared_->busy.store(false, std::memory_order_release);
}

SpmdDecodePool::~SpmdDecodePool() {
  try {
    shutdown();
  } catch (...) {
    // A worker that cannot be joined is left to the process; nothing to undo.
  }
}

}  // namespace dovra::ep_cpu::task_runtime
