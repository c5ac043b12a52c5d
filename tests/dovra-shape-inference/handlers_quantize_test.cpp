#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handler_harness.hpp"

namespace dovra::shape_inference::testing {
namespace {



TestNode quantize(std::vector<InferredValue> inputs, Attrs attrs = {}, uint64_t opset = 21) {
  return {"QuantizeLinear", std::move(inputs), std::move(attrs), 1, opset};
}

TEST(QuantizeHandlersTest, OutputTypes) {
  const InferredValue x = f32({N, c(64)});
  const InferredValue scalar_scale = f32({});
  TestNode unknown_zero_point = quantize({x, scalar_scale, unknown()}, {{"output_dtype", int_attr(3)}});
  TestNode empty_zero_point_slot = quantize({x, scalar_scale, unknown()});
  empty_zero_point_slot.absent = {2};
  const struct {
    const char* what;
    TestNode node;
    std::optional<TensorType> want;
  } cases[] = {
      {"per-tensor defaults to uint8", quantize({x, scalar_scale}), tt(U8, {N, c(64)})},
      {"output_dtype chooses", quantize({x, scalar_scale}, {{"output_dtype", int_attr(3)}}), tt(I8, {N, c(64)})},
      {"output_dtype 0 means not given", quantize({x, scalar_scale}, {{"output_dtype", int_attr(0)}}), tt(U8, {N, c(64)})},
      {"zero point decides", quantize({x, scalar_scale, typed(I8, {})}), tt(I8, {N, c(64)})},
      {"unknown zero point leaves the output unknown", unknown_zero_point, std::nullopt},
      {"an empty zero-point slot is no zero point", empty_zero_point_slot, tt(U8, {N, c(64)})},
      {"per-axis along axis 1", quantize({f32(consts({4, 8})), f32(consts({8}))}), tt(U8, consts({4, 8}))},
      {"per-axis along axis 0", quantize({f32(consts({4, 8})), f32(consts({4}))}, {{"axis", int_attr(0)}}), tt(U8, consts({4, 8}))},
      {"per-axis against a symbolic extent", quantize({f32({c(4), N}), f32(consts({3}))}), tt(U8, {c(4), N})},
      {"blocked: ceil(10 / 4) scales", quantize({f32(consts({4, 10})), f32(consts({4, 3}))}, {{"block_size", int_attr(4)}}),
       tt(U8, consts({4, 10}))},
      {"blocked with symbolic scale extents",
       quantize({f32(consts({4, 10})), f32({N, M}), typed(I8, {N, M})}, {{"block_size", int_attr(4)}}), tt(I8, consts({4, 10}))},
      {"dequantize takes the scale's type",
       {"DequantizeLinear", {typed(I8, {N, c(64)}), typed(DataType::Float16, {})}}, tt(DataType::Float16, {N, c(64)})},
      {"dequantize without a scale", {"DequantizeLinear", {typed(I8, {N, c(64)})}}, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const HandlerRun r = run_handler(k.node);
    ASSERT_FALSE(r.error) << r.error_text();
    EXPECT_EQ(r.type(), k.want);
  }
}

TEST(QuantizeHandlersTest, DynamicQuantizeWritesWhatTheNodeDeclares) {
  HandlerRun r = run_handler({"DynamicQuantizeLinear", {f32({N, c(128)})}, {}, 3});
  EXPECT_EQ(r.type(0), tt(U8, {N, c(128)}));
  EXPECT_EQ(r.type(1), tt(F32, {}));
  EXPECT_EQ(r.type(2), tt(U8, {}));
  r = run_handler({"DynamicQuantizeLinear", {f32({N, c(128)})}, {}, 1});
  EXPECT_EQ(r.outputs.size(), 1u);
  EXPECT_EQ(r.type(0), tt(U8, {N, c(128)}));
}

TEST(QuantizeHandlersTest, ParameterChecks) {
  const InferredValue x48 = f32(consts({4, 8}));
  const InferredValue x410 = f32(consts({4, 10}));
  const Attrs block4 = {{"block_size", int_attr(4)}};
  const std::string q = "op `QuantizeLinear`: ";
  const struct {
    TestNode node;
    std::string error;
  } cases[] = {
      {quantize({x48, f32(consts({4}))}), q + "per-axis scale length 4 does not match input axis 1 extent 8"},
      {quantize({x48, f32(consts({8}))}, {{"axis", int_attr(2)}}), q + "axis 2 is out of range for rank 2"},
      {quantize({x48, f32(consts({8}))}, {{"axis", int_attr(-3)}}), q + "axis -3 is out of range for rank 2"},
      {quantize({x48, f32(consts({4, 2}))}, {}, 19), q + "scale rank 2 must be 0, 1, or the input rank 2"},
      {quantize({x48, f32(consts({4, 2}))}), q + "blocked quantization requires a positive block_size"},
      {quantize({x48, f32(consts({4, 2, 1}))}), q + "scale rank 3 must be 0, 1, or the input rank 2"},
      // Before opset 21 block_size is not an attribute of the operator.
      {quantize({x48, f32(consts({4, 2}))}, {{"block_size", int_attr(-1)}}, 19), q + "scale rank 2 must be 0, 1, or the input rank 2"},
      {quantize({x48, f32(consts({4, 2}))}, {{"block_size", int_attr(-1)}}), q + "blocked quantization requires a positive block_size"},
      {quantize({x410, f32(consts({4}))}, block4), q + "blocked scale rank 1 must match input rank 2"},
      {quantize({x410, f32(consts({4, 2}))}, block4), q + "blocked scale dimension 1 is 2, expected 3"},
      {quantize({x410, f32(consts({4, 3})), typed(U8, consts({4, 2}))}, block4), q + "blocked zero-point dimension 1 is 2, expected 3"},
      {quantize({x410, f32(consts({4, 3})), typed(U8, consts({4}))}, block4), q + "blocked zero-point rank 1 must match input rank 2"},
      {quantize({f32({}), f32(consts({1}))}), q + "non-scalar scale cannot quantize a scalar input"},
      {quantize({f32({}), f32({})}, block4), q + "non-scalar scale cannot quantize a scalar input"},
      {quantize({x48, f32({})}, {{"output_dtype", int_attr(27)}}), q + "unknown output_dtype 27"},
      {quantize({x48, f32({}), typed(I8, {})}, {{"output_dtype", int_attr(2)}}), q + "output_dtype does not match y_zero_point dtype"},
      {{"DequantizeLinear", {x48, f32(consts({4}))}}, "op `DequantizeLinear`: per-axis scale length 4 does not match input axis 1 extent 8"},
  };
  for (const auto& k : cases) {
    const HandlerRun r = run_handler(k.node);
    EXPECT_EQ(r.error_text(), k.error);
    EXPECT_FALSE(r.type()) << k.error;
  }
}

TEST(QuantizeHandlersTest, RowsFollowTheOpset) {
  EXPECT_EQ(default_registry().lookup("", "QuantizeLinear", 20), default_registry().lookup("", "QuantizeLinear", 19));
  EXPECT_EQ(default_registry().lookup("", "QuantizeLinear", 9), nullptr);
  EXPECT_EQ(default_registry().since_versions("", "DequantizeLinear"), (std::vector<uint64_t>{10, 13, 19, 21, 23, 25}));
}

}  // namespace
}  // namespace dovra::shape_inference::testing
