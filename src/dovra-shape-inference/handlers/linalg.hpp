// Matrix products: MatMul and its quantised and fused variants, Gemm, Det,
// the block-quantised products, and the contraction rule they all share.
#pragma once

#include <span>
#include <string_view>

#include "dovra-shape-inference/infer_context.hpp"
#include "dovra-shape-inference/registry.hpp"

namespace dovra::shape_inference {

// The shape of a @ b with numpy matmul rules: 1-D operands are promoted (and
// their unit axis dropped again), batch axes broadcast, and two known inner
// extents must agree. Errors name `op`.
Result<Shape, InferError> matmul_output_shape(InferContext& ctx, std::span<const DimExpr> a,
                                              std::span<const DimExpr> b, std::string_view op);

// FusedMatMul's operand as a plain matmul operand: `trans` swaps the matrix
// axes, `trans_batch` moves the leading axis in as the row axis.
Shape fused_matmul_operand_shape(std::span<const DimExpr> shape, bool trans, bool trans_batch);

Result<void, InferError> infer_matmul(InferContext& ctx);
Result<void, InferError> infer_qlinear_matmul(InferContext& ctx);
Result<void, InferError> infer_gemm(InferContext& ctx);
Result<void, InferError> infer_det(InferContext& ctx);
// MatMulNBits (com.microsoft) and BlockQuantizedMatMul (pkg.dovra).
Result<void, InferError> infer_matmul_nbits(InferContext& ctx);
Result<void, InferError> infer_fused_matmul(InferContext& ctx);
Result<void, InferError> infer_fused_matmul_bias(InferContext& ctx);
Result<void, InferError> infer_fused_gemm(InferContext& ctx);

void register_linalg_handlers(ShapeInferenceRegistry& registry);

}  // namespace dovra::shape_inference
