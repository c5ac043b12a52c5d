// The driver's seam for nodes that own subgraphs (If, Loop, Scan,
// SequenceMap): after their bodies are inferred, the node's output types
// come from the bodies' results rather than from a registered handler.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-shape-inference/value_tables.hpp"

namespace dovra::shape_inference {

struct ShapeInferenceReport;

enum class ControlFlowOutcome { NotHandled, Handled };

// Subgraph results by attribute name.
using SubgraphReports = std::map<std::string, ShapeInferenceReport>;

// Not handled: the driver goes on to the registry as for any other node.
support::Result<ControlFlowOutcome, InferError> infer_control_flow(
    ir::Graph& g, const ir::Node& node, const SubgraphReports& reports, TypeMap& types, KnownValueMap& values,
    ContainerMap& containers, InferenceState& state, bool record_outputs, std::vector<ValueId>& inferred,
    uint64_t opset);

// Declares a Scan body's state and per-slice inputs from the outer types.
void seed_scan_body_inputs(const ir::Node& node, ir::Graph& body, const TypeMap& outer_types, InferenceState& state);

}  // namespace dovra::shape_inference
