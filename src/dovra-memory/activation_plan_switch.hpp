// Whether runs measure their activation memory plan, and the one-byte cache
// the diagnostic switches keep their answer in.
//
// Planning walks the whole graph after every top-level run, so it happens
// only on request: `DOVRA_ACTIVATION_MEMORY_PLAN`, or the execution phase
// profile (`DOVRA_EXEC_PHASE_PROFILE`), which reports the plan's bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovra::memory {

inline constexpr const char* kActivationPlanVar = "DOVRA_ACTIVATION_MEMORY_PLAN";
inline constexpr const char* kExecPhaseProfileVar = "DOVRA_EXEC_PHASE_PROFILE";

// A diagnostic switch's value is on only as exactly "1" or "true" in any
// ASCII case; nothing is trimmed, so " 1" and "yes" are off, as is unset.
bool diagnostic_switch_on(std::optional<std::string_view> value);

// The plan switch from the two variables' values: the plan variable when it
// is on, else the profile variable. Any other plan value, "0" included,
// leaves the answer to the profile.
bool activation_plan_switch_on(std::optional<std::string_view> plan_value,
                               std::optional<std::string_view> profile_value);

// A switch's answer in one byte: not read yet, off or on. The first answer
// stored wins, whichever thread stores it; later askers get that one.
class CachedSwitch {
 public:
  std::optional<bool> cached() const {
    uint8_t s = state_.load(std::memory_order_acquire);
    if (s == kUnread) return std::nullopt;
    return s == kOn;
  }
  // Stores `answer` unless an answer is there already; returns the stored one.
  bool store(bool answer) {
    uint8_t expected = kUnread;
    if (state_.compare_exchange_strong(expected, answer ? kOn : kOff, std::memory_order_acq_rel)) return answer;
    return expected == kOn;
  }

 private:
  static constexpr uint8_t kUnread = 0, kOff = 1, kOn = 2;
  std::atomic<uint8_t> state_{kUnread};
};

using EnvReader = std::optional<std::string> (*)(const char* name);

// The report switch against `cell`: its cached answer, else the plan
// variable, else the profile variable; an off answer loses to an on answer
// another thread stored first.
bool activation_plan_report_enabled(CachedSwitch& cell, EnvReader read);

// The switch as the process's environment sets it, read on the first call;
// that answer holds for the life of the process.
bool activation_plan_report_enabled();
// The run loop's name for the same process-wide answer.
inline bool activation_memory_plan_enabled() { return activation_plan_report_enabled(); }

}  // namespace dovra::memory
