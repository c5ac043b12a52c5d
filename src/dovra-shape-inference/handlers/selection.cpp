#include "dovra-shape-inference/handlers/selection.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/input_helpers.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::shape_inference {
namespace {

// An axis within the input's rank.
Result<size_t, InferError> axis_in_range(std::string op, int64_t v, size_t rank) {
  if (auto a = support::normalize_axis(v, rank)) return *a;
  return support::err(InferError::Invalid{std::move(op), fmt::format("axis {} is out of range for rank {}", v, rank)});
}

// An axis within [-bound, bound), where the bound is not always the rank.
Result<size_t, InferError> axis_inside(std::string op, int64_t v, size_t bound) {
  if (auto a = support::normalize_axis(v, bound)) return *a;
  return support::err(
      InferError::Invalid{std::move(op), fmt::format("axis {} is outside [-{}, {})", v, bound, bound)});
}

TensorType int64_tensor(Shape shape) { return TensorType{DataType::Int64, std::move(shape)}; }

}  // namespace

Result<void, InferError> infer_argmax_argmin(InferContext& ctx) {
  const TensorType* in = ctx.input_type(0);
  if (!in || in->shape->empty()) return support::ok;
  Shape out = *in->shape;
  const size_t axis = DOVRA_TRY(axis_in_range(ctx.op(), attr_int(ctx, "axis").value_or(0), out.size()));
  if (attr_int(ctx, "keepdims").value_or(1) != 0)
    out[axis] = DimExpr::constant(1);
  else
    out.erase(out.begin() + axis);
  ctx.set_output(0, int64_tensor(std::move(out)));
  return support::ok;
}

Result<void, InferError> infer_topk(InferContext& ctx, bool k_known, int64_t k) {
  const TensorType* in = ctx.input_type(0);
  if (!in || in->shape->empty()) return support::ok;
  Shape out = *in->shape;
  const size_t axis = DOVRA_TRY(axis_in_range("TopK", attr_int(ctx, "axis").value_or(-1), out.size()));
  // A k past a known axis extent is refused here, before outputs of k
  // elements per lane are sized from it.
  std::optional<int64_t> extent = out[axis].as_constant();
  if (k_known && extent && k > *extent)
    return support::err(InferError::Invalid{
        "TopK", fmt::format("k {} exceeds the extent {} of axis {}", k, *extent, axis)});
  // A known negative k names no extent; it is left open rather than refused.
  out[axis] = k_known && k >= 0 ? DimExpr::constant(k) : ctx.fresh_symbol();
  ctx.set_output(0, TensorType{in->dtype, out});
  ctx.set_output(1, int64_tensor(std::move(out)));
  return support::ok;
}

Result<void, InferError> infer_topk_v1(InferContext& ctx) {
  const auto k = attr_int(ctx, "k");
  return infer_topk(ctx, k.has_value(), k.value_or(0));
}

Result<void, InferError> infer_topk_v10(InferContext& ctx) {
  // k is used only when it is one known constant, whatever its record's shape.
  const ShapeData* d = ctx.input_count() >= 2 ? ctx.input_values(1) : nullptr;
  const auto k = d && d->values.size() == 1 ? d->values.front().as_constant() : std::nullopt;
  return infer_topk(ctx, k.has_value(), k.value_or(0));
}

Result<void, InferError> infer_nonzero(InferContext& ctx) {
  const TensorType* in = ctx.input_type(0);
  if (!in) return support::ok;
  const auto r = static_cast<int64_t>(in->shape->size());
  ctx.set_output(0, int64_tensor({DimExpr::constant(r), ctx.fresh_symbol()}));
  return support::ok;
}

// How many boxes survive is decided by the contents alone.
Result<void, InferError> infer_non_max_suppression(InferContext& ctx) {
  ctx.set_output(0, int64_tensor({ctx.fresh_symbol(), DimExpr::constant(3)}));
  return support::ok;
}

namespace {

// OneHot's depth: a known scalar (constant or symbolic), else fresh.
Result<DimExpr, InferError> one_hot_depth(InferContext& ctx) {
  const ShapeData* d = ctx.input_values(1);
  if (!d || !d->dims.empty() || d->values.empty()) return ctx.fresh_symbol();
  const DimExpr& depth = d->values.front();
  if (auto c = depth.as_constant(); c && *c <= 0)
    return support::err(InferError::Invalid{"OneHot", fmt::format("depth must be positive, found {}", *c)});
  return depth;
}

}  // namespace

Result<void, InferError> infer_one_hot(InferContext& ctx) {
  const TensorType* indices = ctx.input_type(0);
  if (!indices) return support::ok;
  const TensorType* values = ctx.input_count() >= 3 ? ctx.input_type(2) : nullptr;
  if (!values) return support::ok;
  if (const Shape* depth = ctx.input_shape(1); depth && !depth->empty())
    return support::err(InferError::InvalidRank{"OneHot", 1, depth->size(), "depth must be a scalar"});
  const Shape& v = *values->shape;
  if (v.size() != 1)
    return support::err(
        InferError::InvalidRank{"OneHot", 2, v.size(), "values must be a rank-1 tensor of length 2"});
  if (auto n = v[0].as_constant(); n && *n != 2)
    return support::err(InferError::Invalid{"OneHot", fmt::format("values length must be 2, found {}", *n)});
  DimExpr depth = DOVRA_TRY(one_hot_depth(ctx));
  Shape out = *indices->shape;
  const size_t axis = DOVRA_TRY(axis_inside("OneHot", attr_int(ctx, "axis").value_or(-1), out.size() + 1));
  out.insert(out.begin() + axis, std::move(depth));
  ctx.set_output(0, TensorType{values->dtype, std::move(out)});
  return support::ok;
}

Result<void, InferError> infer_compress(InferContext& ctx) {
  const TensorType* in = ctx.input_type(0);
  if (!in) return support::ok;
  if (const Shape* cond = ctx.input_shape(1); cond && cond->size() != 1)
    return support::err(InferError::InvalidRank{"Compress", 1, cond->size(), "condition must be rank 1"});
  // How many entries the condition keeps is known only at run time.
  if (auto given = attr_int(ctx, "axis")) {
    Shape out = *in->shape;
    const size_t axis = DOVRA_TRY(axis_inside("Compress", *given, out.size()));
    out[axis] = ctx.fresh_symbol();
    ctx.set_output(0, TensorType{in->dtype, std::move(out)});
  } else {
    ctx.set_output(0, TensorType{in->dtype, Shape{ctx.fresh_symbol()}});
  }
  return support::ok;
}

Result<void, InferError> infer_unique(InferContext& ctx) {
  const TensorType* in = ctx.input_type(0);
  if (!in) return support::ok;
  // Drawn before the axis is checked, so a refused axis still uses it up.
  const DimExpr u = ctx.fresh_symbol();
  Shape y;
  DimExpr inverse_len;
  if (auto given = attr_int(ctx, "axis")) {
    y = *in->shape;
    const size_t axis = DOVRA_TRY(axis_in_range("Unique", *given, y.size()));
    inverse_len = y[axis];
    y[axis] = u;
  } else {
    y = Shape{u};
    inverse_len = DimExpr::product(*in->shape);
  }
  ctx.set_output(0, TensorType{in->dtype, std::move(y)});
  ctx.set_output(1, int64_tensor({u}));
  ctx.set_output(2, int64_tensor({std::move(inverse_len)}));
  ctx.set_output(3, int64_tensor({u}));
  return support::ok;
}

void register_selection_handlers(ShapeInferenceRegistry& registry) {
  for (const char* op : {"ArgMax", "ArgMin"})
    for (uint64_t v : {1, 11, 12, 13}) registry.register_handler("", op, v, infer_argmax_argmin);
  registry.register_handler("", "TopK", 1, infer_topk_v1);
  registry.register_handler("", "TopK", 10, infer_topk_v10);
  registry.register_handler("", "TopK", 11, infer_topk_v10);
  registry.register_handler("", "NonZero", 9, infer_nonzero);
  registry.register_handler("", "NonZero", 13, infer_nonzero);
  registry.register_handler("", "NonMaxSuppression", 10, infer_non_max_suppression);
  registry.register_handler("", "OneHot", 9, infer_one_hot);
  registry.register_handler("", "OneHot", 11, infer_one_hot);
  registry.register_handler("", "Compress", 9, infer_compress);
  registry.register_handler("", "Compress", 11, infer_compress);
  registry.register_handler("", "Unique", 11, infer_unique);
}

}  // namespace dovra::shape_inference
