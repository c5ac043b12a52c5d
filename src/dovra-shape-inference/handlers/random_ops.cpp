// The random operators: their element type comes from a "dtype" attribute
// that falls back to a default instead of being refused, and a size they
// cannot know (a negative extent or sample count) becomes a fresh symbol.
#include <cstdint>
#include <optional>

#include "dovra-shape-inference/handlers/data_ops.hpp"

namespace dovra::shape_inference {
namespace {

DataType random_dtype(const InferContext& ctx, DataType fallback) {
  const auto code = attr_int(ctx, "dtype");
  if (!code || *code < INT32_MIN || *code > INT32_MAX) return fallback;
  return element_type_from_attr(*code).value_or(fallback);
}

DimExpr extent_or_fresh(InferContext& ctx, int64_t v) { return v >= 0 ? DimExpr::constant(v) : ctx.fresh_symbol(); }

}  // namespace

Result<void, InferError> infer_random(InferContext& ctx) {
  const DataType dtype = random_dtype(ctx, DataType::Float32);
  const auto extents = attr_ints(ctx, "shape");
  if (!extents) return support::ok;
  Shape shape;
  shape.reserve(extents->size());
  for (int64_t v : *extents) shape.push_back(extent_or_fresh(ctx, v));
  ctx.set_output(0, TensorType{dtype, std::move(shape)});
  return support::ok;
}

Result<void, InferError> infer_random_like(InferContext& ctx) {
  const TensorType* t = ctx.input_type(0);
  if (t) ctx.set_output(0, TensorType{random_dtype(ctx, t->dtype), t->shape});
  return support::ok;
}

Result<void, InferError> infer_multinomial(InferContext& ctx) {
  const Shape* in = ctx.input_shape(0);
  if (!in) return support::ok;
  if (in->size() != 2)
    return support::err(InferError::InvalidRank{"Multinomial", 0, in->size(), "expected [batch, classes]"});
  const DataType dtype = random_dtype(ctx, DataType::Int32);
  DimExpr samples = extent_or_fresh(ctx, attr_int(ctx, "sample_size").value_or(1));
  ctx.set_output(0, TensorType{dtype, Shape{(*in)[0], std::move(samples)}});
  return support::ok;
}

}  // namespace dovra::shape_inference
