// NUMA-split decode: with TALVO_CPU_DECODE_AFFINITY=numa-split on a host of
// several NUMA nodes, one work-stealing pool per node (every worker pinned
// inside its node, threads "talvo-decode-n{node}-{i}") plus a dispatcher pool
// of one thread per node pool ("talvo-decode-dispatch-{i}") that drives the
// nodes at once. Kernels split their units across the nodes in proportion to
// the nodes' workers, and weight buffers are copied node by node so each
// node's share is first written, and so placed, by a thread of that node.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dovra-ep-cpu/task_runtime/decode_notes.hpp"
#include "dovra-ep-cpu/task_runtime/first_touch_buffer.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-ep-cpu/task_runtime/placement.hpp"
#include "dovra-ep-cpu/task_runtime/spmd_pool.hpp"
#include "dovra-ep-cpu/task_runtime/work_stealing_pool.hpp"

namespace dovra::ep_cpu::task_runtime {

// Names of the numa-split threads: "talvo-decode-n{node}-{index}" for node
// pools, "talvo-decode-dispatch-{index}" for the dispatcher pool.
std::function<std::string(uint64_t)> numa_decode_thread_name(uint64_t node);
std::string decode_dispatch_thread_name(uint64_t index);

// Splits `workers` over the usable nodes in ascending id: q = w / k each and
// one more for the first w mod k nodes, capped at a node's CPU count (lost
// workers are not moved). Nodes with no share get no group; fewer than two
// groups is no split.
std::optional<std::vector<DecodeWorkerGroup>> split_workers_across_nodes(const NumaNodeMap& usable,
                                                                         uint64_t workers);

// Units per node pool in proportion to its workers; the last takes the rest.
std::vector<uint64_t> weighted_unit_shares(std::span<const uint64_t> workers, uint64_t total,
                                           uint64_t n);

struct NumaNodePool {
  uint64_t node = 0;
  uint64_t workers = 0;
  std::shared_ptr<WorkStealingPool> pool;
};

struct NumaSplitPools {
  std::vector<NumaNodePool> nodes;  // ascending node id
  std::shared_ptr<WorkStealingPool> dispatcher;
  uint64_t total_workers = 0;

  std::vector<uint64_t> worker_counts() const;

  // Runs work(i) on node pool i for every node, the nodes at the same time
  // (one dispatcher thread each); returns when all are done. A thread that
  // already belongs to the dispatcher pool or to the node's pool runs its
  // part directly.
  template <class Work>
  void for_each_node(Work&& work) const {
    auto on_node = [&](uint64_t i) { nodes[i].pool->run([&] { work(i); }); };
    dispatcher->parallel_for(nodes.size(), on_node);
  }

  // Runs body(range) over [0, n): each node's weighted share, split again
  // evenly over that node's threads.
  template <class Body>
  void dispatch(uint64_t n, Body&& body) const {
    std::vector<uint64_t> shares = weighted_unit_shares(worker_counts(), total_workers, n);
    std::vector<uint64_t> offsets(shares.size(), 0);
    for (size_t i = 1; i < shares.size(); ++i) offsets[i] = offsets[i - 1] + shares[i - 1];
    for_each_node([&](uint64_t i) {
      uint64_t threads = std::max<uint64_t>(nodes[i].pool->thread_count(), 1);
      nodes[i].pool->parallel_for(threads, [&](uint64_t t) {
        auto [first, end] = balanced_task_range(t, threads, shares[i]);
        if (end > first) body(ShardRange{offsets[i] + first, end - first});
      });
    });
  }
};

// Builds the pools for a bounded decode thread count d, or nothing (with one
// "talvo: numa-split decode unavailable; ..." line when numa-split was asked
// for but cannot be had).
std::unique_ptr<NumaSplitPools> build_numa_split_pools(bool bounded, uint64_t d,
                                                       const SchedulerInputs& in, DecodeNotes& notes);

// The process's pools, built on first use from the decode budget; null when
// numa-split decode is unavailable (for the rest of the process).
const NumaSplitPools* numa_split_pools();

// A copy of `source` whose chunk of units for node i is first written by a
// thread of node i. `units` divides the length (0: a plain copy).
template <class T>
FirstTouchBuffer<T> numa_first_touch_copy(const NumaSplitPools& pools, std::span<const T> source,
                                          uint64_t units) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 4, "first-touch copies are of 1- or 4-byte elements");
  FirstTouchBuffer<T> out(source.size());
  if (source.empty()) return out;
  if (units == 0) {
    std::memcpy(out.data(), source.data(), source.size() * sizeof(T));
    return out;
  }
  DOVRA_ASSERT(source.size() % units == 0, "first-touch copy units must divide the buffer");
  uint64_t per_unit = source.size() / units;
  std::vector<uint64_t> shares = weighted_unit_shares(pools.worker_counts(), pools.total_workers, units);
  std::vector<uint64_t> first(shares.size(), 0);
  for (size_t i = 1; i < shares.size(); ++i) first[i] = first[i - 1] + shares[i - 1] * per_unit;
  T* dst = out.data();
  pools.for_each_node([&](uint64_t i) {
    if (shares[i] != 0)
      std::memcpy(dst + first[i], source.data() + first[i], shares[i] * per_unit * sizeof(T));
  });
  return out;
}

}  // namespace dovra::ep_cpu::task_runtime
