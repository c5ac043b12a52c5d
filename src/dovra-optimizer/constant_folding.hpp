// Constant folding: nodes whose single result can be computed while the graph
// is optimised become inline initializers holding that result.
//
// It aims at the shape arithmetic exporters leave behind (Shape of values
// with static dims, Constant, small integer Add/Sub/Mul, Concat, Reshape and
// Transpose of constants) and cascades through every chain of them in one
// run. Only the folded nodes are removed; producers and initializers that
// lose their last consumer stay for dead-node elimination.
#pragma once

#include "dovra-optimizer/pass.hpp"

namespace dovra::optimizer {

class ConstantFolding final : public GraphPass {
 public:
  std::string_view name() const override { return "ConstantFolding"; }
  // Never fails: a node that cannot be folded is left as it is.
  PassResult<> run(ir::Graph& graph, const ByteSourceRef& weights) const override;
};

}  // namespace dovra::optimizer
