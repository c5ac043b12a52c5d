// Choosing and ordering the CPUs of decode pools and of the decode budget.
#include "dovra-ep-cpu/task_runtime/placement.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"

namespace dovra::ep_cpu::task_runtime {

using support::err;

namespace {

// The node a compact pool should live on: the first (lowest id) that fits all
// n workers, else the largest, the highest id winning among equals.
const CpuList* compact_node(const NumaNodeMap& nodes, uint64_t n) {
  for (const auto& [node, cpus] : nodes)
    if (cpus.size() >= n) return &cpus;
  const CpuList* best = nullptr;
  for (const auto& [node, cpus] : nodes)
    if (!best || cpus.size() >= best->size()) best = &cpus;
  return best;
}

// The machine's view that budget and plan decisions share.
struct Snapshot {
  std::optional<CpuList> allowed;
  std::optional<NumaNodeMap> multi;
  std::optional<NumaNodeMap> usable;  // only with a multi-node map
};

Snapshot take_snapshot(const Host& host) {
  Snapshot s;
  if (auto allowed = host.allowed_cpus()) s.allowed = std::move(allowed).value();
  s.multi = host.multi_node_topology();
  if (s.multi) s.usable = usable_numa_nodes(*s.multi, s.allowed);
  return s;
}

uint64_t threads_per_core(const std::optional<CoreTopology>& topology) {
  if (!topology || topology->cores.empty()) return 1;
  uint64_t cpus = 0;
  for (const CpuList& core : topology->cores) cpus += core.size();
  uint64_t cores = topology->cores.size();
  return std::max<uint64_t>(1, cpus / cores + (cpus % cores != 0));
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<uint64_t>::max();
  return product;
}

// A compact node choice for `want` CPUs; empty on any error or no choice.
CpuList compact_choice(const std::optional<NumaNodeMap>& usable, uint64_t want) {
  auto chosen = select_affinity_cpus(usable, DecodeAffinityMode::compact(), want);
  if (!chosen || !*chosen) return {};
  return std::move(**chosen);
}

// Candidates from the node map: compact takes one node's CPUs; spread asks
// for room for all the siblings of n cores, so that a spread set of n CPUs
// still lands on n distinct cores when one node can hold them.
CpuList budget_candidates(const Snapshot& s, const std::optional<CoreTopology>& topology,
                          DecodePlacement placement, uint64_t n) {
  if (!s.multi) return {};
  if (placement == DecodePlacement::Compact) return compact_choice(s.usable, n);
  uint64_t want = saturating_mul(n, threads_per_core(topology));
  if (want > n) {
    CpuList wide = compact_choice(s.usable, want);
    if (wide.size() >= want) return wide;
  }
  return compact_choice(s.usable, n);
}

}  // namespace

support::Result<std::optional<CpuList>, std::string> select_affinity_cpus(
    const std::optional<NumaNodeMap>& usable, const DecodeAffinityMode& mode, uint64_t n) {
  using Kind = DecodeAffinityMode::Kind;
  switch (mode.kind) {
    case Kind::Off:
    case Kind::NumaSplit:
      return std::optional<CpuList>{};
    case Kind::Compact: {
      if (!usable || usable->empty()) return std::optional<CpuList>{};
      return std::optional<CpuList>{*compact_node(*usable, n)};
    }
    case Kind::Node: {
      if (usable) {
        auto it = usable->find(mode.node);
        if (it != usable->end()) return std::optional<CpuList>{it->second};
      }
      return err(fmt::format("{}=`node:{}` names an unknown NUMA node; accepted modes are {}; {}",
                             kDecodeAffinitySwitch, mode.node, kAffinityModesText,
                             describe_numa_nodes(usable)));
    }
  }
  support::panic("unknown decode affinity mode");
}

CpuList order_cpus_for_placement(const CpuList& cpus, const std::optional<CoreTopology>& topology,
                                 DecodePlacement placement) {
  if (!topology) return cpus;
  CpuList reps = core_representatives(*topology, cpus);
  CpuList out;
  if (placement == DecodePlacement::Compact) {
    std::set<CpuId> listed(cpus.begin(), cpus.end());
    std::set<CpuId> appended;
    for (CpuId rep : reps) {
      const CpuList* core = core_of(*topology, rep);
      if (!core) continue;
      for (CpuId c : *core)
        if (listed.count(c) && appended.insert(c).second) out.push_back(c);
    }
    for (CpuId c : cpus)
      if (appended.insert(c).second) out.push_back(c);
    return out;
  }
  std::set<CpuId> rep_set(reps.begin(), reps.end());
  out = reps;
  for (CpuId c : cpus)
    if (!rep_set.count(c)) out.push_back(c);
  return out;
}

support::Result<AffinityResolution, std::string> resolve_decode_affinity(uint64_t n) {
  return resolve_decode_affinity(n, SchedulerInputs::from_process());
}

support::Result<AffinityResolution, std::string> resolve_decode_affinity(uint64_t n,
                                                                         const SchedulerInputs& in) {
  Snapshot s = take_snapshot(*in.host);
  uint64_t usable_nodes = s.usable ? s.usable->size() : 0;
  AffinityResolution plan;
  DecodeAffinityMode mode = DecodeAffinityMode::off();
  if (!in.affinity || trim_switch_text(*in.affinity).empty()) {
    if (usable_nodes >= 2) {
      plan.note = fmt::format(
          "{0} unset and host has {1} usable NUMA nodes; auto-enabling `compact` (pin the decode "
          "pool to one node for bandwidth/barrier locality). Set {0}=off to opt out, or any "
          "explicit mode ({2}) to override",
          kDecodeAffinitySwitch, usable_nodes, kAffinityModesText);
      mode = DecodeAffinityMode::compact();
    } else {
      if (s.multi)
        plan.note = fmt::format(
            "{} unset; host is multi-node but the process cpuset spans fewer than two NUMA nodes, "
            "so auto-enable declines and the decode pool is left unpinned (safe under "
            "container/taskset restriction)",
            kDecodeAffinitySwitch);
      return plan;
    }
  } else {
    bool has_usable = s.usable && !s.usable->empty();
    auto resolved = resolve_affinity_selector(*in.affinity, has_usable ? s.usable : std::nullopt);
    if (!resolved) return err(std::move(resolved).error());
    mode = *resolved;
  }
  if (!s.usable || s.usable->empty()) return plan;
  auto chosen = select_affinity_cpus(s.usable, mode, n);
  if (!chosen) return err(std::move(chosen).error());
  if (!*chosen) return plan;
  if (!in.placement()) return err(scheduler_config_error(in.placement().error()));
  CpuList ordered = order_cpus_for_placement(**chosen, in.host->core_topology(), *in.placement());
  if (!ordered.empty()) plan.cpus = std::move(ordered);
  return plan;
}

support::Result<std::optional<CpuList>, std::string> budget_cpu_set(uint64_t n) {
  return budget_cpu_set(n, SchedulerInputs::from_process());
}

support::Result<std::optional<CpuList>, std::string> budget_cpu_set(uint64_t n,
                                                                    const SchedulerInputs& in) {
  if (n == 0) return std::optional<CpuList>{};
  Snapshot s = take_snapshot(*in.host);
  const std::optional<CoreTopology>& topology = in.host->core_topology();
  if (!in.placement()) return err(scheduler_config_error(in.placement().error()));
  DecodePlacement placement = *in.placement();

  CpuList candidates = budget_candidates(s, topology, placement, n);
  if (s.allowed) {
    std::set<CpuId> allowed(s.allowed->begin(), s.allowed->end());
    std::erase_if(candidates, [&](CpuId c) { return !allowed.count(c); });
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (s.allowed && candidates.size() < n) {
    std::set<CpuId> taken(candidates.begin(), candidates.end());
    for (CpuId c : *s.allowed)
      if (!taken.count(c)) candidates.push_back(c);
  }
  CpuList chosen = order_cpus_for_placement(candidates, topology, placement);
  if (chosen.size() > n) chosen.resize(n);
  std::sort(chosen.begin(), chosen.end());
  if (chosen.empty()) return std::optional<CpuList>{};
  return std::optional<CpuList>{std::move(chosen)};
}

}  // namespace dovra::ep_cpu::task_runtime
