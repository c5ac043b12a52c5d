// Core topology discovery on made-up machines (sysfs trees in temporary
// directories) and, for the allowed-CPU query, on this machine.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "dovra-ep-cpu/task_runtime/placement.hpp"
#include "dovra-ep-cpu/task_runtime/topology.hpp"
#include "dovra-support/text.hpp"
#include "fake_cpu_machine.hpp"

namespace dovra::ep_cpu::task_runtime {
namespace {

using testing::cpu_range;
using testing::FakeCpuMachine;
using testing::smt_cores;

constexpr uint64_t kSiblingSpan = 65535;
constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();

TEST(CpuListText, PiecesRangesAndJunk) {
  struct Row {
    std::string text;
    CpuList expected;
  };
  const Row rows[] = {
      {"0-3,8-11\n", {0, 1, 2, 3, 8, 9, 10, 11}},
      {"2 , ,5", {2, 5}},
      {"7-3,x,1", {1}},
      {"+4", {4}},
      {" 1 - 3 ", {1, 2, 3}},
      {"\u00a00,1\u3000\n", {0, 1}},  // Unicode blanks trimmed like ASCII ones
      {"-1,1-,3--4,5-+6", {5, 6}},
      {"18446744073709551615", {kMaxId}},
      {"18446744073709551614-18446744073709551615", {kMaxId - 1, kMaxId}},
      {"18446744073709551616,0x3", {}},
      {"", {}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(parse_cpu_list(row.text, kSiblingSpan), row.expected) << row.text;
}

TEST(CpuListText, OnlySiblingListsBoundTheRangeLength) {
  EXPECT_EQ(parse_cpu_list("0-70000,3", kSiblingSpan), CpuList{3});
  EXPECT_EQ(parse_cpu_list("0-65535", kSiblingSpan).size(), 65536u);
  EXPECT_EQ(parse_cpu_list("0-70000", std::nullopt).size(), 70001u);
}

TEST(CoreTopologyRead, SiblingsMergeIntoCoresSortedByFirstCpu) {
  FakeCpuMachine m;
  m.cpu(0, "0,4").cpu(4, "0,4").cpu(1, "1,5").cpu(5, "1,5");
  m.dir("sys/devices/system/cpu/cpufreq").dir("sys/devices/system/cpu/cpuidle");
  m.dir("sys/devices/system/cpu/cpu");
  Host host(m.root(), CpuList{0, 1, 4, 5}, 4);
  EXPECT_EQ(host.read_core_topology(), (CoreTopology{{{0, 4}, {1, 5}}}));
}

TEST(CoreTopologyRead, FallbacksAndInconsistentSiblingFiles) {
  FakeCpuMachine m;
  // cpu0: the older file name only; cpu2: no topology files at all; cpu3: a
  // sibling range too long to be real; cpu5 claims 0 and 1, which are taken.
  m.file("sys/devices/system/cpu/cpu0/topology/thread_siblings_list", "0-1\n");
  m.cpu(1, "0-1");
  m.dir("sys/devices/system/cpu/cpu2");
  m.cpu(3, "0-70000");
  m.cpu(5, "5,1,0,5");
  m.cpu(10, "");
  Host host(m.root(), CpuList{0}, 1);
  EXPECT_EQ(host.read_core_topology(), (CoreTopology{{{0, 1}, {2}, {3}, {5}, {10}}}));
}

TEST(CoreTopologyRead, UndetectedWithoutCpuDirectory) {
  FakeCpuMachine m;
  std::filesystem::remove_all(m.root() / "sys");
  Host host(m.root(), CpuList{0}, 1);
  EXPECT_EQ(host.read_core_topology(), std::nullopt);
  EXPECT_EQ(host.usable_physical_core_count(), std::nullopt);
}

TEST(CoreTopologyRead, KeptFromTheFirstRead) {
  FakeCpuMachine m;
  m.cores({{0, 1}});
  Host host(m.root(), CpuList{0, 1}, 2);
  EXPECT_EQ(host.core_topology(), (CoreTopology{{{0, 1}}}));
  m.cores({{0}, {1}});
  EXPECT_EQ(host.core_topology(), (CoreTopology{{{0, 1}}}));
  EXPECT_EQ(host.read_core_topology(), (CoreTopology{{{0}, {1}}}));
}

TEST(NumaNodesRead, SingleAndMultiNodeMaps) {
  FakeCpuMachine m;
  m.node(0, "0-3");
  m.file("sys/devices/system/node/has_cpu", "0\n").dir("sys/devices/system/node/nodeX");
  Host host(m.root(), cpu_range(0, 7), 8);
  EXPECT_EQ(host.read_numa_nodes(), (NumaNodeMap{{0, {0, 1, 2, 3}}}));
  EXPECT_EQ(host.multi_node_topology(), std::nullopt);

  m.node(1, "4-7").node(2, "\n").dir("sys/devices/system/node/node3");
  NumaNodeMap two{{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7}}};
  EXPECT_EQ(host.read_numa_nodes(), two);  // empty and unreadable nodes skipped
  EXPECT_EQ(host.multi_node_topology(), two);
}

TEST(NumaNodesRead, AbsentDirectoryAndLongRanges) {
  FakeCpuMachine m;
  Host host(m.root(), CpuList{0}, 1);
  EXPECT_EQ(host.read_numa_nodes(), std::nullopt);
  m.node(0, "0-70000");
  ASSERT_TRUE(host.read_numa_nodes().has_value());
  EXPECT_EQ(host.read_numa_nodes()->at(0).size(), 70001u);
}

TEST(NumaNodesRead, OneNodeQuestion) {
  FakeCpuMachine m;
  Host without_nodes(m.root(), CpuList{0}, 1);
  EXPECT_FALSE(without_nodes.cpus_within_one_numa_node(CpuList{0}));
  EXPECT_FALSE(without_nodes.cpus_within_one_numa_node(std::nullopt));

  m.node(0, "0-3").node(1, "4-7");
  Host host(m.root(), cpu_range(0, 7), 8);
  struct Row {
    std::optional<CpuList> cpus;
    bool expected;
  };
  const Row rows[] = {
      {CpuList{5, 6}, true}, {CpuList{3, 4}, false}, {CpuList{}, false},
      {CpuList{9}, false},   {std::nullopt, false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(host.cpus_within_one_numa_node(row.cpus), row.expected)
        << support::debug_string(row.cpus);

  FakeCpuMachine single;
  single.node(0, "0-3");
  EXPECT_TRUE(Host(single.root(), CpuList{0}, 1).cpus_within_one_numa_node(std::nullopt));
}

TEST(NumaNodeQueries, UsableNodesAndDescription) {
  NumaNodeMap nodes{{0, {3, 1, 2}}, {1, {4, 5}}};
  EXPECT_EQ(usable_numa_nodes(nodes, std::nullopt), nodes);
  EXPECT_EQ(usable_numa_nodes(nodes, CpuList{2, 3, 9}), (NumaNodeMap{{0, {3, 2}}}));
  EXPECT_EQ(usable_numa_nodes(nodes, CpuList{}), NumaNodeMap{});

  EXPECT_EQ(describe_numa_nodes(nodes), "available NUMA nodes are [0, 1]");
  const std::string unavailable =
      "NUMA topology is unavailable on this host (single NUMA node or a platform without "
      "discoverable NUMA topology), so no node selector can be honored";
  EXPECT_EQ(describe_numa_nodes(std::nullopt), unavailable);
  EXPECT_EQ(describe_numa_nodes(NumaNodeMap{}), unavailable);
}

TEST(PhysicalCores, RepresentativesAndCounts) {
  CoreTopology pairs{{{0, 1}, {2, 3}}};
  CoreTopology smt{smt_cores(4, 2)};  // [0, 4], [1, 5], [2, 6], [3, 7]
  struct Row {
    const CoreTopology* topology;
    CpuList cpus;
    CpuList representatives;
    uint64_t cores;
  };
  const Row rows[] = {
      {&pairs, {2, 3}, {2}, 1},
      {&pairs, {3, 0, 1}, {0, 3}, 2},
      {&pairs, {1, 9}, {1, 9}, 2},  // a CPU outside the topology is a core of its own
      {&smt, {7, 4, 5, 6}, {4, 5, 6, 7}, 4},
      {&smt, {4, 0, 4}, {0}, 1},
      {&smt, {}, {}, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(core_representatives(*row.topology, row.cpus), row.representatives)
        << support::debug_string(row.cpus);
    EXPECT_EQ(count_physical_cores(*row.topology, row.cpus), row.cores)
        << support::debug_string(row.cpus);
  }
}

TEST(PhysicalCores, UsableCountFollowsTheAllowedSet) {
  FakeCpuMachine m;
  m.cores({{0, 1}, {2, 3}});
  EXPECT_EQ(Host(m.root(), CpuList{2, 3}, 2).usable_physical_core_count(), 1u);
  EXPECT_EQ(Host(m.root(), CpuList{0, 2, 3}, 3).usable_physical_core_count(), 2u);
  // Unknown allowed set: every core of the machine.
  EXPECT_EQ(Host(m.root(), support::err(std::string("no")), 4).usable_physical_core_count(), 2u);
}

TEST(AllowedCpus, ThisMachineAnswersAscendingAndFollowsThePin) {
  auto cpus = process_allowed_cpus();
  ASSERT_TRUE(cpus) << cpus.error();
  ASSERT_FALSE(cpus->empty());
  EXPECT_TRUE(std::is_sorted(cpus->begin(), cpus->end()));
  EXPECT_EQ(available_cpu_count(), cpus->size());

  CpuId last = cpus->back();
  std::thread([&] {
    ASSERT_TRUE(pin_thread_to_cpu(last));
    EXPECT_EQ(process_allowed_cpus().value(), CpuList{last});
    EXPECT_EQ(query_thread_affinity(), AffinityQuery{affinity_query::Cpus{{last}}});
  }).join();
  EXPECT_EQ(process_allowed_cpus().value(), *cpus);  // only that thread moved
}

TEST(AffinityQueryForms, DebugRendering) {
  EXPECT_EQ(support::debug_string(AffinityQuery{affinity_query::NotQueried{}}), "NotQueried");
  EXPECT_EQ(support::debug_string(AffinityQuery{affinity_query::Cpus{{0, 4}}}), "Cpus([0, 4])");
  EXPECT_EQ(support::debug_string(AffinityQuery{affinity_query::QueryFailed{"no \"mask\""}}),
            "QueryFailed(\"no \\\"mask\\\"\")");
  EXPECT_EQ(support::debug_string(AffinityQuery{affinity_query::Unsupported{}}), "Unsupported");
}

}  // namespace
}  // namespace dovra::ep_cpu::task_runtime
