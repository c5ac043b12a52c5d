#include "dovra-shape-inference/handlers/linalg.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/attention.hpp"
#include "dovra-shape-inference/handlers/input_helpers.hpp"

namespace dovra::shape_inference {
namespace {

// Boolean attributes are set when present as a non-zero integer.
bool attr_flag(const InferContext& ctx, std::string_view name) { return attr_int(ctx, name).value_or(0) != 0; }

support::Err<InferError> contraction_mismatch(std::string_view op, int64_t left, int64_t right) {
  return support::err(InferError(InferError::Invalid{std::string(op), fmt::format("contraction mismatch: {} vs {}", left, right)}));
}

// The plain products: output 0 is the matmul of two inputs as given.
Result<void, InferError> infer_plain_matmul(InferContext& ctx, size_t right, DataType dtype, std::string_view op) {
  const Shape* a = ctx.input_shape(0);
  const Shape* b = ctx.input_shape(right);
  if (!a || !b) return support::ok;
  ctx.set_output(0, TensorType{dtype, DOVRA_TRY(matmul_output_shape(ctx, *a, *b, op))});
  return support::ok;
}

Result<void, InferError> infer_input0_typed_matmul(InferContext& ctx, std::string_view op) {
  const TensorType* a = ctx.input_type(0);
  return a ? infer_plain_matmul(ctx, 1, a->dtype, op) : support::ok;
}

// The products whose operands are laid out by transA / transB (and, for
// FusedMatMul, the batch transposes) before the MatMul rule.
Result<void, InferError> infer_transposed_matmul(InferContext& ctx, std::string_view op, bool trans_batch_a,
                                                 bool trans_batch_b) {
  const TensorType* a = ctx.input_type(0);
  const Shape* b = ctx.input_shape(1);
  if (!a || !b) return support::ok;
  const Shape a2 = fused_matmul_operand_shape(*a->shape, attr_flag(ctx, "transA"), trans_batch_a);
  const Shape b2 = fused_matmul_operand_shape(*b, attr_flag(ctx, "transB"), trans_batch_b);
  ctx.set_output(0, TensorType{a->dtype, DOVRA_TRY(matmul_output_shape(ctx, a2, b2, op))});
  return support::ok;
}

}  // namespace

Result<Shape, InferError> matmul_output_shape(InferContext& ctx, std::span<const DimExpr> a,
                                              std::span<const DimExpr> b, std::string_view op) {
  if (a.empty() || b.empty()) return support::err(InferError::Invalid{std::string(op), "operands must have rank ≥ 1"});
  const DimExpr one = DimExpr::constant(1);
  // A 1-D left operand is a row (1, K), a 1-D right operand a column (K, 1).
  const DimExpr& m = a.size() == 1 ? one : a[a.size() - 2];
  const DimExpr& ka = a.back();
  const DimExpr& kb = b.size() == 1 ? b[0] : b[b.size() - 2];
  const DimExpr& n = b.size() == 1 ? one : b.back();
  // Symbolic inner extents are neither compared nor unified: they do not
  // appear in the result.
  const auto ca = ka.as_constant();
  const auto cb = kb.as_constant();
  if (ca && cb && *ca != *cb) return contraction_mismatch(op, *ca, *cb);
  const auto batch = [](std::span<const DimExpr> s) { return s.size() <= 2 ? s.first(0) : s.first(s.size() - 2); };
  Shape out = DOVRA_TRY(ctx.broadcast_shapes(batch(a), batch(b)));
  if (a.size() > 1) out.push_back(m);
  if (b.size() > 1) out.push_back(n);
  return out;
}

Shape fused_matmul_operand_shape(std::span<const DimExpr> shape, bool trans, bool trans_batch) {
  const size_t n = shape.size();
  if (n <= 1) return Shape(shape.begin(), shape.end());
  Shape out = trans_batch ? Shape(shape.begin() + 1, shape.end() - 1) : Shape(shape.begin(), shape.end() - 2);
  const DimExpr& row = shape[trans_batch ? 0 : n - 2];
  const DimExpr& col = shape[n - 1];
  out.push_back(trans ? col : row);
  out.push_back(trans ? row : col);
  return out;
}

Result<void, InferError> infer_matmul(InferContext& ctx) { return infer_input0_typed_matmul(ctx, "MatMul"); }

Result<void, InferError> infer_fused_matmul_bias(InferContext& ctx) {
  return infer_input0_typed_matmul(ctx, "FusedMatMulBias");
}

// FusedGemm is Gemm with an activation: transA and transB swap the two
// matrix axes of their operand before the contraction.
Result<void, InferError> infer_fused_gemm(InferContext& ctx) {
  return infer_transposed_matmul(ctx, "FusedGemm", false, false);
}

Result<void, InferError> infer_qlinear_matmul(InferContext& ctx) {
  // Inputs: a, a_scale, a_zero_point, b, b_scale, b_zero_point, y_scale, y_zero_point.
  if (!ctx.input_shape(0) || !ctx.input_shape(3)) return support::ok;
  const TensorType* y_zero_point = ctx.input_type(7);
  if (!y_zero_point) return support::ok;
  return infer_plain_matmul(ctx, 3, y_zero_point->dtype, "QLinearMatMul");
}

Result<void, InferError> infer_fused_matmul(InferContext& ctx) {
  return infer_transposed_matmul(ctx, "FusedMatMul", attr_flag(ctx, "transBatchA"), attr_flag(ctx, "transBatchB"));
}

Result<void, InferError> infer_gemm(InferContext& ctx) {
  const TensorType* a = ctx.input_type(0);
  const Shape* b = ctx.input_shape(1);
  if (!a || !b) return support::ok;
  for (auto [index, shape] : {std::pair{size_t{0}, &*a->shape}, std::pair{size_t{1}, b}})
    if (shape->size() != 2)
      return support::err(InferError::InvalidRank{"Gemm", index, shape->size(), "Gemm operands must be rank-2"});
  const bool trans_a = attr_flag(ctx, "transA");
  const bool trans_b = attr_flag(ctx, "transB");
  const Shape& sa = *a->shape;
  // Known inner extents must agree, as for every other matrix product.
  const auto ka = sa[trans_a ? 0 : 1].as_constant();
  const auto kb = (*b)[trans_b ? 1 : 0].as_constant();
  if (ka && kb && *ka != *kb) return contraction_mismatch("Gemm", *ka, *kb);
  ctx.set_output(0, TensorType{a->dtype, Shape{sa[trans_a ? 1 : 0], (*b)[trans_b ? 0 : 1]}});
  return support::ok;
}

Result<void, InferError> infer_det(InferContext& ctx) {
  const TensorType* a = ctx.input_type(0);
  if (!a) return support::ok;
  const Shape& s = *a->shape;
  if (s.size() < 2) return support::err(InferError::InvalidRank{"Det", 0, s.size(), "expected [*, M, M]"});
  ctx.set_output(0, TensorType{a->dtype, Shape(s.begin(), s.end() - 2)});
  return support::ok;
}

Result<void, InferError> infer_matmul_nbits(InferContext& ctx) {
  const TensorType* a = ctx.input_type(0);
  if (!a) return support::ok;
  const auto n = attr_int(ctx, "N");
  if (!n) return support::err(InferError::MissingAttribute{ctx.op(), "N"});
  if (a->shape->empty())
    return support::err(InferError::InvalidRank{ctx.op(), 0, 0, "activation input must have rank ≥ 1"});
  Shape out = *a->shape;
  out.back() = DimExpr::constant(*n);
  ctx.set_output(0, TensorType{a->dtype, std::move(out)});
  return support::ok;
}

void register_linalg_handlers(ShapeInferenceRegistry& registry) {
  registry.register_handler("", "MatMul", 1, infer_matmul);
  registry.register_handler("", "QLinearMatMul", 10, infer_qlinear_matmul);
  registry.register_handler("", "Gemm", 1, infer_gemm);
  registry.register_handler("", "Det", 11, infer_det);
  registry.register_handler("pkg.dovra", "BlockQuantizedMatMul", 1, infer_matmul_nbits);
  registry.register_handler("com.microsoft", "MatMulNBits", 1, infer_matmul_nbits);
  registry.register_handler("com.microsoft", "FusedMatMul", 1, infer_fused_matmul);
  registry.register_handler("com.microsoft", "FusedMatMulBias", 1, infer_fused_matmul_bias);
  registry.register_handler("com.microsoft", "FusedGemm", 1, infer_fused_gemm);
  registry.register_handler("com.microsoft", "FusedAttention", 1, infer_fused_attention);
  registry.register_handler("", "Attention", 23, infer_attention);
  registry.register_handler("com.microsoft", "Attention", 1, infer_contrib_attention);
  registry.register_handler("com.microsoft", "MultiHeadAttention", 1, infer_multi_head_attention);
}

}  // namespace dovra::shape_inference
