// Building small graphs for the CPU provider's passes and checking what a
// pass left: its run succeeded, the graph validates, and the graph outputs
// kept their values, names and order.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovra-ep-cpu/graph_passes/cpu_passes.hpp"
#include "dovra-optimizer/graph_building.hpp"

namespace dovra::ep_cpu::graph_passes::testing {

using namespace dovra::optimizer::testing;  // NOLINT: graph-building vocabulary
using ir::Dim;

inline std::vector<Dim> dims(std::vector<uint64_t> d) { return static_shape(d); }

// A node whose outputs are fresh values of `dtype` and `shape`, named
// "<name>_out<i>" so tests can follow them.
inline NodeId node(Graph& g, const std::string& name, NodeSpec spec, DataType dtype, std::vector<Dim> shape) {
  NodeId n = add(g, std::move(spec));
  g.node_mut(n).name = name;
  for (size_t i = 0; i < g.node(n).outputs.size(); ++i) {
    ir::Value& v = g.value_mut(g.node(n).outputs[i]);
    v.dtype = dtype;
    v.shape = shape;
    v.name = name + "_out" + std::to_string(i);
  }
  return n;
}

struct OutputNames {
  std::vector<ValueId> ids;
  std::vector<std::string> names;
};
inline OutputNames output_names(const Graph& g) {
  OutputNames out{g.outputs, {}};
  for (ValueId v : g.outputs) out.names.push_back(g.value(v).name.value_or(""));
  return out;
}

// Runs the pass, then checks it succeeded, the graph validates and the
// graph outputs are the same values under the same names.
inline void run_clean(const optimizer::GraphPass& pass, Graph& g, const ByteSourceRef& weights = nullptr) {
  const OutputNames before = output_names(g);
  auto ran = pass.run(g, weights);
  ASSERT_TRUE(ran) << ran.error().display();
  auto verified = pass.verify(g);
  ASSERT_TRUE(verified) << verified.error().display();
  const OutputNames after = output_names(g);
  EXPECT_EQ(after.ids, before.ids);
  EXPECT_EQ(after.names, before.names);
}

inline std::vector<std::string> op_types(const Graph& g) {
  std::vector<std::string> out;
  for (NodeId n : g.nodes.ids()) out.push_back(g.node(n).op_type);
  return out;
}

inline const ir::Node* find_op(const Graph& g, const std::string& op_type) {
  for (NodeId n : g.nodes.ids())
    if (g.node(n).op_type == op_type) return &g.node(n);
  return nullptr;
}

inline std::optional<ValueId> value_named(const Graph& g, const std::string& name) {
  std::optional<ValueId> found;
  g.values.for_each([&](const ir::Value& v) {
    if (v.name == name) found = v.id;
  });
  return found;
}

inline const TensorData& inline_initializer(const Graph& g, ValueId v) {
  const TensorData* t = g.initializers.at(v).inline_data();
  EXPECT_NE(t, nullptr);
  return *t;
}

}  // namespace dovra::ep_cpu::graph_passes::testing
