// Operator fusion: replaces recognised groups of default-domain operators by
// one fused "com.microsoft" operator that the CPU provider runs as a single
// kernel (FusedAttention, FusedGemm, LayerNormalization, Gelu,
// FusedMatMulBias).
//
// Each pattern sweeps the graph once in ascending node id order. After a
// rewrite the fused node and the producers above it, up to the pattern's
// depth, are examined again, so chains that only line up after a fusion are
// still found; ids below the current position are taken before the sweep
// goes on. A fused node writes the final node's output value itself, so
// graph outputs keep their ids, names and order. Running the pass again on
// its own result changes nothing.
#pragma once

#include <vector>

#include "dovra-optimizer/fusion/fusion_pattern.hpp"
#include "dovra-optimizer/pass.hpp"

namespace dovra::optimizer {

class OpFusion final : public GraphPass {
 public:
  explicit OpFusion(std::vector<FusionPattern> patterns) : patterns_(std::move(patterns)) {}
  // Attention, MatMul+Bias+Relu, LayerNorm, Gelu, MatMul+Bias, in that order.
  static OpFusion with_default_patterns();

  std::string_view name() const override { return "OpFusion"; }
  // The initializer byte source is not read: the constants the patterns
  // test are small inline initializers.
  PassResult<> run(ir::Graph& graph, const ByteSourceRef& weights) const override;

  // Replaces the match by the fused node and returns its id. The graph is
  // unchanged when the node spec no longer holds; a match output gone after
  // the removals fails with the removals kept.
  PassResult<ir::NodeId> apply(const FusionPattern& pattern, ir::Graph& graph, const FusionMatch& match) const;

  const std::vector<FusionPattern>& patterns() const { return patterns_; }

 private:
  PassResult<> sweep(const FusionPattern& pattern, ir::Graph& graph) const;

  std::vector<FusionPattern> patterns_;
};

}  // namespace dovra::optimizer
