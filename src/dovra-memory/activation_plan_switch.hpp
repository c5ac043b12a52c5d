// Whether runs measure their activation memory plan.
//
// Planning walks the whole graph after every top-level run, so it happens
// only on request: `DOVRA_ACTIVATION_MEMORY_PLAN`, or the execution phase
// profile (`DOVRA_EXEC_PHASE_PROFILE`), which reports the plan's bytes.
#pragma once

#include <optional>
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

// The switch as the process's environment sets it, read on the first call;
// that answer holds for the life of the process.
bool activation_memory_plan_enabled();

}  // namespace dovra::memory
