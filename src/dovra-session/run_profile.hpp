// Opt-in timing of runs: named phase samples (DOVRA_EXEC_PHASE_PROFILE) and
// the per-operator report of the step loop (TALVO_PROFILE_OPS). Both cost
// nothing when their switch is off: callers check before reading a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dovra::session {

// DOVRA_EXEC_PHASE_PROFILE: "1" or "true" in any ASCII case; read once.
bool exec_phase_profile_enabled();

// One sample: a span's nanoseconds or a byte count, under its name.
struct ExecPhaseSample {
  std::string name;
  uint64_t value = 0;
};

// Adds a sample to the process-wide list.
void record_exec_phase(std::string_view name, uint64_t value);
// Takes every sample recorded so far, oldest first.
std::vector<ExecPhaseSample> take_exec_phase_samples();

// A span that records its elapsed nanoseconds when it ends, only when phase
// profiling was on when it started.
class PhaseSpan {
 public:
  explicit PhaseSpan(std::string_view name);
  ~PhaseSpan() { finish(); }
  PhaseSpan(const PhaseSpan&) = delete;
  PhaseSpan& operator=(const PhaseSpan&) = delete;
  void finish();

 private:
  std::string_view name_;
  std::optional<std::chrono::steady_clock::time_point> start_;
};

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
