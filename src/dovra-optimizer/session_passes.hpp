// The session's own optimizer list, run before the executor build when the
// session's optimization level is basic or all.
#pragma once

#include <memory>
#include <vector>

#include "dovra-optimizer/pass.hpp"

namespace dovra::optimizer {

// ConstantFolding, then DeadNodeElimination.
std::vector<std::shared_ptr<GraphPass>> session_pass_list();

}  // namespace dovra::optimizer
