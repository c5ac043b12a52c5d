#include "dovra-loader/labels.hpp"

#include <fmt/format.h>

namespace dovra::loader {

std::string node_label(const ir::Node& node) {
  if (!node.name.empty()) return node.name;
  return fmt::format("<unnamed node #{}>", node.id.value);
}

std::string value_label(const ir::Value& value) {
  if (value.name) return *value.name;
  return fmt::format("<anonymous value #{}>", value.id.value);
}

std::string producer_label(const ir::Graph& graph, ir::NodeId producer) {
  if (const ir::Node* n = graph.try_node(producer)) return node_label(*n);
  return fmt::format("<node #{}>", producer.value);
}

std::string display_domain(std::string_view domain) {
  return domain.empty() ? std::string("ai.onnx") : std::string(domain);
}

}  // namespace dovra::loader
