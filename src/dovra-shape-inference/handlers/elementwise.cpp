#include "dovra-shape-inference/handlers/elementwise.hpp"

#include <utility>
#include <vector>

namespace dovra::shape_inference {
namespace {

// Known contents follow the arithmetic only for two inputs; more operands
// (Sum of three) would need broadcasting the contents themselves.
void store_known_arithmetic(InferContext& ctx) {
  if (auto d = known_values_arithmetic(ctx.op(), ctx.input_values(0), ctx.input_values(1)))
    ctx.set_output_values(0, std::move(*d));
}

}  // namespace

Result<void, InferError> infer_same_as_input(InferContext& ctx) {
  if (const TensorType* t = ctx.input_type(0)) ctx.set_output(0, *t);
  return support::ok;
}

Result<void, InferError> infer_bool_unary(InferContext& ctx) {
  if (const Shape* s = ctx.input_shape(0)) ctx.set_output(0, TensorType{DataType::Bool, *s});
  return support::ok;
}

Result<void, InferError> infer_comparison(InferContext& ctx) {
  const Shape* a = ctx.input_shape(0);
  const Shape* b = ctx.input_shape(1);
  if (!a || !b) return support::ok;
  ctx.set_output(0, TensorType{DataType::Bool, DOVRA_TRY(ctx.broadcast_shapes(*a, *b))});
  return support::ok;
}

Result<void, InferError> infer_broadcast_arithmetic(InferContext& ctx) {
  const Shape* a = ctx.input_shape(0);
  const Shape* b = ctx.input_shape(1);
  // Input 1's element type is not checked: Pow's exponent, BitShift's amount
  // and PRelu's slope may legitimately differ from input 0.
  if (a && b) ctx.set_output(0, TensorType{ctx.input_type(0)->dtype, DOVRA_TRY(ctx.broadcast_shapes(*a, *b))});
  store_known_arithmetic(ctx);
  return support::ok;
}

Result<void, InferError> infer_variadic(InferContext& ctx) {
  std::optional<Shape> shape;
  std::optional<DataType> dtype;
  // An operand of unknown rank may widen the result: skipping it would
  // broadcast as if it were a scalar. The known ones are still combined so
  // that a refusal among them is reported.
  bool operand_unknown = false;
  for (size_t i = 0; i < ctx.input_count(); ++i) {
    const TensorType* t = ctx.input_type(i);
    if (!t) {
      operand_unknown = operand_unknown || (i < ctx.node.inputs.size() && ctx.node.inputs[i].has_value());
      continue;
    }
    if (!dtype) dtype = t->dtype;
    shape = shape ? DOVRA_TRY(ctx.broadcast_shapes(*shape, *t->shape)) : *t->shape;
  }
  if (shape && !operand_unknown) ctx.set_output(0, TensorType{*dtype, std::move(*shape)});
  if (ctx.input_count() == 2) store_known_arithmetic(ctx);
  return support::ok;
}

Result<void, InferError> infer_where(InferContext& ctx) {
  const Shape* cond = ctx.input_shape(0);
  const Shape* x = ctx.input_shape(1);
  const Shape* y = ctx.input_shape(2);
  if (!cond || !x || !y) return support::ok;
  const Shape xy = DOVRA_TRY(ctx.broadcast_shapes(*x, *y));
  ctx.set_output(0, TensorType{ctx.input_type(1)->dtype, DOVRA_TRY(ctx.broadcast_shapes(*cond, xy))});
  return support::ok;
}

std::optional<ShapeData> known_values_arithmetic(std::string_view op_type, const ShapeData* a, const ShapeData* b) {
  if (!a || !b || a->floats || b->floats) return std::nullopt;
  const bool a_scalar = a->dims.empty();
  const bool b_scalar = b->dims.empty();
  if ((a_scalar && a->values.empty()) || (b_scalar && b->values.empty())) return std::nullopt;
  // Vectors are not broadcast against each other.
  if (!a_scalar && !b_scalar && a->values.size() != b->values.size()) return std::nullopt;
  const size_t n = a_scalar ? (b_scalar ? 1 : b->values.size()) : a->values.size();
  std::vector<DimExpr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto r = apply_dim_op(op_type, a->values[a_scalar ? 0 : i], b->values[b_scalar ? 0 : i]);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  if (a_scalar && b_scalar) return ShapeData::scalar(a->dtype, std::move(out[0]));
  return ShapeData::vector(a->dtype, std::move(out));
}

}  // namespace dovra::shape_inference
