// Small helpers to build graphs in tests.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "dovra-ir/graph.hpp"

namespace dovra::ir::testing {

// A node of `op` reading `inputs` (nullopt = omitted) and writing `outputs`.
inline Node make_node(std::string op, std::vector<std::optional<ValueId>> inputs,
                      std::vector<ValueId> outputs) {
  Node n;
  n.op_type = std::move(op);
  n.inputs = std::move(inputs);
  n.outputs = std::move(outputs);
  return n;
}

inline ValueId scalar(Graph& g) { return g.add_value(DataType::Float32, {}); }

inline std::vector<uint32_t> raw(const std::vector<NodeId>& ids) {
  std::vector<uint32_t> out;
  for (NodeId id : ids) out.push_back(id.value);
  return out;
}

}  // namespace dovra::ir::testing
