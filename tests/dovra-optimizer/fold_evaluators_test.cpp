#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "dovra-optimizer/fold_evaluators.hpp"
#include "graph_building.hpp"

namespace dovra::optimizer {
namespace {

using namespace testing;

// One node in a fresh graph, built by `make`, evaluated.
struct Case {
  std::string label;
  std::function<NodeId(Graph&)> make;
  std::optional<TensorData> expected;  // none: not foldable
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Graph g;
    NodeId n = c.make(g);
    std::optional<TensorData> got = fold_node(g, g.node(n));
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.label;
    if (!got) continue;
    EXPECT_EQ(got->dtype, c.expected->dtype) << c.label;
    EXPECT_EQ(got->dims, c.expected->dims) << c.label;
    EXPECT_EQ(got->data, c.expected->data) << c.label;
    EXPECT_EQ(got->strings, c.expected->strings) << c.label;
    EXPECT_EQ(got->name, c.expected->name) << c.label;
  }
}

std::function<NodeId(Graph&)> binary(std::string op, TensorData a, TensorData b) {
  return [=](Graph& g) { return add(g, {op, {initializer(g, a), initializer(g, b)}}); };
}

TEST(FoldArithmetic, IntegerElementwiseOnIdenticalShapesOnly) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  run_cases({
      {"add i64 [2,3]", binary("Add", i64({2, 3}, {1, 2, 3, 4, 5, 6}), i64({2, 3}, {10, 20, 30, 40, 50, 60})),
       i64({2, 3}, {11, 22, 33, 44, 55, 66})},
      {"sub i32", binary("Sub", i32({2}, {5, -7}), i32({2}, {8, 3})), i32({2}, {-3, -10})},
      {"mul i64 scalar", binary("Mul", i64({}, {6}), i64({}, {7})), i64({}, {42})},
      {"broadcastable shapes", binary("Add", i64({2, 3}, {1, 2, 3, 4, 5, 6}), i64({3}, {1, 2, 3})), std::nullopt},
      {"mixed types", binary("Add", i64({1}, {1}), i32({1}, {1})), std::nullopt},
      {"float", binary("Add", f32({2}, {1, 2}), f32({2}, {3, 4})), std::nullopt},
      {"i64 mul overflow", binary("Mul", i64({}, {kMax}), i64({}, {2})), std::nullopt},
      {"i32 range", binary("Add", i32({}, {2147483647}), i32({}, {1})), std::nullopt},
      {"1024 elements", binary("Add", i64({1024}, std::vector<int64_t>(1024, 1)), i64({1024}, std::vector<int64_t>(1024, 2))),
       i64({1024}, std::vector<int64_t>(1024, 3))},
      {"1025 elements", binary("Add", i64({1025}, std::vector<int64_t>(1025, 1)), i64({1025}, std::vector<int64_t>(1025, 2))),
       std::nullopt},
      {"short data", binary("Add", i64({2}, {1}), i64({2}, {1, 2})), std::nullopt},
      {"external operand",
       [](Graph& g) {
         return add(g, {"Add", {external_initializer(g, DataType::Int64, {1}), initializer(g, i64({1}, {1}))}});
       },
       std::nullopt},
      {"non-constant operand",
       [](Graph& g) {
         return add(g, {"Add", {input(g, DataType::Int64, {ir::Dim::fixed(1)}), initializer(g, i64({1}, {1}))}});
       },
       std::nullopt},
  });
}

TEST(FoldArithmetic, CheckedIntOp) {
  EXPECT_EQ(checked_int_op("Add", 2, 3), 5);
  EXPECT_EQ(checked_int_op("Sub", 2, 3), -1);
  EXPECT_EQ(checked_int_op("Mul", -2, 3), -6);
  EXPECT_EQ(checked_int_op("Div", 6, 3), std::nullopt);
  EXPECT_EQ(checked_int_op("Sub", std::numeric_limits<int64_t>::min(), 1), std::nullopt);
}

std::function<NodeId(Graph&)> shape_of(std::vector<ir::Dim> dims, std::map<std::string, AttributeValue> attrs = {}) {
  return [=](Graph& g) { return add(g, {"Shape", {input(g, DataType::Float32, dims)}, attrs}); };
}

TEST(FoldShape, ReadsTheRecordedStaticDims) {
  const std::vector<ir::Dim> dims = static_shape({2, 3, 4});
  run_cases({
      {"whole", shape_of(dims), i64({3}, {2, 3, 4})},
      {"start -1", shape_of(dims, {{"start", int_attr(-1)}}), i64({1}, {4})},
      {"start 5", shape_of(dims, {{"start", int_attr(5)}}), i64({0}, {})},
      {"end -10", shape_of(dims, {{"end", int_attr(-10)}}), i64({0}, {})},
      {"start 1 end -1", shape_of(dims, {{"start", int_attr(1)}, {"end", int_attr(-1)}}), i64({1}, {3})},
      {"start of another kind", shape_of(dims, {{"start", AttributeValue{1.5f}}}), i64({3}, {2, 3, 4})},
      {"scalar", shape_of({}), i64({0}, {})},
      {"symbolic dim", shape_of({ir::Dim::fixed(2), ir::Dim::symbolic(ir::SymbolId(0))}), std::nullopt},
      {"1025 dims", shape_of(static_shape(std::vector<uint64_t>(1025, 1))), std::nullopt},
  });
}

std::function<NodeId(Graph&)> concat(std::vector<TensorData> parts, std::optional<int64_t> axis) {
  return [=](Graph& g) {
    NodeSpec spec{"Concat", {}};
    for (const TensorData& t : parts) spec.inputs.push_back(initializer(g, t));
    if (axis) spec.attributes["axis"] = int_attr(*axis);
    return add(g, spec);
  };
}

TEST(FoldConcat, JoinsConstantOperandsAlongTheAxis) {
  run_cases({
      {"axis -1", concat({i64({2, 1}, {1, 2}), i64({2, 3}, {3, 4, 5, 6, 7, 8})}, -1),
       i64({2, 4}, {1, 3, 4, 5, 2, 6, 7, 8})},
      {"axis 0 f32", concat({f32({1, 2}, {1, 2}), f32({2, 2}, {3, 4, 5, 6})}, 0), f32({3, 2}, {1, 2, 3, 4, 5, 6})},
      {"one operand", concat({i64({2}, {1, 2})}, 0), i64({2}, {1, 2})},
      {"empty result", concat({i64({0}, {}), i64({0}, {})}, 0), i64({0}, {})},
      {"no axis", concat({i64({1}, {1}), i64({1}, {2})}, std::nullopt), std::nullopt},
      {"axis out of range", concat({i64({1}, {1}), i64({1}, {2})}, 1), std::nullopt},
      {"scalar operands", concat({i64({}, {1}), i64({}, {2})}, 0), std::nullopt},
      {"other extents differ", concat({i64({1, 2}, {1, 2}), i64({1, 3}, {1, 2, 3})}, 0), std::nullopt},
      {"dtypes differ", concat({i64({1}, {1}), i32({1}, {2})}, 0), std::nullopt},
      {"1025 elements", concat({i64({1024}, std::vector<int64_t>(1024)), i64({1}, {1})}, 0), std::nullopt},
      {"short operand data", concat({i64({2}, {1}), i64({1}, {2})}, 0), std::nullopt},
      {"missing input",
       [](Graph& g) { return add(g, {"Concat", {initializer(g, i64({1}, {1})), std::nullopt}, {{"axis", int_attr(0)}}}); },
       std::nullopt},
  });
}

std::function<NodeId(Graph&)> reshape(TensorData data, TensorData shape) {
  return [=](Graph& g) { return add(g, {"Reshape", {initializer(g, data), initializer(g, shape)}}); };
}

TEST(FoldReshape, ResolvesInferredAndCopiedExtents) {
  const TensorData six = f32({2, 3}, {1, 2, 3, 4, 5, 6});
  run_cases({
      {"-1,2", reshape(six, i64({2}, {-1, 2})), f32({3, 2}, {1, 2, 3, 4, 5, 6})},
      {"0,-1", reshape(six, i64({2}, {0, -1})), f32({2, 3}, {1, 2, 3, 4, 5, 6})},
      {"to scalar", reshape(f32({1, 1}, {7}), i64({0}, {})), f32({}, {7})},
      {"-1,-1", reshape(six, i64({2}, {-1, -1})), std::nullopt},
      {"4,-1", reshape(six, i64({2}, {4, -1})), std::nullopt},
      {"0,0,0 on rank 2", reshape(six, i64({3}, {0, 0, 0})), std::nullopt},
      {"-2", reshape(six, i64({2}, {-2, 3})), std::nullopt},
      {"count mismatch", reshape(six, i64({1}, {5})), std::nullopt},
      {"int32 shape", reshape(six, i32({2}, {3, 2})), std::nullopt},
      {"-1 beside a copied 0", reshape(f32({3, 0}, {}), i64({2}, {-1, 0})), std::nullopt},
      {"-1 with empty data", reshape(f32({0, 3}, {}), i64({2}, {-1, 0})), f32({0, 3}, {})},
  });
  EXPECT_EQ(resolve_reshape_dims(std::vector<uint64_t>{2, 3}, std::vector<int64_t>{3, -1}),
            (std::vector<uint64_t>{3, 2}));
}

TEST(FoldReshape, SharesTheOperandBytes) {
  Graph g;
  NodeId n = reshape(f32({2, 3}, {1, 2, 3, 4, 5, 6}), i64({1}, {6}))(g);
  std::optional<TensorData> got = fold_node(g, g.node(n));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.data(), inline_initializer(g, *g.node(n).inputs[0])->data.data());
}

TEST(FoldConstant, ValueValueIntsValueInt) {
  TensorData named = f32({2}, {1, 2});
  named.name = "c";
  TensorData text{std::nullopt, DataType::String, {2}, {}, {"a", "b"}};
  auto constant = [](std::string attr, AttributeValue v) {
    return [=](Graph& g) { return add(g, {"Constant", {}, {{attr, v}}}); };
  };
  run_cases({
      {"value", constant("value", AttributeValue{named}), named},
      {"string value", constant("value", AttributeValue{text}), text},
      {"value_ints", constant("value_ints", ints({1, 2, 3})), i64({3}, {1, 2, 3})},
      {"value_int", constant("value_int", int_attr(5)), i64({}, {5})},
      {"value_float", constant("value_float", AttributeValue{1.0f}), std::nullopt},
  });
}

std::function<NodeId(Graph&)> transpose(TensorData t, std::optional<std::vector<int64_t>> perm) {
  return [=](Graph& g) {
    NodeSpec spec{"Transpose", {initializer(g, t)}};
    if (perm) spec.attributes["perm"] = ints(*perm);
    return add(g, spec);
  };
}

TEST(FoldTranspose, PermutesElements) {
  std::vector<int64_t> src(24), expected(24);
  for (int64_t i = 0; i < 24; ++i) src[i] = i;
  // [2,3,4] with perm [1,2,0] gives out[j][k][i] = src[i][j][k].
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 4; ++k) expected[(j * 4 + k) * 2 + i] = src[(i * 3 + j) * 4 + k];
  run_cases({
      {"default perm", transpose(f32({2, 3}, {1, 2, 3, 4, 5, 6}), std::nullopt), f32({3, 2}, {1, 4, 2, 5, 3, 6})},
      {"rank 3", transpose(i64({2, 3, 4}, src), std::vector<int64_t>{1, 2, 0}), i64({3, 4, 2}, expected)},
      {"rank 0", transpose(f32({}, {3.5f}), std::nullopt), f32({}, {3.5f})},
      {"repeated entry", transpose(f32({2, 3}, {1, 2, 3, 4, 5, 6}), std::vector<int64_t>{0, 0}), std::nullopt},
      {"short perm", transpose(f32({2, 3}, {1, 2, 3, 4, 5, 6}), std::vector<int64_t>{0}), std::nullopt},
      {"entry out of range", transpose(f32({2, 3}, {1, 2, 3, 4, 5, 6}), std::vector<int64_t>{0, 2}), std::nullopt},
      {"data length", transpose(f32({2, 3}, {1, 2, 3}), std::nullopt), std::nullopt},
      {"strings", transpose(TensorData{std::nullopt, DataType::String, {1}, {}, {"a"}}, std::nullopt), std::nullopt},
  });
}

TEST(FoldElementWidth, WholeByteTypesOnly) {
  EXPECT_EQ(fold_element_width(DataType::Bool), 1u);
  EXPECT_EQ(fold_element_width(DataType::Float8E8M0), 1u);
  EXPECT_EQ(fold_element_width(DataType::BFloat16), 2u);
  EXPECT_EQ(fold_element_width(DataType::Uint32), 4u);
  EXPECT_EQ(fold_element_width(DataType::Complex64), 8u);
  EXPECT_EQ(fold_element_width(DataType::Complex128), 16u);
  for (DataType t : {DataType::Undefined, DataType::String, DataType::Uint4, DataType::Int4,
                     DataType::Float4E2M1, DataType::Uint2, DataType::Int2})
    EXPECT_EQ(fold_element_width(t), std::nullopt) << ir::data_type_name(t);
}

}  // namespace
}  // namespace dovra::optimizer
