#include "dovra-ep-cpu/task_runtime/numa_split.hpp"

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <mutex>

#include "dovra-ep-cpu/task_runtime/decode_budget.hpp"

namespace dovra::ep_cpu::task_runtime {

std::function<std::string(uint64_t)> numa_decode_thread_name(uint64_t node) {
  return [node](uint64_t index) { return fmt::format("talvo-decode-n{}-{}", node, index); };
}

std::string decode_dispatch_thread_name(uint64_t index) {
  return fmt::format("talvo-decode-dispatch-{}", index);
}

std::optional<std::vector<DecodeWorkerGroup>> split_workers_across_nodes(const NumaNodeMap& usable,
                                                                         uint64_t workers) {
  uint64_t k = usable.size();
  if (k < 2 || workers == 0) return std::nullopt;
  uint64_t q = workers / k, r = workers % k;
  std::vector<DecodeWorkerGroup> groups;
  uint64_t i = 0;
  for (const auto& [node, cpus] : usable) {
    uint64_t share = std::min<uint64_t>(q + (i < r ? 1 : 0), cpus.size());
    ++i;
    if (share != 0) groups.push_back({cpus, node, share});
  }
  if (groups.size() < 2) return std::nullopt;
  return groups;
}

std::vector<uint64_t> weighted_unit_shares(std::span<const uint64_t> workers, uint64_t total,
                                           uint64_t n) {
  std::vector<uint64_t> shares;
  if (workers.empty()) return shares;
  uint64_t given = 0;
  for (size_t i = 0; i + 1 < workers.size(); ++i) {
    uint64_t product;
    if (__builtin_mul_overflow(n, workers[i], &product)) product = std::numeric_limits<uint64_t>::max();
    uint64_t share = total == 0 ? 0 : product / total;
    shares.push_back(share);
    given += share;
  }
  shares.push_back(n - given);
  return shares;
}

std::vector<uint64_t> NumaSplitPools::worker_counts() const {
  std::vector<uint64_t> counts;
  for (const NumaNodePool& n : nodes) counts.push_back(n.workers);
  return counts;
}

namespace {

// Node pool threads pin to the node's CPU i (mod the list); a refused pin
// leaves the thread unpinned with one note.
std::function<void(uint64_t)> pin_into_node(const DecodeWorkerGroup& group, DecodeNotes& notes) {
  return [cpus = group.cpus, node = group.node, notes = &notes](uint64_t i) {
    CpuId cpu = cpus[i % cpus.size()];
    if (auto pinned = pin_thread_to_cpu(cpu); !pinned)
      notes->numa_split_unavailable(
          fmt::format("node {} worker could not pin to cpu {}: {}", node, cpu, pinned.error()));
  };
}

}  // namespace

std::unique_ptr<NumaSplitPools> build_numa_split_pools(bool bounded, uint64_t d,
                                                       const SchedulerInputs& in, DecodeNotes& notes) {
  auto mode = resolve_affinity_selector(in.affinity, std::nullopt);
  if (!mode || mode->kind != DecodeAffinityMode::Kind::NumaSplit) return nullptr;
  if (!bounded) {
    notes.numa_split_unavailable(
        "TALVO_CPU_DECODE_THREADS=0 opts out of the bounded pool; numa-split needs a bounded worker "
        "count -- using the global pool");
    return nullptr;
  }
  std::optional<NumaNodeMap> multi = in.host->multi_node_topology();
  if (!multi) {
    notes.numa_split_unavailable(
        "host exposes no multi-node topology (single node or a platform without discoverable NUMA "
        "topology); numa-split falls back to flat single-node decode");
    return nullptr;
  }
  std::optional<CpuList> allowed;
  if (auto cpus = in.host->allowed_cpus()) allowed = std::move(cpus).value();
  auto groups = split_workers_across_nodes(usable_numa_nodes(*multi, allowed), d);
  if (!groups) {
    notes.numa_split_unavailable(
        "fewer than two NUMA nodes received workers (single-node host, or the process cpuset spans "
        "fewer than two nodes); numa-split falls back to flat single-node decode");
    return nullptr;
  }
  auto pools = std::make_unique<NumaSplitPools>();
  for (const DecodeWorkerGroup& group : *groups) {
    WorkPoolOptions options;
    options.threads = group.workers;
    options.thread_name = numa_decode_thread_name(group.node);
    options.start = pin_into_node(group, notes);
    auto pool = WorkStealingPool::build(std::move(options));
    if (!pool) {
      notes.numa_split_unavailable(
          fmt::format("failed to build numa-split node {} pool: {}", group.node, pool.error()));
      return nullptr;
    }
    pools->nodes.push_back({group.node, group.workers, std::move(pool).value()});
    pools->total_workers += group.workers;
  }
  WorkPoolOptions dispatch;
  dispatch.threads = pools->nodes.size();
  dispatch.thread_name = &decode_dispatch_thread_name;
  auto dispatcher = WorkStealingPool::build(std::move(dispatch));
  if (!dispatcher) {
    notes.numa_split_unavailable(
        fmt::format("failed to build numa-split dispatcher pool: {}", dispatcher.error()));
    return nullptr;
  }
  pools->dispatcher = std::move(dispatcher).value();
  return pools;
}

const NumaSplitPools* numa_split_pools() {
  // Built once; an unavailable answer is final for the process too.
  static const NumaSplitPools* pools = [] {
    DecodeThreadBudget budget = decode_budget_from_process();
    return build_numa_split_pools(budget.bounded, budget.threads, SchedulerInputs::from_process(),
                                  DecodeNotes::process())
        .release();
  }();
  return pools;
}

}  // namespace dovra::ep_cpu::task_runtime
