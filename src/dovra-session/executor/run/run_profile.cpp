#include "dovra-session/executor/run/run_profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "dovra-support/env.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::session {

bool detail::read_exec_phase_profile() {
  std::optional<std::string> value = support::read_env(memory::kExecPhaseProfileVar);
  return exec_phase_profile_switch.store(
      memory::diagnostic_switch_on(value ? std::optional<std::string_view>(*value) : std::nullopt));
}

namespace {

double millis(std::chrono::nanoseconds d) {
  // Whole seconds plus the nanoseconds below them, as the report's readers expect.
  uint64_t ns = static_cast<uint64_t>(d.count());
  return (static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9) * 1000.0;
}

}  // namespace

void PhaseProfile::record(std::string_view name, unsigned __int128 amount) {
  auto guard = table.lock();
  if (!guard) return;
  auto it = (*guard)->find(name);
  if (it == (*guard)->end()) it = (*guard)->emplace(std::string(name), PhaseStat{}).first;
  it->second.total += amount;
  it->second.count += 1;
}

PhaseProfileTable PhaseProfile::snapshot() {
  auto guard = table.lock();
  return guard ? **guard : PhaseProfileTable{};
}

PhaseProfileTable PhaseProfile::take() {
  auto guard = table.lock();
  return guard ? std::exchange(**guard, {}) : PhaseProfileTable{};
}

PhaseProfile& exec_phase_profile() {
  // Lives until the process ends: recordings may come from pool threads
  // during static destruction.
  static PhaseProfile* profile = new PhaseProfile;
  return *profile;
}

void record_exec_phase(std::string_view name, unsigned __int128 amount) {
  if (!exec_phase_profile_enabled()) return;
  exec_phase_profile().record(name, amount);
}

PhaseProfileTable exec_phase_profile_snapshot() { return exec_phase_profile().snapshot(); }
PhaseProfileTable take_exec_phase_profile() { return exec_phase_profile().take(); }

void PhaseTimer::finish() { record_exec_phase_elapsed(*this); }

void record_exec_phase_elapsed(PhaseTimer& timer) {
  if (!timer.start_) return;
  auto elapsed = std::chrono::steady_clock::now() - *timer.start_;
  timer.start_.reset();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  record_exec_phase(timer.name_, static_cast<unsigned __int128>(secs.count()) * 1'000'000'000u +
                                     static_cast<unsigned __int128>(nanos.count()));
}

void add_op_sample(OpProfile& profile, const std::string& op_type, std::chrono::nanoseconds elapsed) {
  OpProfileEntry& entry = profile[op_type];
  int64_t sum = 0;
  if (__builtin_add_overflow(entry.total.count(), elapsed.count(), &sum)) support::panic("overflow when adding durations");
  entry.total = std::chrono::nanoseconds(sum);
  entry.calls += 1;
}

void report_op_profile(std::chrono::nanoseconds pass_total, const OpProfile& profile, std::ostream& out) {
  double total_ms = millis(pass_total);
  std::string text = fmt::format("[talvo-profile] node execution: {:.3f} ms\n", total_ms);
  text += "[talvo-profile] op_type,total_ms,percent,calls\n";
  std::vector<const OpProfile::value_type*> rows;
  rows.reserve(profile.size());
  for (const auto& row : profile) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->second.total > b->second.total; });
  for (const auto* row : rows) {
    double ms = millis(row->second.total);
    double percent = total_ms == 0.0 ? 0.0 : ms / total_ms * 100.0;
    text += fmt::format("[talvo-profile] {},{:.3f},{:.2f},{}\n", row->first, ms, percent, row->second.calls);
  }
  out << text << std::flush;
}

}  // namespace dovra::session
