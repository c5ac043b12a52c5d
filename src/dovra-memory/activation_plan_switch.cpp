#include "dovra-memory/activation_plan_switch.hpp"

#include "dovra-support/ascii.hpp"
#include "dovra-support/env.hpp"

namespace dovra::memory {
namespace {

bool variable_on(EnvReader read, const char* name) {
  const std::optional<std::string> value = read(name);
  return value && diagnostic_switch_on(std::string_view(*value));
}

}  // namespace

bool diagnostic_switch_on(std::optional<std::string_view> value) {
  return value && (*value == "1" || support::ascii_iequals(*value, "true"));
}

bool activation_plan_switch_on(std::optional<std::string_view> plan_value,
                               std::optional<std::string_view> profile_value) {
  return diagnostic_switch_on(plan_value) || diagnostic_switch_on(profile_value);
}

bool activation_plan_report_enabled(CachedSwitch& cell, EnvReader read) {
  if (auto cached = cell.cached()) return *cached;
  // The profile variable is read only when the plan variable leaves the
  // answer open.
  if (variable_on(read, kActivationPlanVar) || variable_on(read, kExecPhaseProfileVar)) return cell.store(true);
  return cell.store(false);
}

bool activation_plan_report_enabled() {
  static CachedSwitch cell;
  return activation_plan_report_enabled(cell, support::read_env);
}

}  // namespace dovra::memory
