// The decode thread budget on made-up machines: the switch's readings, the
// placement-aware default, initialisation's steps and the decode worker pool.
#include "dovra-ep-cpu/task_runtime/decode_budget.hpp"

#include <gtest/gtest.h>

#include "dovra-ep-cpu/task_runtime/thread_name.hpp"
#include "fake_cpu_machine.hpp"
#include "testing/fault.hpp"

namespace dovra::ep_cpu {
namespace {

using task_runtime::CpuList;
using task_runtime::Host;
using task_runtime::SchedulerInputs;
using testing::cpu_range;
using testing::FakeCpuMachine;
using testing::smt_cores;

// A single-node machine of `cores` cores with `threads` siblings each, the
// process allowed on every CPU.
struct SmtMachine {
  SmtMachine(uint64_t cores, uint64_t threads) {
    machine.cores(smt_cores(cores, threads));
    host.emplace(machine.root(), cpu_range(0, cores * threads - 1), cores * threads);
  }
  SchedulerInputs inputs(std::optional<std::string> threads, std::optional<std::string> placement = {},
                         std::optional<std::string> affinity = {}) const {
    return SchedulerInputs::for_host(*host, std::move(threads), std::move(affinity), std::move(placement));
  }
  FakeCpuMachine machine;
  std::optional<Host> host;
};

std::optional<CpuList> allowed_of(const SmtMachine& m) { return m.host->allowed_cpus().value(); }

TEST(DecodeThreadBudget, ExplicitSwitchValues) {
  SmtMachine m(4, 2);  // 8 CPUs
  struct Row {
    std::optional<std::string> raw;
    DecodeThreadBudget expected;
  };
  const Row rows[] = {
      {"4", {true, 4}},  {"64", {true, 8}}, {"+8", {true, 8}},
      {"0", {false, 8}}, {"00", {true, 3}}, {"+0", {true, 3}},
      // Not decimals: the placement-aware default (compact, 8 CPUs on 4 cores).
      {" 4", {true, 3}}, {"-1", {true, 3}}, {"4x", {true, 3}}, {"", {true, 3}},
      {std::nullopt, {true, 3}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(decode_thread_budget(allowed_of(m), m.inputs(row.raw)), row.expected)
        << row.raw.value_or("<unset>");
}

TEST(DecodeThreadBudget, PlacementAwareDefault) {
  struct Row {
    uint64_t cores, threads;
    uint64_t compact, spread;
  };
  const Row rows[] = {{4, 2, 3, 4}, {8, 2, 7, 8}, {2, 2, 1, 2}, {1, 2, 1, 1}, {6, 1, 2, 6}};
  for (const Row& row : rows) {
    SmtMachine m(row.cores, row.threads);
    EXPECT_EQ(decode_thread_budget(allowed_of(m), m.inputs({}, "compact")).threads, row.compact)
        << row.cores << "x" << row.threads;
    EXPECT_EQ(decode_thread_budget(allowed_of(m), m.inputs({}, "spread")).threads, row.spread)
        << row.cores << "x" << row.threads;
  }
}

TEST(DecodeThreadBudget, DefaultFollowsTheAllowedSetAndTheTopology) {
  SmtMachine m(8, 2);  // 16 CPUs
  // Confined to 4 CPUs of 4 cores: o = 4, v = 1; spread uses the 4 cores.
  EXPECT_EQ(decode_thread_budget(CpuList{0, 1, 2, 3}, m.inputs({}, "spread")),
            (DecodeThreadBudget{true, 4}));
  // An unknown allowed set counts every core of the machine.
  EXPECT_EQ(decode_thread_budget(std::nullopt, m.inputs({}, "spread")),
            (DecodeThreadBudget{true, 8}));
  // A known but empty allowed set: half the machine.
  EXPECT_EQ(decode_thread_budget(CpuList{}, m.inputs({})), (DecodeThreadBudget{true, 7}));

  FakeCpuMachine bare;  // no topology to read
  Host host(bare.root(), cpu_range(0, 11), 12);
  EXPECT_EQ(decode_thread_budget(cpu_range(0, 11), SchedulerInputs::for_host(host, {}, {}, {})),
            (DecodeThreadBudget{true, 5}));
}

TEST(DecodeThreadBudget, InvalidPlacementFailsOnlyTheDefault) {
  SmtMachine m(4, 2);
  EXPECT_EQ(dovra::testing::fault_message(
                [&] { (void)decode_thread_budget(allowed_of(m), m.inputs({}, "Spread")); }),
            "invalid CPU scheduler configuration: TALVO_CPU_DECODE_PLACEMENT=`Spread` is not a "
            "recognized placement mode; accepted modes are `compact` (default), `spread`");
  EXPECT_EQ(decode_thread_budget(allowed_of(m), m.inputs("4", "Spread")),
            (DecodeThreadBudget{true, 4}));
}

TEST(DecodeThreadSwitch, SettingDefaultInUseAndWorkerPoolSize) {
  SmtMachine m(4, 2);  // 8 CPUs
  struct Row {
    std::optional<std::string> raw;
    std::optional<uint64_t> setting;
    bool default_in_use;
    std::optional<uint64_t> pool;
  };
  const Row rows[] = {
      {"4", 4, false, 4},         {"64", 64, false, 8},       {"0", {}, false, {}},
      {"00", {}, false, {}},      {"+8", 8, false, 8},        {" 4", {}, true, 4},
      {"-1", {}, true, 4},        {"4x", {}, true, 4},        {"", {}, true, 4},
      {"+", {}, true, 4},         {std::nullopt, {}, true, 4},
      {"99999999999999999999", {}, true, 4},
  };
  for (const Row& row : rows) {
    SchedulerInputs in = m.inputs(row.raw);
    std::string label = row.raw.value_or("<unset>");
    EXPECT_EQ(decode_threads_setting(in), row.setting) << label;
    EXPECT_EQ(decode_threads_default_in_use(in), row.default_in_use) << label;
    EXPECT_EQ(decode_thread_count(in), row.pool) << label;
  }
}

TEST(DecodeThreadSwitch, WorkerPoolDefaultGrowsWithTheLogOfTheMachine) {
  struct Row {
    uint64_t cpus, expected;
  };
  const Row rows[] = {{1, 1}, {2, 2}, {3, 3}, {4, 3}, {8, 4}, {16, 5}, {64, 7}, {128, 8}, {512, 8}};
  FakeCpuMachine bare;
  for (const Row& row : rows) {
    Host host(bare.root(), cpu_range(0, row.cpus - 1), row.cpus);
    EXPECT_EQ(decode_thread_count(SchedulerInputs::for_host(host, {}, {}, {})), row.expected)
        << row.cpus;
  }
}

// Records what initialisation asked of the process instead of doing it.
struct RecordedActions {
  std::vector<std::pair<uint64_t, CpuList>> kept;  // budget, worker CPUs
  std::vector<std::pair<uint64_t, std::string>> pools;  // threads, name of thread 0
  support::Result<void, std::string> pool_result = support::ok;

  DecodeBudgetActions actions() {
    DecodeBudgetActions a;
    a.keep_worker_cpus = [this](uint64_t b, const CpuList& cpus) { kept.emplace_back(b, cpus); };
    a.build_global_pool = [this](task_runtime::WorkPoolOptions options) {
      pools.emplace_back(options.threads, options.thread_name(0));
      return pool_result;
    };
    return a;
  }
};

std::string run_steps(const SchedulerInputs& in, RecordedActions& recorded) {
  ::testing::internal::CaptureStderr();
  auto applied = apply_decode_budget_steps(in, recorded.actions());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(applied) << applied.error();
  return err;
}

TEST(DecodeBudgetAtInitialisation, KeepsWorkersOnTheBudgetCpusAndSizesTheGlobalPool) {
  SmtMachine m(4, 2);
  RecordedActions recorded;
  std::string err = run_steps(m.inputs(" 4 "), recorded);  // initialisation trims
  // The CPUs are recorded for dovra's workers; the calling thread is never re-pinned.
  EXPECT_EQ(recorded.kept, (std::vector<std::pair<uint64_t, CpuList>>{{4, {0, 1, 4, 5}}}));
  EXPECT_EQ(recorded.pools, (std::vector<std::pair<uint64_t, std::string>>{{4, "vorq-prefill-0"}}));
  EXPECT_EQ(err,
            "talvo: CPU decode budget 4 confines dovra's own unpinned worker threads to 4 CPUs "
            "[0, 1, 4, 5] (the calling thread keeps its affinity; prefill/MLAS + decode stay off "
            "the rest of the machine)\n"
            "talvo: CPU decode budget 4 bounded the global worker pool (prefill/MLAS parallelism "
            "capped at 4 workers)\n");
}

TEST(DecodeBudgetAtInitialisation, WarnsAboutSiblingsAndReportsRefusals) {
  SmtMachine m(4, 2);
  RecordedActions recorded;
  recorded.pool_result = support::err(std::string("already built"));
  std::string err = run_steps(m.inputs("64"), recorded);
  EXPECT_EQ(recorded.pools.at(0).first, 8u);
  EXPECT_EQ(err,
            "talvo: CPU decode budget 8 exceeds the 4 physical cores available to this process; "
            "the surplus workers are SMT siblings that contend rather than add throughput, and "
            "they cost both CPU per inference and a larger one-off pool construction. Consider "
            "TALVO_CPU_DECODE_THREADS=4 unless a measurement on this host says otherwise\n"
            "talvo: CPU decode budget 8 confines dovra's own unpinned worker threads to 8 CPUs "
            "[0, 1, 2, 3, 4, 5, 6, 7] (the calling thread keeps its affinity; prefill/MLAS + "
            "decode stay off the rest of the machine)\n"
            "talvo: CPU decode budget 8: the global worker pool was already built and cannot be "
            "resized (already built); set the budget before the first inference to bound "
            "prefill/MLAS parallelism\n");
}

// The global pool is sized by one rule whoever builds it first: the budget
// when the decode-thread switch holds a positive count, else the task pool's.
TEST(GlobalPoolOptions, OneRuleForEveryFirstBuilder) {
  SmtMachine m(4, 2);  // 8 CPUs
  struct Row {
    std::optional<std::string> raw;
    uint64_t task_threads;
    uint64_t threads;
    std::string name0;
  };
  const Row rows[] = {
      {"2", 8, 2, "vorq-prefill-0"},     {" 3 ", 8, 3, "vorq-prefill-0"},
      {"64", 2, 8, "vorq-prefill-0"},    {std::nullopt, 2, 2, "dovra-pool-0"},
      {"0", 5, 5, "dovra-pool-0"},       {"two", 3, 3, "dovra-pool-0"},
  };
  for (const Row& row : rows) {
    task_runtime::WorkPoolOptions options = global_pool_options(m.inputs(row.raw), row.task_threads);
    std::string label = row.raw.value_or("<unset>");
    EXPECT_EQ(options.threads, row.threads) << label;
    std::string name = options.thread_name ? options.thread_name(0) : "dovra-pool-0";
    EXPECT_EQ(name, row.name0) << label;
    EXPECT_TRUE(static_cast<bool>(options.start)) << label;
  }
}

TEST(DecodeBudgetAtInitialisation, ExplicitAffinityLeavesTheCpusAlone) {
  SmtMachine m(4, 2);
  RecordedActions recorded;
  std::string err = run_steps(m.inputs("2", {}, "compact"), recorded);
  EXPECT_TRUE(recorded.kept.empty());
  EXPECT_EQ(recorded.pools.size(), 1u);
  EXPECT_EQ(err.substr(0, err.find('\n') + 1),
            "talvo: CPU decode budget 2 bounds the prefill/MLAS worker pool; process CPU affinity "
            "is left to the explicit TALVO_CPU_DECODE_AFFINITY setting\n");
}

TEST(DecodeBudgetAtInitialisation, NothingWithoutAPositiveDecimal) {
  SmtMachine m(4, 2);
  for (std::optional<std::string> raw : {std::optional<std::string>{}, std::optional<std::string>{"0"},
                                         std::optional<std::string>{"four"}}) {
    RecordedActions recorded;
    EXPECT_EQ(run_steps(m.inputs(raw), recorded), "") << raw.value_or("<unset>");
    EXPECT_TRUE(recorded.kept.empty());
    EXPECT_TRUE(recorded.pools.empty());
  }
}

// Two nodes whose CPUs are this machine's first CPUs, so the pool's pins work.
struct TwoNodeMachine {
  TwoNodeMachine() {
    machine.cores({{0}, {1}, {2}, {3}}).node(0, "0-1").node(1, "2-3");
    host.emplace(machine.root(), cpu_range(0, 3), 4);
  }
  FakeCpuMachine machine;
  std::optional<Host> host;
};

TEST(DecodeWorkerPool, NamedPinnedThreadsOnThePlannedCpus) {
  CpuList real = task_runtime::process_allowed_cpus().value();
  if (real.size() < 4 || real[3] != 3) GTEST_SKIP() << "needs CPUs 0-3";
  TwoNodeMachine m;
  ::testing::internal::CaptureStderr();
  auto pool = build_decode_worker_pool(2, SchedulerInputs::for_host(*m.host, {}, {}, {}));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_NE(pool.value(), nullptr);
  EXPECT_EQ(pool.value()->thread_count(), 2u);
  EXPECT_TRUE(err.starts_with("talvo: native CPU worker affinity policy: TALVO_CPU_DECODE_AFFINITY "
                              "unset and host has 2 usable NUMA nodes;"))
      << err;
  EXPECT_NE(err.find(". This configures CPU kernels only and does not select the decode backend\n"),
            std::string::npos);

  std::optional<std::string> name;
  CpuList cpus;
  pool.value()->run([&] {
    name = task_runtime::current_thread_name();
    cpus = task_runtime::process_allowed_cpus().value();
  });
  // Worker k runs on CPU k of node 0's plan.
  ASSERT_TRUE(name.has_value());
  uint64_t k = *name == "talvo-decode-0" ? 0 : 1;
  EXPECT_EQ(*name, fmt::format("talvo-decode-{}", k));
  EXPECT_EQ(cpus, CpuList{k});
}

TEST(DecodeWorkerPool, NoCountNoPoolAndAffinityErrors) {
  TwoNodeMachine m;
  EXPECT_EQ(build_decode_worker_pool(std::nullopt, SchedulerInputs::for_host(*m.host, {}, {}, {}))
                .value(),
            nullptr);
  auto refused = build_decode_worker_pool(2, SchedulerInputs::for_host(*m.host, {}, "node:7", {}));
  EXPECT_TRUE(refused.error().starts_with(
      "TALVO_CPU_DECODE_AFFINITY=`node:7` is not a usable decode-affinity selector;"))
      << refused.error();
}

}  // namespace
}  // namespace dovra::ep_cpu
