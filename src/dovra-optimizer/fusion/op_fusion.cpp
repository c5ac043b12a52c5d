#include "dovra-optimizer/fusion/op_fusion.hpp"

#include <set>
#include <utility>

#include "dovra-optimizer/fusion/predicates.hpp"

namespace dovra::optimizer {
namespace {

using ir::NodeId;
using ir::ValueId;

constexpr const char* kFusedDomain = "com.microsoft";

// The producers of the match's inputs and their ancestors up to `depth`
// levels, each expanded once, computed before the rewrite removes anything.
std::vector<NodeId> reexamination_cone(const ir::Graph& g, const FusionMatch& m, size_t depth) {
  std::vector<std::pair<NodeId, size_t>> stack;
  for (ValueId v : m.inputs)
    if (const ir::Value* value = g.try_value(v); value && value->producer) stack.emplace_back(*value->producer, 0);
  std::vector<NodeId> cone;
  NodeSet visited;
  while (!stack.empty()) {
    auto [n, d] = stack.back();
    stack.pop_back();
    if (!visited.insert(n).second) continue;
    cone.push_back(n);
    if (d >= depth) continue;
    for (const std::optional<ValueId>& in : g.node(n).inputs)
      if (in)
        if (const ir::Value* value = g.try_value(*in); value && value->producer)
          stack.emplace_back(*value->producer, d + 1);
  }
  return cone;
}

// Ascending live ids merged with the ordered revisit set; an id heading
// both is taken once.
class Candidates {
 public:
  explicit Candidates(std::vector<NodeId> ids) : ids_(std::move(ids)) {}
  std::optional<NodeId> next() {
    if (revisit_.empty()) {
      if (pos_ < ids_.size()) return ids_[pos_++];
      return std::nullopt;
    }
    const NodeId s = *revisit_.begin();
    if (pos_ < ids_.size() && ids_[pos_] <= s) {
      if (ids_[pos_] == s) revisit_.erase(revisit_.begin());
      return ids_[pos_++];
    }
    revisit_.erase(revisit_.begin());
    return s;
  }
  void revisit(NodeId n) { revisit_.insert(n); }

 private:
  std::vector<NodeId> ids_;
  size_t pos_ = 0;
  std::set<NodeId> revisit_;
};

}  // namespace

OpFusion OpFusion::with_default_patterns() {
  std::vector<FusionPattern> patterns;
  patterns.push_back(FusionPattern::attention());
  patterns.push_back(FusionPattern::sequence("MatMul+Bias+Relu", {"MatMul", "Add", "Relu"}, "FusedGemm"));
  patterns.push_back(FusionPattern::layer_norm());
  patterns.push_back(FusionPattern::gelu());
  patterns.push_back(FusionPattern::sequence("MatMul+Bias", {"MatMul", "Add"}, "FusedMatMulBias"));
  return OpFusion(std::move(patterns));
}

PassResult<> OpFusion::run(ir::Graph& graph, const ByteSourceRef&) const {
  for (const FusionPattern& pattern : patterns_)
    if (auto swept = sweep(pattern, graph); !swept) return swept;
  return support::ok;
}

PassResult<> OpFusion::sweep(const FusionPattern& pattern, ir::Graph& graph) const {
  Candidates candidates(graph.nodes.ids());
  while (std::optional<NodeId> t = candidates.next()) {
    std::optional<FusionMatch> match = pattern.match_at(graph, *t);
    if (!match) continue;
    const std::vector<NodeId> cone = reexamination_cone(graph, *match, pattern.depth());
    const NodeId fused = DOVRA_TRY(apply(pattern, graph, *match));
    candidates.revisit(fused);
    for (NodeId n : cone)
      if (graph.try_node(n)) candidates.revisit(n);
  }
  return support::ok;
}

PassResult<NodeId> OpFusion::apply(const FusionPattern& pattern, ir::Graph& graph, const FusionMatch& match) const {
  std::optional<FusedNodeSpec> spec = pattern.node_spec(graph, match);
  if (!spec) return support::err(PassError{PassError::FusionNotApplied{pattern.name()}});
  for (auto it = match.nodes.rbegin(); it != match.nodes.rend(); ++it) graph.remove_node(*it);
  if (!graph.try_value(match.output)) return support::err(PassError{PassError::FusionNotApplied{pattern.name()}});
  ir::Node node;
  node.op_type = pattern.fused_op_type();
  node.domain = kFusedDomain;
  for (ValueId in : spec->inputs) node.inputs.emplace_back(in);
  node.outputs = {match.output};
  node.attributes = std::move(spec->attributes);
  graph.opset_imports.try_emplace(kFusedDomain, 1);
  return graph.add_node(std::move(node));
}

}  // namespace dovra::optimizer
