#include "dovra-shape-inference/shape_data.hpp"

#include <gtest/gtest.h>

#include "printers.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "dovra-shape-inference/infer_context.hpp"

namespace dovra::shape_inference {
namespace {

using ir::DataType;
DimExpr c(int64_t v) { return DimExpr::constant(v); }
const DimExpr x = DimExpr::symbol(1u);

std::vector<uint8_t> bytes_of(std::initializer_list<int64_t> vs) {
  std::vector<uint8_t> out;
  for (int64_t v : vs)
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  return out;
}

TEST(ShapeDataTest, FromValuesReadsSmallIntegerTensors) {
  auto three = bytes_of({4, -1, 7});
  auto d = ShapeData::from_values(DataType::Int64, std::vector<uint64_t>{3}, three);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->values, (Shape{c(4), c(-1), c(7)}));
  EXPECT_EQ(d->dims, std::vector<uint64_t>{3});
  EXPECT_FALSE(d->floats);

  const std::vector<uint8_t> ff(8, 0xFF);
  struct Case {
    DataType dtype;
    size_t width;
    int64_t value;
  };
  for (const Case& k : {Case{DataType::Int32, 4, -1}, Case{DataType::Uint32, 4, 4294967295}, Case{DataType::Uint64, 8, -1},
                        Case{DataType::Uint8, 1, 255}, Case{DataType::Int8, 1, -1}, Case{DataType::Bool, 1, 255}}) {
    auto s = ShapeData::from_values(k.dtype, {}, std::span(ff).first(k.width));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->values, Shape{c(k.value)}) << static_cast<int>(k.dtype);
    EXPECT_TRUE(s->dims.empty());
  }
}

TEST(ShapeDataTest, FromValuesRefusesWhatItCannotCarry) {
  auto three = bytes_of({1, 2, 3});
  EXPECT_FALSE(ShapeData::from_values(DataType::Int64, std::vector<uint64_t>{3}, std::span(three).first(23)));
  EXPECT_FALSE(ShapeData::from_values(DataType::Int64, std::vector<uint64_t>{1025}, std::vector<uint8_t>(8200)));
  EXPECT_TRUE(ShapeData::from_values(DataType::Uint8, std::vector<uint64_t>{1024}, std::vector<uint8_t>(1024)));
  EXPECT_FALSE(ShapeData::from_values(DataType::Int64, std::vector<uint64_t>{2, 2}, std::vector<uint8_t>(32)));
  EXPECT_FALSE(ShapeData::from_values(DataType::Float16, {}, std::vector<uint8_t>(2)));
  auto empty = ShapeData::from_values(DataType::Int64, std::vector<uint64_t>{0}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->values.empty());
  EXPECT_EQ(empty->dims, std::vector<uint64_t>{0});
}

TEST(ShapeDataTest, FromValuesReadsFloats) {
  const float f = 1.5f;
  std::vector<uint8_t> raw(4);
  std::memcpy(raw.data(), &f, 4);
  auto d = ShapeData::from_values(DataType::Float32, {}, raw);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->floats, std::vector<double>{1.5});
  EXPECT_TRUE(d->values.empty());
  EXPECT_TRUE(d->dims.empty());
}

TEST(ShapeHelpersTest, ApplyDimOp) {
  EXPECT_EQ(apply_dim_op("Div", c(7), c(2)), std::nullopt);
  EXPECT_EQ(apply_dim_op("Div", c(8), c(2)), c(4));
  EXPECT_EQ(apply_dim_op("Min", x, c(3)), std::nullopt);
  EXPECT_EQ(apply_dim_op("Max", c(-2), c(5)), c(5));
  EXPECT_EQ(apply_dim_op("Mul", x, c(2)), c(2) * x);
  EXPECT_EQ(apply_dim_op("Pow", c(2), c(2)), std::nullopt);
  EXPECT_EQ(apply_dim_op("add", c(2), c(2)), std::nullopt);
}

TEST(ShapeHelpersTest, NormalizeAxes) {
  const int64_t ok[] = {-1, 0};
  EXPECT_EQ(normalize_axes(ok, 3, "Transpose").value(), (std::vector<int64_t>{2, 0}));
  for (int64_t bad : {int64_t{3}, int64_t{-4}, std::numeric_limits<int64_t>::min()}) {
    const int64_t axes[] = {bad};
    auto r = normalize_axes(axes, 3, "Transpose");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), fmt::format("op `Transpose`: axis {} is out of range for rank 3", bad));
  }
}

TEST(ShapeHelpersTest, ShapeSelections) {
  const Shape abc{c(1), x, c(3)};
  const int64_t idx[] = {-1, 0};
  EXPECT_EQ(gather_known_values(abc, idx), (Shape{c(3), c(1)}));
  for (int64_t bad : {int64_t{3}, int64_t{-4}}) {
    const int64_t one[] = {bad};
    EXPECT_EQ(gather_known_values(abc, one), std::nullopt);
  }
  EXPECT_EQ(drop_unit_dims(Shape{c(1), x, c(1), c(0)}), (Shape{x, c(0)}));
  EXPECT_EQ(static_dims(Shape{c(2), c(-1)}), std::nullopt);
  EXPECT_EQ(static_dims(Shape{c(2), c(0)}), (std::vector<uint64_t>{2, 0}));
  EXPECT_EQ(constant_dims_or_one(Shape{c(2), x, c(-1)}), (std::vector<int64_t>{2, 1, -1}));
  const size_t pos[] = {2, 0};
  EXPECT_EQ(gather_dims(abc, pos), (Shape{c(3), c(1)}));
  EXPECT_EQ(drop_axes(abc, pos), Shape{x});
  EXPECT_EQ(constant_extents_at(abc, pos), (std::vector<int64_t>{3, 1}));
  const size_t sym[] = {1};
  EXPECT_EQ(constant_extents_at(abc, sym), std::nullopt);
}

TEST(ShapeHelpersTest, NodeInputsAndFreshDims) {
  ir::Node node;
  node.op_type = "Op";
  node.inputs = {ir::ValueId(0), std::nullopt, ir::ValueId(2)};
  EXPECT_EQ(present_inputs_in_range(node, 1, 5), std::vector<size_t>{2});
  OpsetImports opsets;
  InferenceState state(10);
  std::vector<InferredValue> inputs(2);
  inputs[0].tensor = TensorType{DataType::Float32, Shape{c(2)}};
  inputs[1].tensor = TensorType{DataType::Float32, std::nullopt};
  InferContext ctx(node, std::move(inputs), 1, opsets, state, false);
  auto types = input_types_in_range(ctx, 0, 3);
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[0].shape, Shape{c(2)});
  EXPECT_FALSE(types[1].shape);
  EXPECT_FALSE(types[2].shape);
  EXPECT_EQ(extend_fresh_dims(ctx, Shape{c(4)}, 1, 3), (Shape{c(4), DimExpr::symbol(10u), DimExpr::symbol(11u)}));
  EXPECT_EQ(extend_fresh_dims(ctx, {}, 3, 1), Shape{});
}

TEST(ShapeHelpersTest, PreparedErrors) {
  EXPECT_EQ(concat_overflow_error().display(), "op `Concat`: concat-axis extent sum overflowed");
  EXPECT_EQ(reshape_zero_index_error(2).display(), "op `Reshape`: 0 at target index 2 has no corresponding input dimension");
}

}  // namespace
}  // namespace dovra::shape_inference
