#include "dovra-ep-cpu/task_runtime/decode_path.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "dovra-ep-cpu/task_runtime/decode_budget.hpp"
#include "dovra-ep-cpu/task_runtime/numa_split.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::task_runtime {

namespace {

// Neither banner promises more than this build does: "auto" differs from the
// default only in leaving an explicit affinity setting on the flat path.
constexpr const char* kAdaptiveBanner =
    "DOVRA_CALIB: decode path = adaptive (TALVO_CPU_DECODE_PERSISTENT_POOL=auto); the two paths "
    "are not timed: the persistent SPMD pool is used unless TALVO_CPU_DECODE_AFFINITY is set, "
    "which keeps the flat path. Set =1 or unset for the deterministic pool, =0 for flat\n";
constexpr const char* kPersistentBanner =
    "DOVRA_CALIB: decode path = persistent SPMD pool (default). Set "
    "TALVO_CPU_DECODE_PERSISTENT_POOL=0 for the flat legacy path\n";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool switch_set(const std::optional<std::string>& raw) {
  return raw && !trim_switch_text(*raw).empty();
}

DecodePlacement placement_or_fault(const SchedulerInputs& in) {
  if (!in.placement()) support::panic(scheduler_config_error(in.placement().error()));
  return *in.placement();
}

// Workers of a single group over `cpus` (none: the count is unknown).
uint64_t single_group_workers(const CpuList* cpus, uint64_t d,
                              const std::optional<CoreTopology>& topology, uint64_t parallelism) {
  uint64_t c = 0, p = 0;
  if (cpus) {
    c = cpus->size();
    if (parallelism > 0 && parallelism < c) c = parallelism;
    if (topology) p = std::min<uint64_t>(core_representatives(*topology, *cpus).size(), c);
  }
  return decode_worker_count(d, c, p);
}

// The two-core, four-thread layout: the four allowed CPUs fill exactly two
// cores, two each, and the group's first two CPUs (the worker's and the
// dispatcher's) share one of them.
bool shared_host_layout_proved(const std::optional<CoreTopology>& topology, const CpuList& allowed,
                               const CpuList& group_cpus) {
  if (!topology || topology->cores.empty() || group_cpus.size() < 2) return false;
  std::vector<uint64_t> counts;
  for (const CpuList& core : topology->cores) {
    uint64_t in_core = 0;
    for (CpuId c : allowed) in_core += std::count(core.begin(), core.end(), c);
    if (in_core) counts.push_back(in_core);
  }
  if (counts != std::vector<uint64_t>{2, 2}) return false;
  const CpuList* core = core_of(*topology, group_cpus[0]);
  return core && std::count(core->begin(), core->end(), group_cpus[1]) != 0;
}

// Rules for a default single-thread budget on small compact hosts, where a
// spinning worker and the dispatcher could otherwise occupy both cores.
void apply_small_host_rules(DecodePoolPlan& plan, uint64_t d, const std::optional<CpuList>& allowed,
                            const SchedulerInputs& in, DecodeNotes& notes) {
  auto single_worker = [&] { return plan.groups.size() == 1 && plan.groups[0].workers == 1; };
  if (auto again = in.host->allowed_cpus(); again && again->size() == 2 && single_worker()) {
    plan.groups[0].workers = 0;
    plan.inline_participation = true;
  }
  if (!single_worker() || plan.groups[0].cpus.size() != 4 || !allowed || allowed->size() != 4) return;
  if (shared_host_layout_proved(in.host->core_topology(), *allowed, plan.groups[0].cpus)) {
    plan.mandatory_dispatcher_pin = true;
    plan.inline_participation = plan.groups[0].workers < d;
    return;
  }
  plan.groups[0].workers = 0;
  notes.pool_note(
      "the exact shared-host topology could not be proved; using the dispatcher-only pool instead "
      "of risking activity on both physical cores");
  plan.inline_participation = true;
  plan.mandatory_dispatcher_pin = false;
}

enum class PlanKind { Unpinned, Affinity, Default };

PlanKind plan_kind(const SchedulerInputs& in) {
  if (!switch_set(in.affinity)) return PlanKind::Default;
  auto mode = parse_affinity_selector(*in.affinity);
  if (!mode) support::panic(scheduler_config_error(mode.error()));
  switch (mode->kind) {
    case DecodeAffinityMode::Kind::Off: return PlanKind::Unpinned;
    case DecodeAffinityMode::Kind::Compact:
    case DecodeAffinityMode::Kind::Node: return PlanKind::Affinity;
    case DecodeAffinityMode::Kind::NumaSplit: return PlanKind::Default;
  }
  return PlanKind::Default;
}

// The affinity plan's single group, or nothing when the plan has no CPUs.
std::optional<DecodeWorkerGroup> affinity_group(uint64_t d, const SchedulerInputs& in,
                                                DecodeNotes& notes, uint64_t parallelism) {
  auto resolved = resolve_decode_affinity(d, in);
  if (!resolved) support::panic(scheduler_config_error(resolved.error()));
  if (resolved->note) notes.affinity_policy_note(*resolved->note);
  if (!resolved->cpus || resolved->cpus->empty()) return std::nullopt;
  const std::optional<CoreTopology>& topology = in.host->core_topology();
  CpuList cpus = order_cpus_for_placement(*resolved->cpus, topology, placement_or_fault(in));
  uint64_t workers = single_group_workers(&cpus, d, topology, parallelism);
  return DecodeWorkerGroup{std::move(cpus), 0, workers};
}

}  // namespace

DecodePathMode parse_decode_path_mode(std::optional<std::string_view> raw) {
  if (!raw) return DecodePathMode::Persistent;
  std::string_view v = trim_switch_text(*raw);
  if (v.size() == 4 && ascii_lower(v) == "auto") return DecodePathMode::Adaptive;
  if (v == "0") return DecodePathMode::Flat;
  return DecodePathMode::Persistent;
}

std::optional<bool> parse_decode_schedule(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  std::string v = ascii_lower(trim_switch_text(*raw));
  if (v == "work-stealing" || v == "steal") return true;
  if (v == "spmd" || v == "fixed") return false;
  return std::nullopt;
}

uint64_t decode_worker_count(uint64_t d, uint64_t c, uint64_t p) {
  if (c == 0) return d;
  if (d <= p) return std::max<uint64_t>(std::min(p - 1, d), 1);
  if (d < c) return d;
  return std::max<uint64_t>(c - 1, 1);
}

std::vector<DecodeWorkerGroup> default_worker_groups(const std::optional<CpuList>& allowed, uint64_t d,
                                                     const std::optional<CoreTopology>& topology,
                                                     const std::optional<NumaNodeMap>& multi_node,
                                                     uint64_t parallelism, uint64_t reserve) {
  if (multi_node) {
    if (auto groups = split_workers_across_nodes(usable_numa_nodes(*multi_node, allowed), d)) {
      if (reserve != 0)
        for (DecodeWorkerGroup& g : *groups) {
          uint64_t room = g.cpus.size() > reserve ? g.cpus.size() - reserve : 0;
          g.workers = std::max<uint64_t>(std::min(g.workers, room), 1);
        }
      return *groups;
    }
  }
  uint64_t workers = single_group_workers(allowed ? &*allowed : nullptr, d, topology, parallelism);
  return {DecodeWorkerGroup{allowed.value_or(CpuList{}), 0, workers}};
}

DecodePathSwitches DecodePathSwitches::from_process() {
  return {read_switch_text(kDecodePersistentPoolSwitch), read_switch_text(kDecodeScheduleSwitch)};
}

std::optional<DecodePoolPlan> plan_decode_pool(bool bounded, uint64_t d,
                                               const std::optional<CpuList>& allowed,
                                               const SchedulerInputs& in,
                                               const DecodePathSwitches& switches, DecodeNotes& notes) {
  DecodePathMode mode = parse_decode_path_mode(switches.persistent_pool);
  if (mode == DecodePathMode::Flat) return std::nullopt;
  if (mode == DecodePathMode::Adaptive && switch_set(in.affinity)) return std::nullopt;
  if (!bounded) {
    notes.pool_note(
        "TALVO_CPU_DECODE_THREADS=0 opts out of the bounded pool; the persistent SPMD pool needs a "
        "bounded worker count -- leaving the decode path unchanged");
    return std::nullopt;
  }
  if (d == 0) return std::nullopt;
  if (allowed && allowed->size() == 1) {
    notes.pool_note(
        "the process is confined to a single CPU (cpuset/taskset), which leaves no core for the "
        "inline dispatcher alongside a spinning worker -- leaving decode on the flat path instead "
        "of starving the persistent SPMD pool");
    return std::nullopt;
  }
  notes.banner(mode == DecodePathMode::Adaptive ? kAdaptiveBanner : kPersistentBanner);
  uint64_t parallelism = in.host->available_cpu_count().value_or(0);
  const std::optional<CoreTopology>& topology = in.host->core_topology();

  DecodePoolPlan plan;
  PlanKind kind = plan_kind(in);
  if (kind == PlanKind::Affinity) {
    if (auto group = affinity_group(d, in, notes, parallelism))
      plan.groups.push_back(std::move(*group));
    else
      kind = PlanKind::Default;
  }
  if (kind == PlanKind::Unpinned) {
    plan.groups.push_back(
        {CpuList{}, 0, single_group_workers(allowed ? &*allowed : nullptr, d, topology, parallelism)});
  } else if (kind == PlanKind::Default) {
    plan.groups = default_worker_groups(allowed, d, topology, in.host->multi_node_topology(),
                                        parallelism, 1);
    DecodePlacement placement = placement_or_fault(in);
    for (DecodeWorkerGroup& g : plan.groups) g.cpus = order_cpus_for_placement(g.cpus, topology, placement);
  }

  bool single = plan.groups.size() == 1;
  plan.inline_participation = single && plan.groups[0].workers < d;
  plan.steal = single && in.host->cpus_within_one_numa_node(allowed);
  if (std::optional<bool> steal = parse_decode_schedule(switches.schedule)) plan.steal = *steal;
  if (d == 1 && decode_threads_default_in_use(in) &&
      placement_or_fault(in) == DecodePlacement::Compact)
    apply_small_host_rules(plan, d, allowed, in, notes);
  return plan;
}

support::Result<std::unique_ptr<SpmdDecodePool>, std::string> build_decode_pool(
    bool bounded, uint64_t d, const std::optional<CpuList>& allowed, const SchedulerInputs& in,
    const DecodePathSwitches& switches, SpmdSpawnOptions options) {
  std::optional<DecodePoolPlan> plan = plan_decode_pool(bounded, d, allowed, in, switches, *options.notes);
  if (!plan) return std::unique_ptr<SpmdDecodePool>{};
  options.steal = plan->steal;
  options.inline_participation = plan->inline_participation;
  options.mandatory_dispatcher_pin = plan->mandatory_dispatcher_pin;
  return SpmdDecodePool::spawn(plan->groups, std::move(options));
}

namespace {

std::mutex g_decide;
std::atomic<bool> g_decided{false};
const SpmdDecodePool* g_pool = nullptr;       // written once, before g_decided
std::optional<std::string> g_failure;         // likewise

}  // namespace

const SpmdDecodePool* spmd_decode_pool() {
  if (g_decided.load(std::memory_order_acquire)) return g_pool;
  std::lock_guard<std::mutex> lock(g_decide);
  if (g_decided.load(std::memory_order_relaxed)) return g_pool;
  std::optional<CpuList> allowed;
  if (auto cpus = process_allowed_cpus()) allowed = std::move(cpus).value();
  // A configuration fault propagates from here and leaves nothing decided.
  DecodeThreadBudget budget = decode_thread_budget(allowed);
  auto built = build_decode_pool(budget.bounded, budget.threads, allowed, SchedulerInputs::from_process(),
                                 DecodePathSwitches::from_process(), SpmdSpawnOptions::from_process());
  if (built) {
    g_pool = std::move(built).value().release();  // lives for the process
  } else {
    // Its workers were stopped and joined: the flat path for good, no retry.
    g_failure = built.error();
    DecodeNotes::process().pool_unavailable(built.error());
  }
  g_decided.store(true, std::memory_order_release);
  return g_pool;
}

std::optional<std::string> spmd_decode_pool_failure() {
  if (!g_decided.load(std::memory_order_acquire)) return std::nullopt;
  return g_failure;
}

}  // namespace dovra::ep_cpu::task_runtime
