#include "dovra-ir/captured_names.hpp"

namespace dovra::ir {

std::unordered_set<std::string> captured_names(const Graph& body) {
  std::unordered_set<std::string> defined, captured;
  body.values.for_each([&](const Value& v) {
    if (!v.name) return;
    if (v.producer || v.is_graph_input || body.initializers.contains(v.id)) defined.insert(*v.name);
  });
  body.values.for_each([&](const Value& v) {
    // A branch that hands an outer value straight out as its output reads
    // it as much as a node of the body does.
    if (v.name && !defined.contains(*v.name) && (!v.consumers.empty() || v.is_graph_output))
      captured.insert(*v.name);
  });
  for (const auto& [_, nested] : body.subgraphs)
    for (const std::string& name : captured_names(nested))
      if (!defined.contains(name)) captured.insert(name);
  return captured;
}

}  // namespace dovra::ir
