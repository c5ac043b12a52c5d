// Opt-in timing of runs: the process-wide phase table (DOVRA_EXEC_PHASE_PROFILE)
// and the per-operator report of the step loop (TALVO_PROFILE_OPS). Both cost
// nothing when their switch is off: no clock is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dovra-memory/activation_plan_switch.hpp"
#include "dovra-support/poison_mutex.hpp"

namespace dovra::session {

namespace detail {
inline memory::CachedSwitch exec_phase_profile_switch;
bool read_exec_phase_profile();
}  // namespace detail

// DOVRA_EXEC_PHASE_PROFILE: exactly "1", or "true" in any ASCII case (not
// trimmed); read once, and that answer holds for the process. Inline, as
// every kernel step asks.
inline bool exec_phase_profile_enabled() {
  if (std::optional<bool> cached = detail::exec_phase_profile_switch.cached()) return *cached;
  return detail::read_exec_phase_profile();
}
// Whether runs produce the activation memory plan report: the plan switch
// or the profile switch; read once.
using memory::activation_plan_report_enabled;

// Everything recorded under one phase name: the sum of the amounts
// (nanoseconds or bytes) and how many there were.
struct PhaseStat {
  unsigned __int128 total = 0;
  uint64_t count = 0;
  friend bool operator==(const PhaseStat&, const PhaseStat&) = default;
};
using PhaseProfileTable = std::map<std::string, PhaseStat, std::less<>>;

// A phase table behind a lock. A recording that fails while it holds the
// lock poisons it, and every later recording is skipped.
class PhaseProfile {
 public:
  void record(std::string_view name, unsigned __int128 amount);
  // Empty once poisoned.
  PhaseProfileTable snapshot();
  PhaseProfileTable take();

  support::PoisonMutex<PhaseProfileTable> table;
};

// The process-wide table, created on first use and never cleared by the
// run path.
PhaseProfile& exec_phase_profile();

// Adds `amount` to the process-wide entry of `name` when the profile is on;
// does nothing (beyond one cached read) when it is off.
void record_exec_phase(std::string_view name, unsigned __int128 amount);
// What the process-wide table holds; `take` empties it, for whoever prints it.
PhaseProfileTable exec_phase_profile_snapshot();
PhaseProfileTable take_exec_phase_profile();

// A phase being timed: it reads the clock only when the profile was on when
// it started. Recording ends it; one still running when it goes out of
// scope is recorded then.
class PhaseTimer {
 public:
  // Inline, so that with the profile off a step's timers cost one test each.
  explicit PhaseTimer(std::string_view name) : name_(name) {
    if (exec_phase_profile_enabled()) start_ = std::chrono::steady_clock::now();
  }
  ~PhaseTimer() {
    if (start_) finish();
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;
  void finish();

  std::string_view name() const { return name_; }
  bool started() const { return start_.has_value(); }

 private:
  friend void record_exec_phase_elapsed(PhaseTimer& timer);
  std::string_view name_;
  std::optional<std::chrono::steady_clock::time_point> start_;
};
// The run loop's name for a timer that records when its scope ends.
using PhaseSpan = PhaseTimer;

// Records the nanoseconds since the timer started, once; a timer that never
// started records nothing.
void record_exec_phase_elapsed(PhaseTimer& timer);

// Per operator type: total dispatch time and number of calls in one pass.
struct OpProfileEntry {
  std::chrono::nanoseconds total{0};
  uint64_t calls = 0;
};
using OpProfile = std::unordered_map<std::string, OpProfileEntry>;

// Adds one timed dispatch; an overflowing total is an internal fault.
void add_op_sample(OpProfile& profile, const std::string& op_type, std::chrono::nanoseconds elapsed);

// Writes the "[talvo-profile]" table for one pass, slowest first.
void report_op_profile(std::chrono::nanoseconds pass_total, const OpProfile& profile, std::ostream& out);

}  // namespace dovra::session
