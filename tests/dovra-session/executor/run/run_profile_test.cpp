// The execution phase table and its switches, and the per-operator report's
// layout: slowest first, three decimals for times, two for percentages.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>

#include "dovra-session/executor/run/run_profile.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::session {
namespace {

using std::chrono::nanoseconds;

TEST(PhaseProfile, SumsAndCountsPerName) {
  PhaseProfile p;
  p.record("exec_kernel.compute", 5);
  p.record("bind_inputs.host_bytes", static_cast<unsigned __int128>(UINT64_MAX));
  p.record("exec_kernel.compute", 7);
  p.record("bind_inputs.host_bytes", static_cast<unsigned __int128>(UINT64_MAX));
  PhaseProfileTable t = p.snapshot();
  // Ordered by name; totals do not wrap at 64 bits.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.begin()->first, "bind_inputs.host_bytes");
  EXPECT_EQ(t.at("bind_inputs.host_bytes"),
            (PhaseStat{static_cast<unsigned __int128>(UINT64_MAX) * 2, 2}));
  EXPECT_EQ(t.at("exec_kernel.compute"), (PhaseStat{12, 2}));
  EXPECT_EQ(p.take(), t);
  EXPECT_TRUE(p.snapshot().empty());
}

TEST(PhaseProfile, APoisonedTableSkipsRecordings) {
  PhaseProfile p;
  p.record("a", 1);
  try {
    auto guard = p.table.lock();
    throw std::runtime_error("recording failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(p.table.is_poisoned());
  p.record("a", 1);
  p.record("b", 1);
  EXPECT_TRUE(p.snapshot().empty());
  p.table.clear_poison();
  EXPECT_EQ(p.snapshot().at("a"), (PhaseStat{1, 1}));
  EXPECT_FALSE(p.snapshot().contains("b"));
}

TEST(PhaseProfile, SwitchValues) {
  struct Row {
    std::optional<std::string_view> value;
    bool on;
  };
  const Row rows[] = {{"1", true},      {"true", true},    {"TRUE", true},  {"tRuE", true},
                      {"yes", false},   {"on", false},     {" 1", false},   {"true ", false},
                      {"0", false},     {"truee", false},  {"", false},     {std::nullopt, false}};
  for (const Row& r : rows) EXPECT_EQ(memory::diagnostic_switch_on(r.value), r.on) << r.value.value_or("<unset>");
}

// The report switch against its own cell and a made-up environment.
std::map<std::string, std::string>& fake_env() {
  static std::map<std::string, std::string> env;
  return env;
}
std::optional<std::string> read_fake(const char* name) {
  auto it = fake_env().find(name);
  if (it == fake_env().end()) return std::nullopt;
  return it->second;
}

TEST(PhaseProfile, ReportSwitchIsReadOnceAndFollowsEitherVariable) {
  struct Row {
    std::optional<std::string> plan, profile;
    bool on;
  };
  const Row rows[] = {
      {"1", std::nullopt, true},
      {std::nullopt, "TRUE", true},  // the profile alone turns the report on
      {"0", "1", true},
      {"on", "yes", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const Row& r : rows) {
    fake_env().clear();
    if (r.plan) fake_env()[memory::kActivationPlanVar] = *r.plan;
    if (r.profile) fake_env()[memory::kExecPhaseProfileVar] = *r.profile;
    memory::CachedSwitch cell;
    EXPECT_EQ(memory::activation_plan_report_enabled(cell, read_fake), r.on);
    // Changing the environment afterwards changes nothing.
    fake_env()[memory::kActivationPlanVar] = r.on ? "0" : "1";
    fake_env()[memory::kExecPhaseProfileVar] = r.on ? "0" : "1";
    EXPECT_EQ(memory::activation_plan_report_enabled(cell, read_fake), r.on);
  }
}

TEST(PhaseProfile, FirstStoredAnswerWins) {
  memory::CachedSwitch cell;
  EXPECT_EQ(cell.cached(), std::nullopt);
  EXPECT_TRUE(cell.store(true));
  EXPECT_TRUE(cell.store(false));  // another thread's later answer loses
  EXPECT_EQ(cell.cached(), true);
}

TEST(PhaseProfile, TimersAndTheProcessTable) {
  // Whatever the process's switch says, a timer records only when started,
  // and only once.
  take_exec_phase_profile();
  {
    PhaseSpan span("run_scoped.size_buffers");
    EXPECT_EQ(span.started(), exec_phase_profile_enabled());
    record_exec_phase_elapsed(span);
    EXPECT_FALSE(span.started());
  }
  record_exec_phase("collect_outputs.top_host_bytes", uint64_t{64});
  PhaseProfileTable t = take_exec_phase_profile();
  if (!exec_phase_profile_enabled()) {
    EXPECT_TRUE(t.empty());
    return;
  }
  EXPECT_EQ(t.at("run_scoped.size_buffers").count, 1u);
  EXPECT_EQ(t.at("collect_outputs.top_host_bytes"), (PhaseStat{64, 1}));
}

TEST(OpProfile, ReportListsOperatorsSlowestFirst) {
  OpProfile profile;
  add_op_sample(profile, "MatMul", nanoseconds(1'500'000));
  add_op_sample(profile, "Relu", nanoseconds(400));
  add_op_sample(profile, "MatMul", nanoseconds(500'000));
  std::ostringstream out;
  report_op_profile(nanoseconds(4'000'000), profile, out);
  EXPECT_EQ(out.str(),
            "[talvo-profile] node execution: 4.000 ms\n"
            "[talvo-profile] op_type,total_ms,percent,calls\n"
            "[talvo-profile] MatMul,2.000,50.00,2\n"
            "[talvo-profile] Relu,0.000,0.01,1\n");
}

TEST(OpProfile, EmptyPassAndZeroTotal) {
  std::ostringstream out;
  report_op_profile(nanoseconds(0), {}, out);
  EXPECT_EQ(out.str(), "[talvo-profile] node execution: 0.000 ms\n[talvo-profile] op_type,total_ms,percent,calls\n");
  OpProfile profile;
  add_op_sample(profile, "Add", nanoseconds(0));
  std::ostringstream zero;
  report_op_profile(nanoseconds(0), profile, zero);
  EXPECT_NE(zero.str().find("[talvo-profile] Add,0.000,0.00,1\n"), std::string::npos);
}

TEST(OpProfile, OverflowingTotalIsAFault) {
  OpProfile profile;
  add_op_sample(profile, "Add", nanoseconds(INT64_MAX));
  EXPECT_THROW(add_op_sample(profile, "Add", nanoseconds(1)), support::InternalFault);
}

}  // namespace
}  // namespace dovra::session
