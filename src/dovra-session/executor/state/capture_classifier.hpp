// Which symbolic dimensions are unsafe to freeze into a captured device
// graph (the disqualifying symbols), decided per executor from the graph
// alone, and the per-node test against that set.
#pragma once

#include <optional>
#include <unordered_set>
#include <vector>

#include "dovra-ir/graph.hpp"

namespace dovra::session {

using SymbolSet = std::unordered_set<ir::SymbolId>;

enum class CaptureClassifier : uint8_t { FailSafe, Denylist };

// TALVO_CAPTURE_CLASSIFIER, read on every call: "0", "deny" or "denylist"
// (trimmed, any case) select Denylist; anything else FailSafe.
CaptureClassifier capture_classifier_from_env();

// Positions of an operator's values whose growing axis is a decode length.
struct GrowingShapeProfile {
  std::vector<size_t> inputs_second_last;
  std::vector<size_t> outputs_second_last;
  std::vector<size_t> outputs_last;
};
std::optional<GrowingShapeProfile> growing_shape_profile(const ir::Node& node);

SymbolSet collect_growing_symbols(const ir::Graph& graph, const SymbolSet& extra);
SymbolSet failsafe_symbols(const ir::Graph& graph, const SymbolSet& extra);
// Adds every symbol unified with one in the set, and the first symbol of
// every derivation whose second symbol is in the set.
void close_symbol_set(const ir::Graph& graph, SymbolSet& set);
SymbolSet build_disqualifying_symbols(const ir::Graph& graph);

// True when no input or output dim of the node is a disqualifying symbol; a
// node without outputs is never capture-safe.
bool node_shapes_avoid_symbols(const ir::Graph& graph, const ir::Node& node, const SymbolSet& set);

}  // namespace dovra::session
