// Decode path selection on made-up machines: the two switches, the worker
// count rule, the default groups, every plan (unpinned, affinity, default),
// the refusals with their notes, and the small-host proof cases.
#include "dovra-ep-cpu/task_runtime/decode_path.hpp"

#include <gtest/gtest.h>

#include "fake_cpu_machine.hpp"
#include "spmd_test_support.hpp"
#include "testing/fault.hpp"

namespace dovra::ep_cpu::task_runtime {
namespace {

using testing::cpu_range;
using testing::FakeCpuMachine;
using testing::smt_cores;

// A machine: its cores, its nodes (none: no node directory) and the CPUs the
// process may use.
struct Machine {
  Machine(const std::vector<CpuList>& cores, const std::vector<std::string>& nodes, CpuList allowed,
          uint64_t available = 0) {
    if (!cores.empty()) fake.cores(cores);
    for (size_t k = 0; k < nodes.size(); ++k) fake.node(k, nodes[k]);
    uint64_t count = available ? available : allowed.size();
    host.emplace(fake.root(), allowed, count);
  }
  SchedulerInputs inputs(std::optional<std::string> threads = {}, std::optional<std::string> affinity = {},
                         std::optional<std::string> placement = {}) const {
    return SchedulerInputs::for_host(*host, std::move(threads), std::move(affinity), std::move(placement));
  }
  std::optional<CpuList> allowed() const { return host->allowed_cpus().value(); }

  FakeCpuMachine fake;
  std::optional<Host> host;
};

struct Planned {
  std::optional<DecodePoolPlan> plan;
  std::string err;
};

Planned plan_on(const Machine& m, uint64_t d, SchedulerInputs in, DecodePathSwitches switches = {},
                bool bounded = true) {
  DecodeNotes notes(true);
  ::testing::internal::CaptureStderr();
  Planned out;
  out.plan = plan_decode_pool(bounded, d, m.allowed(), in, switches, notes);
  out.err = ::testing::internal::GetCapturedStderr();
  return out;
}

const char* kPersistentBanner =
    "DOVRA_CALIB: decode path = persistent SPMD pool (default). Set "
    "TALVO_CPU_DECODE_PERSISTENT_POOL=0 for the flat legacy path\n";

TEST(DecodePathSwitches, PathModeAndSchedule) {
  struct ModeRow {
    std::optional<std::string> raw;
    DecodePathMode mode;
  };
  const ModeRow modes[] = {
      {std::nullopt, DecodePathMode::Persistent}, {"1", DecodePathMode::Persistent},
      {"yes", DecodePathMode::Persistent},        {"", DecodePathMode::Persistent},
      {"AUTO", DecodePathMode::Adaptive},         {" Auto ", DecodePathMode::Adaptive},
      {"0", DecodePathMode::Flat},                {"00", DecodePathMode::Persistent},
      {"autos", DecodePathMode::Persistent},
  };
  for (const ModeRow& row : modes) EXPECT_EQ(parse_decode_path_mode(row.raw), row.mode) << row.raw.value_or("<unset>");

  struct ScheduleRow {
    std::optional<std::string> raw;
    std::optional<bool> steal;
  };
  const ScheduleRow schedules[] = {
      {"Work-Stealing", true}, {" steal", true},      {"SPMD", false}, {"fixed", false},
      {"other", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const ScheduleRow& row : schedules)
    EXPECT_EQ(parse_decode_schedule(row.raw), row.steal) << row.raw.value_or("<unset>");
}

TEST(DecodePathPlan, WorkerCountRule) {
  struct Row {
    uint64_t d, cpus, cores, workers;
  };
  const Row rows[] = {
      {4, 8, 4, 3},  // d fills the cores: one is left to the dispatcher
      {2, 8, 4, 2}, {6, 8, 4, 6},  // SMT siblings are used
      {8, 8, 4, 7}, {9, 8, 4, 7}, {3, 0, 0, 3}, {1, 2, 2, 1}, {1, 1, 1, 1}, {5, 4, 0, 3},
  };
  for (const Row& row : rows)
    EXPECT_EQ(decode_worker_count(row.d, row.cpus, row.cores), row.workers)
        << row.d << " threads, " << row.cpus << " CPUs, " << row.cores << " cores";
}

TEST(DecodePathPlan, DefaultGroupsPerNodeLeaveACpuForTheDispatcher) {
  NumaNodeMap nodes{{0, cpu_range(0, 7)}, {1, cpu_range(8, 15)}};
  std::vector<DecodeWorkerGroup> groups = default_worker_groups(cpu_range(0, 15), 16, std::nullopt, nodes, 16, 1);
  EXPECT_EQ(groups, (std::vector<DecodeWorkerGroup>{{cpu_range(0, 7), 0, 7}, {cpu_range(8, 15), 1, 7}}));
  EXPECT_EQ(default_worker_groups(cpu_range(0, 15), 16, std::nullopt, nodes, 16, 0)[0].workers, 8u);
  // Confined to one node: no split, one group on the allowed CPUs.
  groups = default_worker_groups(cpu_range(8, 11), 2, std::nullopt, nodes, 16, 1);
  EXPECT_EQ(groups, (std::vector<DecodeWorkerGroup>{{cpu_range(8, 11), 0, 2}}));
}

TEST(DecodePathPlan, UnpinnedPlanCountsCoresAndSiblings) {
  Machine m(smt_cores(4, 2), {}, cpu_range(0, 7));  // cores [0,4], [1,5], [2,6], [3,7]
  struct Row {
    uint64_t d, workers;
    bool inline_participation;
  };
  const Row rows[] = {{4, 3, true}, {2, 2, false}, {6, 6, false}, {8, 7, true}};
  for (const Row& row : rows) {
    Planned p = plan_on(m, row.d, m.inputs({}, "off"));
    ASSERT_TRUE(p.plan) << row.d;
    EXPECT_EQ(p.plan->groups, (std::vector<DecodeWorkerGroup>{{CpuList{}, 0, row.workers}})) << row.d;
    EXPECT_EQ(p.plan->inline_participation, row.inline_participation) << row.d;
    EXPECT_FALSE(p.plan->mandatory_dispatcher_pin);
  }
}

TEST(DecodePathPlan, DefaultPlanPinsOneGroupPerNode) {
  Machine m(smt_cores(8, 2), {"0-3,8-11", "4-7,12-15"}, cpu_range(0, 15));
  Planned p = plan_on(m, 16, m.inputs());
  ASSERT_TRUE(p.plan);
  ASSERT_EQ(p.plan->groups.size(), 2u);
  // Compact order: siblings next to each other, core after core.
  EXPECT_EQ(p.plan->groups[0], (DecodeWorkerGroup{{0, 8, 1, 9, 2, 10, 3, 11}, 0, 7}));
  EXPECT_EQ(p.plan->groups[1], (DecodeWorkerGroup{{4, 12, 5, 13, 6, 14, 7, 15}, 1, 7}));
  EXPECT_FALSE(p.plan->inline_participation);
  EXPECT_FALSE(p.plan->steal);
  EXPECT_EQ(p.err, kPersistentBanner);
}

TEST(DecodePathPlan, DefaultPlanOnOneNodeStealsUnlessTheScheduleSaysOtherwise) {
  Machine bare({}, {}, cpu_range(0, 3));  // no topology, no node directory
  Planned p = plan_on(bare, 2, bare.inputs());
  ASSERT_TRUE(p.plan);
  EXPECT_EQ(p.plan->groups, (std::vector<DecodeWorkerGroup>{{cpu_range(0, 3), 0, 2}}));
  EXPECT_FALSE(p.plan->steal);  // no node map: not known to be one node
  EXPECT_TRUE(p.plan->inline_participation == false);

  Machine one_node({}, {"0-3"}, cpu_range(0, 3));
  struct Row {
    std::optional<std::string> schedule;
    bool steal;
  };
  const Row rows[] = {{std::nullopt, true}, {"SPMD", false}, {"other", true}, {"steal", true}};
  for (const Row& row : rows) {
    Planned q = plan_on(one_node, 2, one_node.inputs(), {std::nullopt, row.schedule});
    ASSERT_TRUE(q.plan);
    EXPECT_EQ(q.plan->steal, row.steal) << row.schedule.value_or("<unset>");
  }
}

TEST(DecodePathPlan, AffinityPlanUsesTheChosenNode) {
  Machine m(smt_cores(4, 2), {"0-1,4-5", "2-3,6-7"}, cpu_range(0, 7));
  Planned p = plan_on(m, 2, m.inputs({}, "node:1"));
  ASSERT_TRUE(p.plan);
  // Node 1's CPUs, compact order; 2 cores there, d = 2 fills them.
  EXPECT_EQ(p.plan->groups, (std::vector<DecodeWorkerGroup>{{CpuList{2, 6, 3, 7}, 0, 1}}));
  EXPECT_TRUE(p.plan->inline_participation);
}

TEST(DecodePathPlan, RefusalsAndTheirNotes) {
  Machine m(smt_cores(4, 2), {}, cpu_range(0, 7));
  // Flat, and adaptive with an explicit affinity: silently no pool.
  EXPECT_FALSE(plan_on(m, 4, m.inputs(), {"0", std::nullopt}).plan);
  Planned adaptive = plan_on(m, 4, m.inputs({}, "off"), {"auto", std::nullopt});
  EXPECT_FALSE(adaptive.plan);
  EXPECT_EQ(adaptive.err, "");
  // The same affinity with the persistent default builds the unpinned plan.
  EXPECT_TRUE(plan_on(m, 4, m.inputs({}, "off")).plan);

  Planned unbounded = plan_on(m, 8, m.inputs("0"), {}, false);
  EXPECT_FALSE(unbounded.plan);
  EXPECT_EQ(unbounded.err,
            "talvo: persistent SPMD decode pool: TALVO_CPU_DECODE_THREADS=0 opts out of the bounded "
            "pool; the persistent SPMD pool needs a bounded worker count -- leaving the decode path "
            "unchanged\n");

  Machine single(smt_cores(4, 2), {}, CpuList{3}, 8);
  Planned confined = plan_on(single, 2, single.inputs("2"));
  EXPECT_FALSE(confined.plan);
  EXPECT_EQ(confined.err,
            "talvo: persistent SPMD decode pool: the process is confined to a single CPU "
            "(cpuset/taskset), which leaves no core for the inline dispatcher alongside a spinning "
            "worker -- leaving decode on the flat path instead of starving the persistent SPMD "
            "pool\n");

  EXPECT_EQ(dovra::testing::fault_message([&] { plan_on(m, 4, m.inputs({}, "bogus")); }),
            "invalid CPU scheduler configuration: TALVO_CPU_DECODE_AFFINITY=`bogus` is not a "
            "recognized affinity mode; accepted modes are `off`, `compact`, `node:<index>`, "
            "`numa-split`");
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(dovra::testing::fault_message([&] { plan_on(m, 4, m.inputs({}, {}, "Spread")); }),
            "invalid CPU scheduler configuration: TALVO_CPU_DECODE_PLACEMENT=`Spread` is not a "
            "recognized placement mode; accepted modes are `compact` (default), `spread`");
  (void)::testing::internal::GetCapturedStderr();
}

TEST(DecodePathPlan, TheAdaptiveBannerPromisesNoTiming) {
  Machine m(smt_cores(4, 2), {}, cpu_range(0, 7));
  Planned p = plan_on(m, 2, m.inputs(), {"auto", std::nullopt});
  ASSERT_TRUE(p.plan);
  EXPECT_EQ(p.err,
            "DOVRA_CALIB: decode path = adaptive (TALVO_CPU_DECODE_PERSISTENT_POOL=auto); the two "
            "paths are not timed: the persistent SPMD pool is used unless TALVO_CPU_DECODE_AFFINITY "
            "is set, which keeps the flat path. Set =1 or unset for the deterministic pool, =0 for "
            "flat\n");
}

// d = 1 from the default budget under compact placement, on two-core hosts.
TEST(DecodePathPlan, SmallHostProofCases) {
  const char* kNotProved =
      "talvo: persistent SPMD decode pool: the exact shared-host topology could not be proved; "
      "using the dispatcher-only pool instead of risking activity on both physical cores\n";
  struct Row {
    const char* label;
    std::vector<CpuList> cores;
    CpuList allowed;
    std::optional<std::string> threads;
    uint64_t workers;
    bool mandatory, inline_participation;
    std::string note;
  };
  const Row rows[] = {
      {"2 cores x 2 threads: proved", {{0, 1}, {2, 3}}, cpu_range(0, 3), {}, 1, true, false, ""},
      {"4 separate cores", {{0}, {1}, {2}, {3}}, cpu_range(0, 3), {}, 0, false, true, kNotProved},
      {"no topology", {}, cpu_range(0, 3), {}, 0, false, true, kNotProved},
      {"an explicit budget of 1", {{0, 1}, {2, 3}}, cpu_range(0, 3), "1", 1, false, false, ""},
      {"two CPUs", {{0}, {1}}, cpu_range(0, 1), {}, 0, false, true, ""},
  };
  for (const Row& row : rows) {
    Machine m(row.cores, {}, row.allowed);
    Planned p = plan_on(m, 1, m.inputs(row.threads));
    ASSERT_TRUE(p.plan) << row.label;
    ASSERT_EQ(p.plan->groups.size(), 1u) << row.label;
    EXPECT_EQ(p.plan->groups[0].workers, row.workers) << row.label;
    EXPECT_EQ(p.plan->mandatory_dispatcher_pin, row.mandatory) << row.label;
    EXPECT_EQ(p.plan->inline_participation, row.inline_participation) << row.label;
    EXPECT_EQ(p.err, kPersistentBanner + row.note) << row.label;
  }
}

// The proved layout, spawned on this machine's CPUs 0-3: the worker on CPU 0,
// the dispatcher reserved CPU 1 of the same core, and the pin mandatory.
TEST(DecodePathPlan, TheProvedSmallHostPoolPinsItsWorker) {
  if (!testing::has_cpus_up_to(3)) GTEST_SKIP() << "needs CPUs 0-3";
  Machine m({{0, 1}, {2, 3}}, {}, cpu_range(0, 3));
  testing::TestPoolEnv env;
  SchedulerInputs in = m.inputs();
  auto pool = build_decode_pool(true, 1, m.allowed(), in, {}, env.options());
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_NE(pool.value(), nullptr);
  EXPECT_EQ(pool.value()->worker_count(), 1u);
  EXPECT_TRUE(pool.value()->mandatory_dispatcher_pin());
  EXPECT_EQ(pool.value()->dispatcher_cpu(), CpuId{1});
  EXPECT_EQ(pool.value()->announcements()[0].affinity, AffinityQuery{affinity_query::Cpus{{0}}});
  EXPECT_EQ(build_decode_pool(true, 1, m.allowed(), in, {"0", std::nullopt}, env.options()).value(), nullptr);
}

}  // namespace
}  // namespace dovra::ep_cpu::task_runtime
