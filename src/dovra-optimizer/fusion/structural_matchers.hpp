// The matchers and node-spec builders of the structural fusion kinds
// (layer normalisation, attention, erf GELU). A builder re-checks the match
// from the node list alone, so the rewrite never trusts stale match data.
#pragma once

#include <optional>
#include <vector>

#include "dovra-optimizer/fusion/fusion_pattern.hpp"

namespace dovra::optimizer {

std::optional<FusionMatch> layer_norm_match(const ir::Graph& g, ir::NodeId anchor);
std::optional<FusedNodeSpec> layer_norm_spec(const ir::Graph& g, const std::vector<ir::NodeId>& nodes);
// The one axis a keepdims ReduceMean reduces, as written.
std::optional<int64_t> single_reduction_axis(const ir::Graph& g, const ir::Node& reduce_mean);

struct AttentionMatch {
  std::vector<ir::NodeId> nodes;
  bool has_mask = false;
  ir::ValueId mask;
  ir::ValueId q, k, v;
  float scale = 1.0f;
  ir::ValueId output;
  int64_t k_transposed = 1;
};
std::optional<AttentionMatch> attention_match(const ir::Graph& g, ir::NodeId anchor);
std::optional<FusedNodeSpec> attention_spec(const ir::Graph& g, const std::vector<ir::NodeId>& nodes);

struct GeluMatch {
  std::vector<ir::NodeId> nodes;
  ir::ValueId x;
  ir::ValueId output;
};
std::optional<GeluMatch> gelu_match(const ir::Graph& g, ir::NodeId anchor);
std::optional<FusedNodeSpec> gelu_spec(const ir::Graph& g, const std::vector<ir::NodeId>& nodes);

}  // namespace dovra::optimizer
