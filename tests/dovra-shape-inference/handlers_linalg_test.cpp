#include <gtest/gtest.h>

#include "handler_harness.hpp"

#include "dovra-shape-inference/handlers/linalg.hpp"

namespace dovra::shape_inference::testing {
namespace {

const DimExpr K = s(3);


struct ShapeCase {
  const char* what;
  TestNode node;
  std::optional<TensorType> type;
};

TEST(LinalgHandlersTest, OutputShapes) {
  const InferredValue u8 = typed(DataType::Uint8, {});
  const InferredValue scale = f32({});
  const ShapeCase cases[] = {
      {"batched", {"MatMul", {f32(consts({2, 3, 4})), f32(consts({4, 5}))}}, tt(F32, consts({2, 3, 5}))},
      {"vector dot vector", {"MatMul", {f32(consts({4})), f32(consts({4}))}}, tt(F32, {})},
      {"matrix times vector", {"MatMul", {f32(consts({3, 4})), f32(consts({4}))}}, tt(F32, consts({3}))},
      {"vector times matrix", {"MatMul", {f32(consts({4})), f32(consts({4, 5}))}}, tt(F32, consts({5}))},
      {"batch broadcast", {"MatMul", {f32(consts({5, 1, 3, 4})), f32(consts({2, 4, 6}))}}, tt(F32, consts({5, 2, 3, 6}))},
      {"symbolic inner extent", {"MatMul", {f32({c(2), c(3), K}), f32(consts({5, 6}))}}, tt(F32, consts({2, 3, 6}))},
      {"symbolic batch meets 1", {"MatMul", {f32({N, c(3), c(4)}), f32(consts({1, 4, 5}))}}, tt(F32, {N, c(3), c(5)})},
      {"constant batch wins", {"MatMul", {f32({N, c(3), c(4)}), f32(consts({7, 4, 5}))}}, tt(F32, consts({7, 3, 5}))},
      {"one input", {"MatMul", {f32(consts({3, 4}))}}, std::nullopt},
      {"right operand unknown", {"MatMul", {f32(consts({3, 4})), unknown()}}, std::nullopt},
      {"qlinear takes y_zero_point's type",
       {"QLinearMatMul", {typed(DataType::Uint8, consts({2, 3})), scale, u8, typed(DataType::Uint8, consts({3, 4})), scale, u8,
                          scale, typed(DataType::Int8, {})}},
       tt(DataType::Int8, consts({2, 4}))},
      {"qlinear without y_zero_point",
       {"QLinearMatMul", {typed(DataType::Uint8, consts({2, 3})), scale, u8, typed(DataType::Uint8, consts({3, 4})), scale, u8, scale}},
       std::nullopt},
      {"fused matmul transA", {"FusedMatMul", {f32(consts({2, 4, 3})), f32(consts({4, 5}))}, {{"transA", int_attr(1)}}, 1, 1, "com.microsoft"},
       tt(F32, consts({2, 3, 5}))},
      {"fused matmul transBatchA", {"FusedMatMul", {f32(consts({3, 2, 4})), f32(consts({4, 5}))}, {{"transBatchA", int_attr(1)}}, 1, 1, "com.microsoft"},
       tt(F32, consts({2, 3, 5}))},
      {"fused matmul both on B", {"FusedMatMul", {f32(consts({2, 3, 4})), f32(consts({5, 2, 4}))},
                                  {{"transB", int_attr(1)}, {"transBatchB", int_attr(1)}}, 1, 1, "com.microsoft"},
       tt(F32, consts({2, 3, 5}))},
      {"fused matmul flag of another kind", {"FusedMatMul", {f32(consts({3, 4})), f32(consts({4, 5}))}, {{"transA", float_attr(1)}}, 1, 1, "com.microsoft"},
       tt(F32, consts({3, 5}))},
      {"fused matmul 1-D ignores flags", {"FusedMatMul", {f32(consts({4})), f32(consts({4, 5}))}, {{"transA", int_attr(1)}}, 1, 1, "com.microsoft"},
       tt(F32, consts({5}))},
      {"fused matmul bias", {"FusedMatMulBias", {f32(consts({3, 4})), f32(consts({4, 5})), f32(consts({5}))}, {}, 1, 1, "com.microsoft"},
       tt(F32, consts({3, 5}))},
      // FusedGemm honours Gemm's transposes.
      {"fused gemm", {"FusedGemm", {f32(consts({3, 4})), f32(consts({4, 5}))}, {}, 1, 1, "com.microsoft"},
       tt(F32, consts({3, 5}))},
      {"fused gemm transA", {"FusedGemm", {f32(consts({4, 3})), f32(consts({4, 5}))}, {{"transA", int_attr(1)}}, 1, 1,
                             "com.microsoft"},
       tt(F32, consts({3, 5}))},
      {"fused gemm transB", {"FusedGemm", {f32(consts({3, 4})), f32(consts({5, 4}))}, {{"transB", int_attr(1)}}, 1, 1,
                             "com.microsoft"},
       tt(F32, consts({3, 5}))},
      {"fused gemm both", {"FusedGemm", {f32(consts({4, 3})), f32(consts({5, 4}))},
                           {{"transA", int_attr(1)}, {"transB", int_attr(1)}, {"activation", text_attr("Relu")}}, 1, 1,
                           "com.microsoft"},
       tt(F32, consts({3, 5}))},
      {"gemm", {"Gemm", {f32(consts({3, 4})), f32(consts({4, 5}))}}, tt(F32, consts({3, 5}))},
      {"gemm transposed", {"Gemm", {f32(consts({4, 3})), f32(consts({5, 4}))}, {{"transA", int_attr(1)}, {"transB", int_attr(1)}}},
       tt(F32, consts({3, 5}))},
      {"gemm symbolic inner", {"Gemm", {f32({c(3), K}), f32(consts({7, 5}))}}, tt(F32, consts({3, 5}))},
      {"det batched", {"Det", {f32(consts({5, 3, 3}))}}, tt(F32, consts({5}))},
      {"det", {"Det", {f32({N, N})}}, tt(F32, {})},
      {"nbits", {"MatMulNBits", {f32(consts({1, 7, 2048})), unknown()}, {{"N", int_attr(4096)}}, 1, 1, "com.microsoft"},
       tt(F32, consts({1, 7, 4096}))},
      {"block quantized", {"BlockQuantizedMatMul", {f32({N, c(64)})}, {{"N", int_attr(0)}}, 1, 1, "pkg.dovra"}, tt(F32, {N, c(0)})},
  };
  for (const ShapeCase& k : cases) {
    SCOPED_TRACE(k.what);
    const HandlerRun r = run_handler(k.node);
    ASSERT_FALSE(r.error) << r.error_text();
    EXPECT_EQ(r.type(), k.type);
    EXPECT_TRUE(r.fresh.empty());
  }
}

TEST(LinalgHandlersTest, BatchConflictIsFreshUnlessStrict) {
  TestNode tn{"MatMul", {f32(consts({2, 3, 4})), f32(consts({7, 4, 5}))}};
  EXPECT_EQ(run_handler(tn).type(), tt(F32, {fresh(0), c(3), c(5)}));
  tn.strict = true;
  EXPECT_EQ(run_handler(tn).error_text(), "op `MatMul`: incompatible broadcast dims 2 and 7");
}

TEST(LinalgHandlersTest, Refusals) {
  const ErrorCase cases[] = {
      // The contraction is checked before the batch axes are broadcast.
      {{"MatMul", {f32(consts({2, 3, 4})), f32(consts({5, 6})), }, {}, 1, 21, "", true}, "op `MatMul`: contraction mismatch: 4 vs 5"},
      {{"MatMul", {f32({}), f32({})}}, "op `MatMul`: operands must have rank ≥ 1"},
      {{"MatMul", {f32(consts({3})), f32({})}}, "op `MatMul`: operands must have rank ≥ 1"},
      {{"FusedGemm", {f32(consts({4, 3})), f32(consts({4, 5}))}, {}, 1, 1, "com.microsoft"},
       "op `FusedGemm`: contraction mismatch: 3 vs 4"},
      {{"FusedGemm", {f32(consts({4, 3})), f32(consts({4, 5}))}, {{"transA", int_attr(1)}, {"transB", int_attr(1)}}, 1, 1,
        "com.microsoft"},
       "op `FusedGemm`: contraction mismatch: 4 vs 5"},
      {{"QLinearMatMul", {f32(consts({2, 3})), {}, {}, f32(consts({2, 4})), {}, {}, {}, typed(DataType::Uint8, {})}},
       "op `QLinearMatMul`: contraction mismatch: 3 vs 2"},
      {{"Gemm", {f32(consts({2, 3, 4})), f32(consts({4, 5}))}}, "op `Gemm`: input #0 has invalid rank 3 (Gemm operands must be rank-2)"},
      {{"Gemm", {f32(consts({3, 4})), f32(consts({4}))}}, "op `Gemm`: input #1 has invalid rank 1 (Gemm operands must be rank-2)"},
      // Known inner extents of Gemm must agree, transposition included.
      {{"Gemm", {f32(consts({3, 4})), f32(consts({7, 5}))}}, "op `Gemm`: contraction mismatch: 4 vs 7"},
      {{"Gemm", {f32(consts({4, 3})), f32(consts({4, 5}))}, {{"transA", int_attr(1)}, {"transB", int_attr(1)}}},
       "op `Gemm`: contraction mismatch: 4 vs 5"},
      {{"Det", {f32(consts({3}))}}, "op `Det`: input #0 has invalid rank 1 (expected [*, M, M])"},
      {{"MatMulNBits", {f32({})}, {}, 1, 1, "com.microsoft"}, "op `MatMulNBits`: attribute `N` is missing or has the wrong type"},
      {{"BlockQuantizedMatMul", {f32(consts({2}))}, {{"N", float_attr(2)}}, 1, 1, "pkg.dovra"},
       "op `BlockQuantizedMatMul`: attribute `N` is missing or has the wrong type"},
      {{"MatMulNBits", {f32({})}, {{"N", int_attr(8)}}, 1, 1, "com.microsoft"},
       "op `MatMulNBits`: input #0 has invalid rank 0 (activation input must have rank ≥ 1)"},
  };
  for (const ErrorCase& k : cases) {
    const HandlerRun r = run_handler(k.node);
    EXPECT_EQ(r.error_text(), k.error);
    EXPECT_FALSE(r.type()) << k.error;
  }
}

TEST(LinalgHandlersTest, FusedOperandLayout) {
  const Shape d{s(10), s(11), s(12), s(13)};
  EXPECT_EQ(fused_matmul_operand_shape(d, false, false), d);
  EXPECT_EQ(fused_matmul_operand_shape(d, true, false), (Shape{s(10), s(11), s(13), s(12)}));
  EXPECT_EQ(fused_matmul_operand_shape(d, false, true), (Shape{s(11), s(12), s(10), s(13)}));
  EXPECT_EQ(fused_matmul_operand_shape(d, true, true), (Shape{s(11), s(12), s(13), s(10)}));
  EXPECT_EQ(fused_matmul_operand_shape(Shape{N}, true, true), Shape{N});
}

}  // namespace
}  // namespace dovra::shape_inference::testing
