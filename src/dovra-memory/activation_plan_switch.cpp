#include "dovra-memory/activation_plan_switch.hpp"

#include <string>

#include "dovra-support/ascii.hpp"
#include "dovra-support/env.hpp"

namespace dovra::memory {
namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

}  // namespace

bool diagnostic_switch_on(std::optional<std::string_view> value) {
  return value && (*value == "1" || support::ascii_iequals(*value, "true"));
}

bool activation_plan_switch_on(std::optional<std::string_view> plan_value,
                               std::optional<std::string_view> profile_value) {
  return diagnostic_switch_on(plan_value) || diagnostic_switch_on(profile_value);
}

bool activation_memory_plan_enabled() {
  // The profile variable is read only when the plan variable leaves the
  // answer open; a function-local static makes the first answer stick,
  // whichever thread asks first.
  static const bool enabled = [] {
    const std::optional<std::string> plan = support::read_env(kActivationPlanVar);
    if (diagnostic_switch_on(view_of(plan))) return true;
    return diagnostic_switch_on(view_of(support::read_env(kExecPhaseProfileVar)));
  }();
  return enabled;
}

}  // namespace dovra::memory
