// Why a step (or the whole graph) stays outside a captured device-graph
// segment: the record capture classification keeps for each seam.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dovra-ir/graph.hpp"

namespace dovra::session {

struct SeamRecord {
  std::string op_type;  // "<graph>" for a record about the whole graph
  std::string domain;   // "ai.onnx" for the default domain, "dovra" for the graph
  std::string reason;
  std::optional<ir::NodeId> node;
  uint8_t reason_kind = 0;  // the caller's class; 255 for the graph

  static constexpr uint8_t kGraphReason = 255;

  static SeamRecord for_node(ir::NodeId id, const ir::Node& node, uint8_t reason_kind, std::string reason) {
    return {node.op_type, node.domain.empty() ? std::string("ai.onnx") : node.domain, std::move(reason), id,
            reason_kind};
  }
  static SeamRecord for_graph(std::string reason) {
    return {"<graph>", "dovra", std::move(reason), std::nullopt, kGraphReason};
  }
  friend bool operator==(const SeamRecord&, const SeamRecord&) = default;
};

}  // namespace dovra::session
