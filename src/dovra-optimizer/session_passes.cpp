#include "dovra-optimizer/session_passes.hpp"

#include "dovra-optimizer/constant_folding.hpp"
#include "dovra-optimizer/dead_node_elimination.hpp"

namespace dovra::optimizer {

std::vector<std::shared_ptr<GraphPass>> session_pass_list() {
  return {std::make_shared<ConstantFolding>(), std::make_shared<DeadNodeElimination>()};
}

}  // namespace dovra::optimizer
