#include "dovra-session/executor/run/step_selection.hpp"

#include <vector>

#include "dovra-ep-cpu/cpu_ep.hpp"

namespace dovra::session {

// The kernel's own choice, so the planned shape is the one Resize checks.
ScalePair aspect_policy_scale(std::string_view policy, ScalePair first, std::span<const ScalePair> rest) {
  std::vector<ScalePair> ratios{first};
  ratios.insert(ratios.end(), rest.begin(), rest.end());
  return ep_cpu::resize_aspect_scale(policy == "not_larger", ratios);
}

}  // namespace dovra::session
