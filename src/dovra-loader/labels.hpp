// How messages name nodes, values and domains of a built graph.
#pragma once

#include <string>

#include "dovra-ir/graph.hpp"

namespace dovra::loader {

// The node's name, else "<unnamed node #{id}>".
std::string node_label(const ir::Node& node);
// The value's name (an empty name stays empty), else "<anonymous value #{id}>".
std::string value_label(const ir::Value& value);
// The node label of a live producer, else "<node #{id}>".
std::string producer_label(const ir::Graph& graph, ir::NodeId producer);
// The node's domain, "ai.onnx" when empty.
std::string display_domain(std::string_view domain);

}  // namespace dovra::loader
