// Before a Loop, Scan or SequenceMap body is inferred, its inputs get the
// types (and container types) the outer node's inputs carry.
#pragma once

#include <span>

#include "dovra-ir/graph.hpp"
#include "dovra-shape-inference/value_tables.hpp"

namespace dovra::shape_inference {

// Declares a value's element type and shape as known; no-op for a dead id.
void write_value_type(ir::Graph& g, ValueId id, DataType dtype, std::vector<ir::Dim> shape);

// Declares the body's inputs and returns the container types it starts with.
// Only the "body" attribute of a default-domain node is seeded.
ContainerMap seed_body(const ir::Node& node, std::string_view attribute, ir::Graph& body, uint64_t opset,
                       const TypeMap& types, const ContainerMap& containers, InferenceState& state);

}  // namespace dovra::shape_inference
