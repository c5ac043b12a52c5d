// Graph building shared by the liveness and activation plan tests.
#pragma once

#include <optional>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-memory/liveness.hpp"

namespace dovra::memory::testing {

using ir::NodeId;
using ir::ValueId;

inline ValueId new_value(ir::Graph& g) { return g.add_value(ir::DataType::Float32, {}); }

inline std::vector<ValueId> new_values(ir::Graph& g, size_t n) {
  std::vector<ValueId> out;
  for (size_t i = 0; i < n; ++i) out.push_back(new_value(g));
  return out;
}

inline NodeId add_op(ir::Graph& g, std::vector<std::optional<ValueId>> inputs,
                     std::vector<ValueId> outputs) {
  ir::Node n;
  n.op_type = "Op";
  n.inputs = std::move(inputs);
  n.outputs = std::move(outputs);
  return g.add_node(std::move(n));
}

// A plain graph input: no producer, so it is never tracked.
inline ValueId new_input(ir::Graph& g) {
  ValueId v = new_value(g);
  g.add_input(v);
  return v;
}

inline ValueId new_initializer(ir::Graph& g) {
  ValueId v = new_value(g);
  ir::TensorData data;
  data.dtype = ir::DataType::Float32;
  g.set_initializer(v, ir::InitializerData{data});
  return v;
}

inline const ViewSources kNoViews;
inline const SubgraphReads kNoSubgraphReads;

}  // namespace dovra::memory::testing
