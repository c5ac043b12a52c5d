// Core topology discovery: which logical CPUs the process may run on, how they
// group into physical cores (SMT siblings) and into NUMA nodes.
//
// This is the one place that asks the operating system. Every question is
// answered by a `Host`: the running machine (`Host::process()`), or a made-up
// machine in tests, described by a directory that stands in for "/" (holding
// sys/devices/system/{cpu,node}), a fixed allowed-CPU answer and a CPU count.
// Nothing here fails loudly: unreadable files make a fact absent; only the
// allowed-CPU query reports an error text, which callers print or embed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dovra-support/result.hpp"

namespace dovra::ep_cpu::task_runtime {

// A logical CPU number as the kernel numbers it.
using CpuId = uint64_t;
using CpuList = std::vector<CpuId>;

// Physical cores: each a non-empty, ascending, duplicate-free CPU list; no CPU
// in two cores; cores sorted by their first CPU. An undetected topology is an
// absent value, never an empty one.
struct CoreTopology {
  std::vector<CpuList> cores;
  bool operator==(const CoreTopology&) const = default;
};

// NUMA node id -> the node's CPUs in the kernel's order; never an empty list.
using NumaNodeMap = std::map<uint64_t, CpuList>;

// What is known of one thread's CPU affinity. Debug forms: `NotQueried`,
// `Cpus([0, 4])`, `QueryFailed("...")`, `Unsupported`.
namespace affinity_query {
struct NotQueried {
  bool operator==(const NotQueried&) const = default;
};
struct Cpus {
  CpuList cpus;
  bool operator==(const Cpus&) const = default;
};
struct QueryFailed {
  std::string error;
  bool operator==(const QueryFailed&) const = default;
};
struct Unsupported {
  bool operator==(const Unsupported&) const = default;
};
}  // namespace affinity_query

using AffinityQuery = std::variant<affinity_query::NotQueried, affinity_query::Cpus,
                                   affinity_query::QueryFailed, affinity_query::Unsupported>;

namespace affinity_query {
// Found by argument-dependent lookup, so `support::debug_string(q)` works.
void debug_write(std::string& out, const AffinityQuery& q);
}  // namespace affinity_query

// The calling thread's affinity as an `AffinityQuery` (`Cpus` or `QueryFailed`).
AffinityQuery query_thread_affinity();

// ---- the machine -------------------------------------------------------------

class Host {
 public:
  // The running machine: "/sys", sched_getaffinity on the calling thread and
  // the platform's count of CPUs available to the process.
  static const Host& process();

  // A made-up machine for tests: `root` stands in for "/", `allowed` is what
  // every allowed-CPU query answers, `available_cpus` the CPU count.
  Host(std::filesystem::path root, support::Result<CpuList, std::string> allowed,
       uint64_t available_cpus);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::filesystem::path cpu_dir() const;   // <root>/sys/devices/system/cpu
  std::filesystem::path node_dir() const;  // <root>/sys/devices/system/node

  // The CPUs the calling thread may run on, ascending; or the error text.
  support::Result<CpuList, std::string> allowed_cpus() const;
  // CPUs available to the process; empty when the platform cannot say.
  std::optional<uint64_t> available_cpu_count() const;
  // The available CPU count, or 1 when the platform cannot say.
  uint64_t available_parallelism() const { return available_cpu_count().value_or(1); }

  // Reads the core grouping now.
  std::optional<CoreTopology> read_core_topology() const;
  // The core grouping read on first use and kept for this host's lifetime.
  const std::optional<CoreTopology>& core_topology() const;
  // The NUMA node map, read now (absent when /sys has no node directory).
  std::optional<NumaNodeMap> read_numa_nodes() const;
  // The node map only when it has at least two nodes.
  std::optional<NumaNodeMap> multi_node_topology() const;
  // Whether the CPUs (or, without a list, all nodes' CPUs) touch exactly one node.
  bool cpus_within_one_numa_node(const std::optional<CpuList>& cpus) const;
  // Physical cores of the allowed CPUs (all cores when the query fails);
  // absent when the topology is undetected or the count is 0.
  std::optional<uint64_t> usable_physical_core_count() const;

 private:
  Host() = default;
  std::filesystem::path root_ = "/";
  std::optional<support::Result<CpuList, std::string>> allowed_;  // empty: ask the OS
  std::optional<uint64_t> available_;                              // empty: ask the OS
  mutable std::once_flag topology_once_;
  mutable std::optional<CoreTopology> topology_;
};

// ---- the process's machine (forward to Host::process()) --------------------

// Errors: "sched_getaffinity failed: {}", "sched_getaffinity kept rejecting the
// mask size", "sched_getaffinity returned an empty mask".
support::Result<CpuList, std::string> process_allowed_cpus();
// CPUs available to the process (the allowed-set size); empty when unknown.
std::optional<uint64_t> available_cpu_count();
// The available CPU count, or 1 when unknown.
uint64_t available_parallelism();
const std::optional<CoreTopology>& core_topology();
std::optional<CoreTopology> read_core_topology();
std::optional<NumaNodeMap> read_numa_nodes();
std::optional<NumaNodeMap> multi_node_topology();
bool cpus_within_one_numa_node(const std::optional<CpuList>& cpus);
std::optional<uint64_t> usable_physical_core_count();

// ---- pure queries ---------------------------------------------------------------

// Kernel CPU-list text ("0-3,8-11"). Bad pieces are skipped; with
// `max_range_span`, a range whose end - start exceeds it is skipped too.
CpuList parse_cpu_list(std::string_view text, std::optional<uint64_t> max_range_span);

// The map restricted to the allowed CPUs (node order kept, empty nodes dropped).
NumaNodeMap usable_numa_nodes(const NumaNodeMap& nodes, const std::optional<CpuList>& allowed);

// "available NUMA nodes are [0, 1]", or the text saying no selector can be honored.
std::string describe_numa_nodes(const std::optional<NumaNodeMap>& nodes);

// One CPU per touched core (its first listed CPU in `cpus`), plus every CPU no
// core covers; ascending, without duplicates.
CpuList core_representatives(const CoreTopology& topology, const CpuList& cpus);

// Cores touching `cpus`, plus CPUs that belong to no core.
uint64_t count_physical_cores(const CoreTopology& topology, const CpuList& cpus);

// The core holding `cpu`, or null.
const CpuList* core_of(const CoreTopology& topology, CpuId cpu);

}  // namespace dovra::ep_cpu::task_runtime
