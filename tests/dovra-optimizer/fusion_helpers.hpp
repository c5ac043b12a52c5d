// Running operator fusion in tests, and reading what it left.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovra-optimizer/fusion/op_fusion.hpp"
#include "dovra-optimizer/fusion/structural_matchers.hpp"
#include "graph_building.hpp"

namespace dovra::optimizer::testing {

// Runs the default table and checks the graph afterwards.
inline void fuse(Graph& g) {
  const OpFusion pass = OpFusion::with_default_patterns();
  auto ran = pass.run(g, nullptr);
  ASSERT_TRUE(ran) << ran.error().display();
  auto verified = pass.verify(g);
  ASSERT_TRUE(verified) << verified.error().display();
}

// The live nodes' op types, ascending by id.
inline std::vector<std::string> op_types(const Graph& g) {
  std::vector<std::string> out;
  for (NodeId n : g.nodes.ids()) out.push_back(g.node(n).op_type);
  return out;
}

// The one live node of `op_type`; fails the test when there is not exactly one.
inline const ir::Node* only_node(const Graph& g, const std::string& op_type) {
  const ir::Node* found = nullptr;
  for (NodeId n : g.nodes.ids())
    if (g.node(n).op_type == op_type) {
      EXPECT_EQ(found, nullptr) << "two " << op_type << " nodes";
      found = &g.node(n);
    }
  EXPECT_NE(found, nullptr) << "no " << op_type << " node";
  return found;
}

inline std::vector<std::optional<ValueId>> present(std::vector<ValueId> values) {
  return {values.begin(), values.end()};
}

// Adds a node and gives its first output a Float32 type and shape.
inline NodeId typed(Graph& g, NodeSpec spec, std::vector<ir::Dim> shape) {
  NodeId n = add(g, std::move(spec));
  ir::Value& v = g.value_mut(out(g, n));
  v.dtype = DataType::Float32;
  v.shape = std::move(shape);
  return n;
}

inline ValueId scalar(Graph& g, float v) { return initializer(g, f32({}, {v})); }

}  // namespace dovra::optimizer::testing
