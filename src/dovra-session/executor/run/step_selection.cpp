#include "dovra-session/executor/run/step_selection.hpp"

namespace dovra::session {

ScalePair aspect_policy_scale(std::string_view policy, ScalePair first, std::span<const ScalePair> rest) {
  using u128 = unsigned __int128;
  const bool not_larger = policy == "not_larger";
  ScalePair current = first;
  for (const ScalePair& next : rest) {
    u128 lhs = static_cast<u128>(next.first) * current.second;
    u128 rhs = static_cast<u128>(current.first) * next.second;
    if (not_larger ? lhs < rhs : lhs > rhs) current = next;
  }
  return current;
}

}  // namespace dovra::session
