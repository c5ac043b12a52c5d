// The half of topology discovery that asks the machine: sched_getaffinity and
// the sysfs files under sys/devices/system/{cpu,node}.
#include "dovra-ep-cpu/task_runtime/topology.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "dovra-ep-cpu/task_runtime/os_error.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"
#include "dovra-support/utf8.hpp"

namespace dovra::ep_cpu::task_runtime {

namespace fs = std::filesystem;
using support::err;

namespace {

// A sibling list spans at most 65,536 ids; anything longer is a corrupt file.
constexpr uint64_t kSiblingRangeSpan = 65535;
// Node lists have no such rule, but a range must still fit in memory; the
// largest affinity mask we accept covers 2^20 CPUs, so longer ranges are noise.
constexpr uint64_t kNodeRangeSpan = uint64_t{1} << 22;

// The file's text; empty when it cannot be read or is not UTF-8.
std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buf.str();
  if (!support::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The number after `prefix` in a directory entry name ("cpu12" -> 12).
std::optional<uint64_t> numbered_entry(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  return parse_decimal_u64(name.substr(prefix.size()));
}

CpuList sibling_list(const fs::path& cpu_dir, uint64_t cpu) {
  fs::path dir = cpu_dir / ("cpu" + std::to_string(cpu)) / "topology";
  std::optional<std::string> text = read_text_file(dir / "core_cpus_list");
  if (!text) text = read_text_file(dir / "thread_siblings_list");
  CpuList list = text ? parse_cpu_list(*text, kSiblingRangeSpan) : CpuList{};
  if (list.empty()) list.push_back(cpu);
  return list;
}

std::optional<CoreTopology> read_topology_below(const fs::path& cpu_dir) {
  std::error_code ec;
  fs::directory_iterator it(cpu_dir, ec);
  if (ec) return std::nullopt;
  CpuList cpus;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!support::is_valid_utf8(name)) continue;
    if (auto n = numbered_entry(name, "cpu")) cpus.push_back(*n);
  }
  std::sort(cpus.begin(), cpus.end());

  CoreTopology topology;
  std::set<CpuId> assigned;
  for (CpuId cpu : cpus) {
    CpuList core;
    for (CpuId sibling : sibling_list(cpu_dir, cpu))
      if (!assigned.count(sibling)) core.push_back(sibling);
    std::sort(core.begin(), core.end());
    core.erase(std::unique(core.begin(), core.end()), core.end());
    if (core.empty()) continue;
    assigned.insert(core.begin(), core.end());
    topology.cores.push_back(std::move(core));
  }
  if (topology.cores.empty()) return std::nullopt;
  std::sort(topology.cores.begin(), topology.cores.end(),
            [](const CpuList& a, const CpuList& b) { return a.front() < b.front(); });
  return topology;
}

std::optional<NumaNodeMap> read_nodes_below(const fs::path& node_dir) {
  std::error_code ec;
  fs::directory_iterator it(node_dir, ec);
  if (ec) return std::nullopt;
  NumaNodeMap nodes;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // A name that is not text means the tree is not what we think it is.
    if (!support::is_valid_utf8(name)) return std::nullopt;
    std::optional<uint64_t> node = numbered_entry(name, "node");
    if (!node) continue;
    std::optional<std::string> text = read_text_file(it->path() / "cpulist");
    if (!text) continue;
    CpuList cpus = parse_cpu_list(*text, kNodeRangeSpan);
    if (!cpus.empty()) nodes.emplace(*node, std::move(cpus));
  }
  return nodes;
}

support::Result<CpuList, std::string> query_calling_thread_affinity() {
  std::vector<uint64_t> mask(16);
  while (true) {
    std::fill(mask.begin(), mask.end(), 0);
    if (sched_getaffinity(0, mask.size() * sizeof(uint64_t),
                          reinterpret_cast<cpu_set_t*>(mask.data())) == 0)
      break;
    int code = errno;
    if (code != EINVAL) return err("sched_getaffinity failed: " + os_error_text(code));
    if (mask.size() > 8192) return err(std::string("sched_getaffinity kept rejecting the mask size"));
    mask.resize(mask.size() * 2);
  }
  CpuList cpus;
  for (size_t w = 0; w < mask.size(); ++w)
    for (unsigned b = 0; b < 64; ++b)
      if (mask[w] >> b & 1) cpus.push_back(64 * w + b);
  if (cpus.empty()) return err(std::string("sched_getaffinity returned an empty mask"));
  return cpus;
}

}  // namespace

AffinityQuery query_thread_affinity() {
  auto cpus = process_allowed_cpus();
  if (!cpus) return affinity_query::QueryFailed{std::move(cpus).error()};
  return affinity_query::Cpus{std::move(cpus).value()};
}

// ---- Host ------------------------------------------------------------------------

const Host& Host::process() {
  static const Host host;
  return host;
}

Host::Host(fs::path root, support::Result<CpuList, std::string> allowed, uint64_t available_cpus)
    : root_(std::move(root)), allowed_(std::move(allowed)), available_(available_cpus) {}

fs::path Host::cpu_dir() const { return root_ / "sys/devices/system/cpu"; }
fs::path Host::node_dir() const { return root_ / "sys/devices/system/node"; }

support::Result<CpuList, std::string> Host::allowed_cpus() const {
  if (allowed_) return *allowed_;
  return query_calling_thread_affinity();
}

std::optional<uint64_t> Host::available_cpu_count() const {
  if (available_) return available_;
  if (auto cpus = allowed_cpus()) return cpus->size();
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<uint64_t>(online);
  return std::nullopt;
}

std::optional<CoreTopology> Host::read_core_topology() const { return read_topology_below(cpu_dir()); }

const std::optional<CoreTopology>& Host::core_topology() const {
  std::call_once(topology_once_, [this] { topology_ = read_core_topology(); });
  return topology_;
}

std::optional<NumaNodeMap> Host::read_numa_nodes() const { return read_nodes_below(node_dir()); }

std::optional<NumaNodeMap> Host::multi_node_topology() const {
  std::optional<NumaNodeMap> nodes = read_numa_nodes();
  if (!nodes || nodes->size() < 2) return std::nullopt;
  return nodes;
}

bool Host::cpus_within_one_numa_node(const std::optional<CpuList>& cpus) const {
  std::optional<NumaNodeMap> nodes = read_numa_nodes();
  if (!nodes || nodes->empty()) return false;
  std::set<CpuId> given;
  if (cpus) given.insert(cpus->begin(), cpus->end());
  uint64_t touched = 0;
  for (const auto& [node, list] : *nodes) {
    bool touches = !cpus ? !list.empty()
                         : std::any_of(list.begin(), list.end(),
                                       [&](CpuId c) { return given.count(c) != 0; });
    touched += touches;
  }
  return touched == 1;
}

std::optional<uint64_t> Host::usable_physical_core_count() const {
  const std::optional<CoreTopology>& topology = core_topology();
  if (!topology) return std::nullopt;
  auto allowed = allowed_cpus();
  uint64_t count = allowed ? count_physical_cores(*topology, *allowed) : topology->cores.size();
  if (count == 0) return std::nullopt;
  return count;
}

// ---- the process's machine ---------------------------------------------------------

support::Result<CpuList, std::string> process_allowed_cpus() {
  return Host::process().allowed_cpus();
}
std::optional<uint64_t> available_cpu_count() { return Host::process().available_cpu_count(); }
uint64_t available_parallelism() { return Host::process().available_parallelism(); }
const std::optional<CoreTopology>& core_topology() { return Host::process().core_topology(); }
std::optional<CoreTopology> read_core_topology() { return Host::process().read_core_topology(); }
std::optional<NumaNodeMap> read_numa_nodes() { return Host::process().read_numa_nodes(); }
std::optional<NumaNodeMap> multi_node_topology() { return Host::process().multi_node_topology(); }
bool cpus_within_one_numa_node(const std::optional<CpuList>& cpus) {
  return Host::process().cpus_within_one_numa_node(cpus);
}
std::optional<uint64_t> usable_physical_core_count() {
  return Host::process().usable_physical_core_count();
}

}  // namespace dovra::ep_cpu::task_runtime
