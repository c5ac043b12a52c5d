// One entry of the operator-fusion table: which default-domain operators it
// recognises, what fused "com.microsoft" operator replaces them, and how far
// above a rewrite the driver looks again for new matches.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dovra-ir/graph.hpp"

namespace dovra::optimizer {

enum class FusionKind : uint8_t { Sequence, LayerNorm, Attention, Gelu };

struct FusionMatch {
  // Pairwise distinct; the anchor first, then in the order fixed per kind.
  std::vector<ir::NodeId> nodes;
  // Distinct values the fused node reads (for the sequence and LayerNorm
  // kinds every external input; they seed the re-examination cone).
  std::vector<ir::ValueId> inputs;
  // The final node's output; the fused node writes this very value.
  ir::ValueId output;
};

struct FusedNodeSpec {
  std::vector<ir::ValueId> inputs;
  std::map<std::string, ir::AttributeValue> attributes;
};

class FusionPattern {
 public:
  // A chain of operators, first element first. Aborts on an empty chain.
  static FusionPattern sequence(std::string name, std::vector<std::string> ops, std::string fused_op_type);
  static FusionPattern layer_norm();
  static FusionPattern attention();
  static FusionPattern gelu();

  const std::string& name() const { return name_; }
  const std::vector<std::string>& ops() const { return ops_; }
  const std::string& fused_op_type() const { return fused_op_type_; }
  FusionKind kind() const { return kind_; }
  // How many producer levels above a rewrite are examined again.
  size_t depth() const;

  // The match anchored at `node`; none for a vacant id or no match.
  std::optional<FusionMatch> match_at(const ir::Graph& g, ir::NodeId node) const;
  // What the fused node reads and carries, or none when the match no longer
  // holds.
  std::optional<FusedNodeSpec> node_spec(const ir::Graph& g, const FusionMatch& m) const;

 private:
  FusionPattern(std::string name, std::vector<std::string> ops, std::string fused_op_type, FusionKind kind)
      : name_(std::move(name)), ops_(std::move(ops)), fused_op_type_(std::move(fused_op_type)), kind_(kind) {}
  std::optional<FusionMatch> match_sequence(const ir::Graph& g, ir::NodeId anchor) const;

  std::string name_;
  std::vector<std::string> ops_;
  std::string fused_op_type_;
  FusionKind kind_;
};

}  // namespace dovra::optimizer
