// Output shapes at run time: the elementwise broadcast table, and the
// generic rule that runs a node's shape handler on concrete input shapes
// and the small integer inputs known on the host.
#include "dovra-session/runtime_shapes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dovra-ir/graph.hpp"

namespace dovra::session {
namespace {

using ir::DataType;
using Shapes = std::vector<std::vector<uint64_t>>;

ir::Node node(std::string op, size_t inputs, size_t outputs = 1, std::string domain = "") {
  ir::Node n;
  n.op_type = std::move(op);
  n.domain = std::move(domain);
  for (size_t i = 0; i < inputs; ++i) n.inputs.push_back(ir::ValueId{static_cast<uint32_t>(i + 1)});
  for (size_t i = 0; i < outputs; ++i) n.outputs.push_back(ir::ValueId{static_cast<uint32_t>(100 + i)});
  return n;
}

TEST(RuntimeShapes, BroadcastTable) {
  struct Case {
    const char* op;
    const char* domain;
    Shapes in;
    std::optional<std::vector<uint64_t>> want;  // none: not elementwise
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"Add", "", {{2, 1}, {1, 3}}, std::vector<uint64_t>{2, 3}},
      {"Or", "", {{4}, {3, 4}}, std::vector<uint64_t>{3, 4}},
      {"GreaterOrEqual", "", {{}, {2, 2}}, std::vector<uint64_t>{2, 2}},
      {"BitShift", "", {{5}, {1}}, std::vector<uint64_t>{5}},
      // Only the first two inputs of a binary operator broadcast.
      {"Mul", "", {{2, 1}, {1, 3}, {7, 7, 7}}, std::vector<uint64_t>{2, 3}},
      {"Sub", "", {{2, 3}}, std::nullopt},
      {"Where", "", {{2, 1, 1}, {1, 4, 1}, {1, 1, 5}}, std::vector<uint64_t>{2, 4, 5}},
      {"Where", "", {{2, 1}, {1, 3}}, std::nullopt},
      {"Mean", "", {{6, 1}}, std::vector<uint64_t>{6, 1}},
      {"Max", "", {{3, 1}, {1, 2}, {4, 1, 1}}, std::vector<uint64_t>{4, 3, 2}},
      {"Sum", "", {}, std::nullopt},
      {"Relu", "", {{2, 3}}, std::nullopt},
      {"Add", "com.microsoft", {{2, 1}, {1, 3}}, std::nullopt},
      {"Add", "", {{2, 3}, {4}}, std::nullopt, "broadcast incompatible: [2, 3] vs [4]"},
      // The fold stops at the first incompatible input.
      {"Min", "", {{2}, {3}, {0}}, std::nullopt, "broadcast incompatible: [2] vs [3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}::{} {}", c.domain, c.op, c.in.size()));
    ir::Node n = node(c.op, c.in.size(), 1, c.domain);
    auto got = runtime_broadcast_shape(n, c.in);
    if (c.error != nullptr) {
      ASSERT_TRUE(got.has_value());
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().display(), c.error);
      continue;
    }
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(*got) << got->error().display();
    EXPECT_EQ(**got, *c.want);
  }
}

TEST(RuntimeShapes, GenericRuleRunsTheHandler) {
  using Ints = std::vector<std::optional<std::vector<int64_t>>>;
  struct Case {
    const char* what;
    ir::Node node;
    Shapes in;
    std::vector<DataType> types;
    Ints ints;
    std::optional<Shapes> want;
  };
  ir::Node reshape = node("Reshape", 2);
  ir::Node transpose = node("Transpose", 1);
  transpose.attributes["perm"] = ir::AttributeValue{std::vector<int64_t>{2, 0, 1}};
  ir::Node split = node("Split", 1, 2);
  split.attributes["axis"] = ir::AttributeValue{int64_t{1}};
  ir::Node unknown = node("NoSuchOperator", 1);
  unknown.domain = "com.example";
  const Case cases[] = {
      {"MatMul", node("MatMul", 2), {{2, 3}, {3, 4}}, {DataType::Float32, DataType::Float32}, {},
       Shapes{{2, 4}}},
      {"Transpose with perm", transpose, {{2, 3, 4}}, {DataType::Float32}, {}, Shapes{{4, 2, 3}}},
      {"Split in two outputs", split, {{2, 6}}, {DataType::Float32}, {}, Shapes{{2, 3}, {2, 3}}},
      {"Reshape reads its known shape input", reshape, {{6}, {2}}, {DataType::Float32, DataType::Int64},
       Ints{std::nullopt, std::vector<int64_t>{3, -1}}, Shapes{{3, 2}}},
      {"Reshape without known values leaves its dims open", reshape, {{6}, {2}},
       {DataType::Float32, DataType::Int64}, {}, std::nullopt},
      {"known values shorter than the input are not known", reshape, {{6}, {3}},
       {DataType::Float32, DataType::Int64}, Ints{std::nullopt, std::vector<int64_t>{3, 2}}, std::nullopt},
      {"a handler error", node("MatMul", 2), {{2, 3}, {5, 4}}, {DataType::Float32, DataType::Float32}, {},
       std::nullopt},
      {"no handler", unknown, {{2}}, {DataType::Float32}, {}, std::nullopt},
      {"a dim beyond the signed range", node("Relu", 1), {{uint64_t{1} << 63}}, {DataType::Float32}, {},
       std::nullopt},
      {"fewer types than inputs", node("MatMul", 2), {{2, 3}, {3, 4}}, {DataType::Float32}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::optional<std::vector<double>>> floats;
    uint64_t opset = c.node.domain.empty() ? 17 : 1;
    auto got = resolve_runtime_output_shapes(c.node, c.in, c.types, c.ints, floats, opset);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace dovra::session
