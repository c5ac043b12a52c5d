// The pure half of topology discovery: CPU-list text and the questions asked
// of a topology or node map once it has been read.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "dovra-ep-cpu/task_runtime/topology.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep_cpu::task_runtime {

namespace affinity_query {
void debug_write(std::string& out, const AffinityQuery& q) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, NotQueried>) {
          out += "NotQueried";
        } else if constexpr (std::is_same_v<V, Cpus>) {
          support::DebugTuple(out, "Cpus").field(v.cpus).finish();
        } else if constexpr (std::is_same_v<V, QueryFailed>) {
          support::DebugTuple(out, "QueryFailed").field(v.error).finish();
        } else {
          out += "Unsupported";
        }
      },
      q);
}
}  // namespace affinity_query

CpuList parse_cpu_list(std::string_view text, std::optional<uint64_t> max_range_span) {
  CpuList out;
  text = trim_switch_text(text);
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view piece = trim_switch_text(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (piece.empty()) continue;
    size_t dash = piece.find('-');
    if (dash == std::string_view::npos) {
      if (auto id = parse_decimal_u64(piece)) out.push_back(*id);
      continue;
    }
    auto first = parse_decimal_u64(trim_switch_text(piece.substr(0, dash)));
    auto last = parse_decimal_u64(trim_switch_text(piece.substr(dash + 1)));
    if (!first || !last || *first > *last) continue;
    if (max_range_span && *last - *first > *max_range_span) continue;
    for (uint64_t id = *first;; ++id) {
      out.push_back(id);
      if (id == *last) break;  // `last` may be the largest id
    }
  }
  return out;
}

NumaNodeMap usable_numa_nodes(const NumaNodeMap& nodes, const std::optional<CpuList>& allowed) {
  if (!allowed) return nodes;
  std::set<CpuId> allowed_set(allowed->begin(), allowed->end());
  NumaNodeMap out;
  for (const auto& [node, cpus] : nodes) {
    CpuList kept;
    for (CpuId cpu : cpus)
      if (allowed_set.count(cpu)) kept.push_back(cpu);
    if (!kept.empty()) out.emplace(node, std::move(kept));
  }
  return out;
}

std::string describe_numa_nodes(const std::optional<NumaNodeMap>& nodes) {
  if (!nodes || nodes->empty())
    return "NUMA topology is unavailable on this host (single NUMA node or a platform without "
           "discoverable NUMA topology), so no node selector can be honored";
  std::vector<uint64_t> ids;
  for (const auto& entry : *nodes) ids.push_back(entry.first);
  return fmt::format("available NUMA nodes are [{}]", fmt::join(ids, ", "));
}

CpuList core_representatives(const CoreTopology& topology, const CpuList& cpus) {
  std::set<CpuId> given(cpus.begin(), cpus.end());
  std::set<CpuId> covered;
  CpuList out;
  for (const CpuList& core : topology.cores) {
    auto rep = std::find_if(core.begin(), core.end(), [&](CpuId c) { return given.count(c); });
    if (rep == core.end()) continue;
    out.push_back(*rep);
    covered.insert(core.begin(), core.end());
  }
  for (CpuId cpu : cpus)
    if (!covered.count(cpu)) out.push_back(cpu);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

uint64_t count_physical_cores(const CoreTopology& topology, const CpuList& cpus) {
  std::set<CpuId> given(cpus.begin(), cpus.end());
  std::set<CpuId> in_cores;
  uint64_t count = 0;
  for (const CpuList& core : topology.cores) {
    in_cores.insert(core.begin(), core.end());
    if (std::any_of(core.begin(), core.end(), [&](CpuId c) { return given.count(c) != 0; }))
      ++count;
  }
  // Each listed CPU outside every core counts as a core of its own.
  for (CpuId cpu : cpus)
    if (!in_cores.count(cpu)) ++count;
  return count;
}

const CpuList* core_of(const CoreTopology& topology, CpuId cpu) {
  for (const CpuList& core : topology.cores)
    if (std::binary_search(core.begin(), core.end(), cpu)) return &core;
  return nullptr;
}

}  // namespace dovra::ep_cpu::task_runtime
