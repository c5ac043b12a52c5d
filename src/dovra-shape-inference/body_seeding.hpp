// Before a Loop, Scan or SequenceMap body is inferred, its inputs get the
// types (and container types) that the outer node's inputs carry, so the
// body's run starts from what is known outside instead of from the model's
// declarations alone.
#pragma once

#include <string_view>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-shape-inference/value_tables.hpp"

namespace dovra::shape_inference {

// Declares a value's element type and shape as known; no-op for a dead id.
void write_value_type(ir::Graph& g, ValueId id, DataType dtype, std::vector<ir::Dim> shape);

// Declares the body's input types. Only the "body" attribute of a
// default-domain Loop, SequenceMap or Scan (opset 9 on) is seeded.
void seed_body_inputs(const ir::Node& node, std::string_view attribute, ir::Graph& body, uint64_t opset,
                      const TypeMap& types, const ContainerMap& containers, InferenceState& state);
// The container types the body's inputs start with, under the same rule.
ContainerMap seed_body_containers(const ir::Node& node, std::string_view attribute, const ir::Graph& body,
                                  uint64_t opset, const ContainerMap& containers);

// A Scan body's state inputs take the outer states' types, its scan inputs
// the type of one slice (the scan axis removed). Nothing is seeded unless
// "num_scan_inputs" is an integer within 0..=the body's input count.
void seed_scan_body_inputs(const ir::Node& node, ir::Graph& body, const TypeMap& outer_types, InferenceState& state);

}  // namespace dovra::shape_inference
