// Decode affinity and placement on made-up machines, the pinning primitives
// and thread names on this machine.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <thread>

#include "dovra-ep-cpu/task_runtime/placement.hpp"
#include "dovra-ep-cpu/task_runtime/thread_name.hpp"
#include "dovra-support/text.hpp"
#include "fake_cpu_machine.hpp"

namespace dovra::ep_cpu::task_runtime {
namespace {

using testing::cpu_range;
using testing::FakeCpuMachine;
using testing::smt_cores;
using Mode = DecodeAffinityMode;

std::string outcome(const support::Result<Mode, std::string>& r) {
  return r ? support::debug_string(*r) : "error: " + r.error();
}

TEST(AffinitySwitch, Grammar) {
  const std::string invalid_node =
      " is not a valid NUMA node selector; expected `node:<index>` with a non-negative integer "
      "index";
  const std::string unknown =
      " is not a recognized affinity mode; accepted modes are `off`, `compact`, `node:<index>`, "
      "`numa-split`";
  struct Row {
    std::optional<std::string_view> raw;
    std::string expected;
  };
  const Row rows[] = {
      {std::nullopt, "Off"},
      {"", "Off"},
      {" 0 ", "Off"},
      {"off", "Off"},
      {"  compact  ", "Compact"},
      {"numa-split", "NumaSplit"},
      {"node: 2", "Node(2)"},
      {"node:+7", "Node(7)"},
      {"Compact", "error: TALVO_CPU_DECODE_AFFINITY=`Compact`" + unknown},
      {"OFF", "error: TALVO_CPU_DECODE_AFFINITY=`OFF`" + unknown},
      {" node:-1", "error: TALVO_CPU_DECODE_AFFINITY=` node:-1`" + invalid_node},
      {"node:", "error: TALVO_CPU_DECODE_AFFINITY=`node:`" + invalid_node},
      {"node:99999999999999999999",
       "error: TALVO_CPU_DECODE_AFFINITY=`node:99999999999999999999`" + invalid_node},
  };
  for (const Row& row : rows)
    EXPECT_EQ(outcome(parse_affinity_selector(row.raw)), row.expected) << row.raw.value_or("<unset>");
}

TEST(AffinitySwitch, ResolvedAgainstTheNodes) {
  NumaNodeMap two{{0, {0, 1}}, {1, {2, 3}}};
  EXPECT_EQ(outcome(resolve_affinity_selector("node:1", two)), "Node(1)");
  EXPECT_EQ(outcome(resolve_affinity_selector("numa-split", std::nullopt)), "NumaSplit");
  EXPECT_EQ(outcome(resolve_affinity_selector("node:3", two)),
            "error: TALVO_CPU_DECODE_AFFINITY=`node:3` is not a usable decode-affinity selector; "
            "accepted modes are `off`, `compact`, `node:<index>`, `numa-split`; available NUMA "
            "nodes are [0, 1]");
  EXPECT_EQ(outcome(resolve_affinity_selector(" node:0 ", std::nullopt)),
            "error: TALVO_CPU_DECODE_AFFINITY=`node:0` is not a usable decode-affinity selector; "
            "accepted modes are `off`, `compact`, `node:<index>`, `numa-split`; NUMA topology is "
            "unavailable on this host (single NUMA node or a platform without discoverable NUMA "
            "topology), so no node selector can be honored");
  // A parse error names the trimmed value and gives way to the usable-selector text.
  EXPECT_EQ(outcome(resolve_affinity_selector(" node:x ", two)),
            "error: TALVO_CPU_DECODE_AFFINITY=`node:x` is not a usable decode-affinity selector; "
            "accepted modes are `off`, `compact`, `node:<index>`, `numa-split`; available NUMA "
            "nodes are [0, 1]");
}

TEST(PlacementSwitch, Grammar) {
  EXPECT_EQ(parse_decode_placement(std::nullopt).value(), DecodePlacement::Compact);
  EXPECT_EQ(parse_decode_placement(" ").value(), DecodePlacement::Compact);
  EXPECT_EQ(parse_decode_placement("compact").value(), DecodePlacement::Compact);
  EXPECT_EQ(parse_decode_placement(" spread\n").value(), DecodePlacement::Spread);
  EXPECT_EQ(parse_decode_placement(" Spread ").error(),
            "TALVO_CPU_DECODE_PLACEMENT=`Spread` is not a recognized placement mode; accepted "
            "modes are `compact` (default), `spread`");
}

TEST(SchedulerConfig, FirstErrorWins) {
  FakeCpuMachine m;
  Host host(m.root(), cpu_range(0, 3), 4);
  auto check = [&](std::optional<std::string> affinity, std::optional<std::string> placement) {
    auto r = check_cpu_scheduler_config(SchedulerInputs::for_host(host, {}, affinity, placement));
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(check(std::nullopt, std::nullopt), "ok");
  EXPECT_EQ(check("compact", "spread"), "ok");
  EXPECT_EQ(check("node:0", "Spread"),
            "TALVO_CPU_DECODE_PLACEMENT=`Spread` is not a recognized placement mode; accepted "
            "modes are `compact` (default), `spread`");
  EXPECT_TRUE(check("node:0", std::nullopt)
                  .starts_with("TALVO_CPU_DECODE_AFFINITY=`node:0` is not a usable decode-affinity "
                               "selector;"));
}

TEST(CpuChoice, CompactPicksTheFirstNodeThatFitsElseTheLargest) {
  NumaNodeMap equal{{0, cpu_range(0, 5)}, {1, cpu_range(6, 11)}};
  NumaNodeMap uneven{{0, {0, 1}}, {1, {2, 3, 4}}, {2, {5, 6}}};
  struct Row {
    const NumaNodeMap* nodes;
    uint64_t n;
    CpuList expected;
  };
  const Row rows[] = {
      {&equal, 8, cpu_range(6, 11)},  // no node fits: the highest of the largest
      {&equal, 4, cpu_range(0, 5)},
      {&uneven, 3, {2, 3, 4}},
      {&uneven, 9, {2, 3, 4}},
      {&uneven, 0, {0, 1}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(select_affinity_cpus(*row.nodes, Mode::compact(), row.n).value(), row.expected)
        << row.n;
}

TEST(CpuChoice, OtherModes) {
  NumaNodeMap two{{0, {0, 1}}, {3, {2, 3}}};
  EXPECT_EQ(select_affinity_cpus(two, Mode::on_node(3), 1).value(), (CpuList{2, 3}));
  EXPECT_EQ(select_affinity_cpus(two, Mode::off(), 1).value(), std::nullopt);
  EXPECT_EQ(select_affinity_cpus(two, Mode::numa_split(), 1).value(), std::nullopt);
  EXPECT_EQ(select_affinity_cpus(std::nullopt, Mode::compact(), 1).value(), std::nullopt);
  EXPECT_EQ(select_affinity_cpus(NumaNodeMap{}, Mode::compact(), 1).value(), std::nullopt);
  EXPECT_EQ(select_affinity_cpus(two, Mode::on_node(1), 1).error(),
            "TALVO_CPU_DECODE_AFFINITY=`node:1` names an unknown NUMA node; accepted modes are "
            "`off`, `compact`, `node:<index>`, `numa-split`; available NUMA nodes are [0, 3]");
}

TEST(PlacementOrder, CompactKeepsSiblingsTogetherSpreadGoesCoreByCore) {
  CoreTopology smt{smt_cores(4, 2)};  // [0, 4], [1, 5], [2, 6], [3, 7]
  CoreTopology pairs{{{0, 1}, {2, 3}}};
  struct Row {
    CpuList cpus;
    const CoreTopology* topology;
    DecodePlacement placement;
    CpuList expected;
  };
  const Row rows[] = {
      {cpu_range(0, 7), &smt, DecodePlacement::Compact, {0, 4, 1, 5, 2, 6, 3, 7}},
      {cpu_range(0, 7), &smt, DecodePlacement::Spread, cpu_range(0, 7)},
      {{7, 6, 5, 4}, &smt, DecodePlacement::Spread, {4, 5, 6, 7}},
      {{3, 2, 1, 0}, &pairs, DecodePlacement::Spread, {0, 2, 3, 1}},
      {{3, 2, 1, 0}, &pairs, DecodePlacement::Compact, {0, 1, 2, 3}},
      {{9, 1, 0}, &pairs, DecodePlacement::Compact, {0, 1, 9}},  // 9 lies in no core
      {{9, 1, 0}, &pairs, DecodePlacement::Spread, {0, 9, 1}},
      {{1, 0, 4}, nullptr, DecodePlacement::Compact, {1, 0, 4}},
  };
  for (const Row& row : rows) {
    std::optional<CoreTopology> topology;
    if (row.topology) topology = *row.topology;
    EXPECT_EQ(order_cpus_for_placement(row.cpus, topology, row.placement), row.expected)
        << support::debug_string(row.cpus);
  }
}

// Two nodes of four cores with two siblings each: node 0 holds CPUs 0-3 and
// 8-11, node 1 holds 4-7 and 12-15; core i is [i, i + 8].
void two_node_machine(FakeCpuMachine& m) {
  m.cores(smt_cores(8, 2)).node(0, "0-3,8-11").node(1, "4-7,12-15");
}

TEST(DecodeAffinityPlan, AutoEnablesCompactOnTwoUsableNodes) {
  FakeCpuMachine m;
  two_node_machine(m);
  Host host(m.root(), cpu_range(0, 15), 16);
  auto plan = resolve_decode_affinity(4, SchedulerInputs::for_host(host, {}, {}, {})).value();
  EXPECT_EQ(plan.cpus, (CpuList{0, 8, 1, 9, 2, 10, 3, 11}));
  EXPECT_EQ(plan.note,
            "TALVO_CPU_DECODE_AFFINITY unset and host has 2 usable NUMA nodes; auto-enabling "
            "`compact` (pin the decode pool to one node for bandwidth/barrier locality). Set "
            "TALVO_CPU_DECODE_AFFINITY=off to opt out, or any explicit mode (`off`, `compact`, "
            "`node:<index>`, `numa-split`) to override");
  auto spread = resolve_decode_affinity(4, SchedulerInputs::for_host(host, {}, " ", "spread"));
  EXPECT_EQ(spread.value().cpus, (CpuList{0, 1, 2, 3, 8, 9, 10, 11}));
}

TEST(DecodeAffinityPlan, DeclinesWhenTheProcessSitsOnOneNode) {
  FakeCpuMachine m;
  two_node_machine(m);
  Host confined(m.root(), CpuList{4, 5, 12}, 3);
  auto plan = resolve_decode_affinity(2, SchedulerInputs::for_host(confined, {}, {}, {})).value();
  EXPECT_EQ(plan.cpus, std::nullopt);
  EXPECT_EQ(plan.note,
            "TALVO_CPU_DECODE_AFFINITY unset; host is multi-node but the process cpuset spans "
            "fewer than two NUMA nodes, so auto-enable declines and the decode pool is left "
            "unpinned (safe under container/taskset restriction)");
  // An explicit node still works on the usable part of that node.
  auto node1 = resolve_decode_affinity(2, SchedulerInputs::for_host(confined, {}, "node:1", {}));
  EXPECT_EQ(node1.value(), (AffinityResolution{CpuList{4, 12, 5}, std::nullopt}));
}

TEST(DecodeAffinityPlan, SingleNodeAndErrors) {
  FakeCpuMachine single;
  single.cores(smt_cores(2, 2)).node(0, "0-3");
  Host one(single.root(), cpu_range(0, 3), 4);
  EXPECT_EQ(resolve_decode_affinity(2, SchedulerInputs::for_host(one, {}, {}, {})).value(),
            AffinityResolution{});
  EXPECT_EQ(resolve_decode_affinity(2, SchedulerInputs::for_host(one, {}, "compact", {})).value(),
            AffinityResolution{});
  EXPECT_TRUE(resolve_decode_affinity(2, SchedulerInputs::for_host(one, {}, "node:0", {})).is_err());

  FakeCpuMachine m;
  two_node_machine(m);
  Host host(m.root(), cpu_range(0, 15), 16);
  EXPECT_EQ(resolve_decode_affinity(2, SchedulerInputs::for_host(host, {}, "numa-split", {}))
                .value(),
            AffinityResolution{});
  auto bad_placement = resolve_decode_affinity(2, SchedulerInputs::for_host(host, {}, {}, "Spread"));
  EXPECT_EQ(bad_placement.error(),
            "invalid CPU scheduler configuration: TALVO_CPU_DECODE_PLACEMENT=`Spread` is not a "
            "recognized placement mode; accepted modes are `compact` (default), `spread`");
}

TEST(BudgetCpuSet, ConfinesToTheChosenCpus) {
  FakeCpuMachine single;
  single.cores(smt_cores(4, 2));  // one node: no map, the allowed set decides
  Host one(single.root(), cpu_range(0, 7), 8);
  FakeCpuMachine m;
  two_node_machine(m);
  Host two(m.root(), cpu_range(0, 15), 16);
  Host two_confined(m.root(), CpuList{1, 4, 5, 6, 12}, 5);
  struct Row {
    const char* name;
    const Host* host;
    uint64_t n;
    const char* placement;
    std::optional<CpuList> expected;
  };
  const Row rows[] = {
      {"one node, compact", &one, 4, "compact", CpuList{0, 1, 4, 5}},
      {"one node, spread", &one, 4, "spread", CpuList{0, 1, 2, 3}},
      {"one node, more than allowed", &one, 20, "compact", cpu_range(0, 7)},
      {"zero budget", &one, 0, "compact", std::nullopt},
      {"two nodes, compact", &two, 3, "compact", CpuList{0, 1, 8}},
      {"two nodes, spread asks room for siblings", &two, 4, "spread", CpuList{0, 1, 2, 3}},
      {"two nodes, spread wider than a node", &two, 6, "spread", CpuList{0, 1, 2, 3, 8, 9}},
      {"confined, topped up from the allowed set", &two_confined, 5, "compact",
       CpuList{1, 4, 5, 6, 12}},
      {"confined, compact", &two_confined, 2, "compact", CpuList{4, 12}},
  };
  for (const Row& row : rows) {
    auto set = budget_cpu_set(row.n, SchedulerInputs::for_host(*row.host, {}, {}, row.placement));
    ASSERT_TRUE(set) << row.name << ": " << set.error();
    EXPECT_EQ(*set, row.expected) << row.name;
  }
  EXPECT_TRUE(budget_cpu_set(2, SchedulerInputs::for_host(one, {}, {}, "wide")).is_err());
}

TEST(Pinning, PrimitivesOnThisMachine) {
  EXPECT_EQ(set_thread_affinity({}).error(), "cannot set CPU affinity to an empty CPU set");
  CpuList allowed = process_allowed_cpus().value();
  std::thread([&] {
    EXPECT_EQ(pin_thread_to_cpu(1000000000).error(),
              "sched_setaffinity(cpu=1000000000) failed: Invalid argument (os error 22)");
    EXPECT_EQ(set_thread_affinity({1000000000, 1000000001}).error(),
              "sched_setaffinity(cpus=[1000000000, 1000000001]) failed: Invalid argument (os "
              "error 22)");
    EXPECT_EQ(process_allowed_cpus().value(), allowed);  // a refused pin changes nothing
    ASSERT_TRUE(set_thread_affinity({allowed.front()}));
    EXPECT_EQ(process_allowed_cpus().value(), CpuList{allowed.front()});
  }).join();
}

TEST(Pinning, DispatcherPinIsRememberedAndReleased) {
  CpuList allowed = process_allowed_cpus().value();
  CpuId reserved = allowed.back();
  std::thread([&] {
    restore_dispatcher_affinity(false);  // not pinned: nothing to do
    EXPECT_FALSE(dispatcher_pinned());
    EXPECT_TRUE(pin_dispatcher_to_reserved_cpu(reserved));
    EXPECT_TRUE(dispatcher_pinned());
    EXPECT_EQ(process_allowed_cpus().value(), CpuList{reserved});
    EXPECT_TRUE(pin_dispatcher_to_reserved_cpu(allowed.front()));  // already pinned
    EXPECT_EQ(process_allowed_cpus().value(), CpuList{reserved});
    restore_dispatcher_affinity(true);
    EXPECT_FALSE(dispatcher_pinned());
    EXPECT_EQ(process_allowed_cpus().value(), allowed);
    EXPECT_FALSE(pin_dispatcher_to_reserved_cpu(1000000000));
    EXPECT_FALSE(dispatcher_pinned());
  }).join();
}

TEST(Pinning, CalibNotesPrintOncePerSiteAndOnlyWhenAsked) {
  ::unsetenv("DOVRA_CALIB_DEBUG");
  OnceSite quiet;
  ::testing::internal::CaptureStderr();
  affinity_calib_note(quiet, "consumed unseen");
  ::setenv("DOVRA_CALIB_DEBUG", "", 1);  // an empty value counts as set
  affinity_calib_note(quiet, "never shown");
  OnceSite loud;
  affinity_calib_note(loud, "dispatcher pinned to reserved cpu 3");
  affinity_calib_note(loud, "second");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "talvo: dispatcher pinned to reserved cpu 3\n");
  ::unsetenv("DOVRA_CALIB_DEBUG");
}

TEST(WorkerPlacementVerdict, JudgesHowWorkersLanded) {
  using affinity_query::Cpus;
  using affinity_query::NotQueried;
  using affinity_query::QueryFailed;
  using affinity_query::Unsupported;
  std::optional<CoreTopology> smt = CoreTopology{smt_cores(4, 2)};
  auto pinned = [](AffinityQuery q) { return WorkerObservation{true, std::move(q)}; };
  struct Row {
    const char* name;
    std::vector<WorkerObservation> workers;
    std::optional<CoreTopology> topology;
    std::string expected;
  };
  const Row rows[] = {
      {"no workers", {}, smt, "Unpinned"},
      {"never asked to pin", {{false, Cpus{{0}}}, {false, Cpus{{0}}}}, smt, "Unpinned"},
      {"siblings", {pinned(Cpus{{0}}), pinned(Cpus{{4}})}, smt, "SharedCore"},
      {"distinct cores", {pinned(Cpus{{0}}), pinned(Cpus{{1}})}, smt, "OneWorkerPerPhysicalCore"},
      {"cpu outside the topology", {pinned(Cpus{{0}}), pinned(Cpus{{9}})}, smt,
       "OneWorkerPerPhysicalCore"},
      {"several cpus", {pinned(Cpus{{0}}), pinned(Cpus{{1, 2}})}, smt, "SharedCore"},
      {"not queried", {pinned(Cpus{{0}}), pinned(NotQueried{})}, smt, "SharedCore"},
      {"first failure decides",
       {pinned(Cpus{{0}}), pinned(Unsupported{}), pinned(QueryFailed{"x"})}, smt,
       "Unobservable(AffinityQueryUnsupported)"},
      {"query failed", {pinned(QueryFailed{"x"})}, smt, "Unobservable(AffinityQueryFailed)"},
      {"no topology", {pinned(Cpus{{0}})}, std::nullopt, "Unobservable(TopologyUndetected)"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(support::debug_string(observe_worker_placement(row.workers, row.topology)),
              row.expected)
        << row.name;
}

TEST(ThreadNames, KernelCopyIsCutFullNameIsKept) {
  struct Row {
    std::string name;
    std::string kernel;
  };
  const Row rows[] = {
      {"dovra-task-3", "dovra-task-3"},
      {"vorq-prefill-10", "vorq-prefill-10"},
      {"talvo-decode-dispatch-0", "talvo-decode-di"},
      {"talvo-decode-n1-12", "talvo-decode-n1"},
      {"abcdefghijklmn\u00e9", "abcdefghijklmn"},  // never half a character
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const Row& row : rows) EXPECT_EQ(kernel_thread_name(row.name), row.kernel) << row.name;

  std::thread([] {
    EXPECT_EQ(current_thread_name(), std::nullopt);
    set_current_thread_name("talvo-decode-dispatch-0");
    EXPECT_EQ(current_thread_name(), "talvo-decode-dispatch-0");
    char kernel[32] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), kernel, sizeof kernel), 0);
    EXPECT_STREQ(kernel, "talvo-decode-di");
  }).join();
}

TEST(DebugForms, AffinityModes) {
  EXPECT_EQ(support::debug_string(Mode::off()), "Off");
  EXPECT_EQ(support::debug_string(Mode::compact()), "Compact");
  EXPECT_EQ(support::debug_string(Mode::on_node(2)), "Node(2)");
  EXPECT_EQ(support::debug_string(Mode::numa_split()), "NumaSplit");
}

}  // namespace
}  // namespace dovra::ep_cpu::task_runtime
