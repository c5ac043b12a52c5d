// Model-proto validation: the rules checked on the decoded
// ModelProto before any graph exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dovra-loader/load_error.hpp"
#include "dovra-support/result.hpp"
#include "onnx-std/onnx_proto.hpp"

namespace dovra::loader {

// What the phase record "load.validate_model_proto" records on success.
struct ModelProtoCounts {
  uint64_t graph_count = 0;     // 1 when the model has a graph
  uint64_t metadata_props = 0;  // number of metadata_props entries
};

// The IR-version rules, then validate_graph_proto on the main graph. The
// bodies of model-local functions are not examined.
support::Result<ModelProtoCounts, LoadError> validate_model_proto(const onnx_std::ModelProto& model);

// The structural rules on one graph and, recursively, on every subgraph held
// in its nodes' attributes; the first violation is returned.
support::Result<void, LoadError> validate_graph_proto(const onnx_std::GraphProto& graph);

// A node named in messages about the decoded model: its name, else
// "<unnamed node #{}>" with its position in its graph's node list.
std::string proto_node_label(const onnx_std::NodeProto& node, size_t position);

}  // namespace dovra::loader
