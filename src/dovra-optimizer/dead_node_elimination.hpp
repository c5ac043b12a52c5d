// Dead-node elimination: removes every node none of whose outputs can reach
// a graph output, so folded leftovers and dead branches are neither planned
// nor executed.
//
// Liveness follows the nodes' listed inputs and, for a live node that holds
// body graphs (If, Loop, Scan), the outer values those bodies read by name,
// nested bodies included: the producer of a value only a body captures
// stays.
#pragma once

#include "dovra-optimizer/pass.hpp"

namespace dovra::optimizer {

class DeadNodeElimination final : public GraphPass {
 public:
  std::string_view name() const override { return "DeadNodeElimination"; }
  // Never fails.
  PassResult<> run(ir::Graph& graph, const ByteSourceRef& weights) const override;
};

}  // namespace dovra::optimizer
