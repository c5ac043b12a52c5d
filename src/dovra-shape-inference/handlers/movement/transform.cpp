#include "dovra-shape-inference/handlers/movement/transform.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/input_helpers.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::shape_inference {
namespace {

enum class RankOf { Input, Output };

// Normalises axes against `rank` (negative ones count from the end), refusing
// an axis outside the range or one given twice. The 128-bit sum keeps an
// axis near i64::MIN from wrapping into range.
Result<std::vector<size_t>, InferError> unique_axes(const std::vector<int64_t>& axes, size_t rank,
                                                    const std::string& op, RankOf rank_of) {
  std::vector<size_t> out;
  out.reserve(axes.size());
  for (int64_t a : axes) {
    const std::optional<uint64_t> n = support::normalize_axis(a, rank);
    if (!n)
      return support::err(InferError::Invalid{
          op, rank_of == RankOf::Input ? fmt::format("axis {} is out of range for rank {}", a, rank)
                                       : fmt::format("axis {} is out of range for output rank {}", a, rank)});
    const auto axis = static_cast<size_t>(*n);
    if (std::find(out.begin(), out.end(), axis) != out.end())
      return support::err(InferError::Invalid{op, fmt::format("axis {} is specified more than once", axis)});
    out.push_back(axis);
  }
  return out;
}

}  // namespace

Result<void, InferError> infer_cumsum(InferContext& ctx) {
  if (const TensorType* t = ctx.input_type(0)) ctx.set_output(0, *t);
  return support::ok;
}

Result<void, InferError> infer_flatten(InferContext& ctx) {
  const TensorType* t = ctx.input_type(0);
  if (!t) return support::ok;
  const Shape& in = *t->shape;
  const int64_t r = static_cast<int64_t>(in.size());
  // Any axis is accepted: negative ones count from the end, then the split
  // point is clamped into [0, rank].
  const int64_t axis = attr_int(ctx, "axis").value_or(1);
  const __int128 split = axis < 0 ? std::max<__int128>(static_cast<__int128>(axis) + r, 0) : axis;
  const auto a = static_cast<size_t>(std::min<__int128>(split, r));
  const std::span<const DimExpr> dims(in);
  ctx.set_output(0, TensorType{t->dtype, Shape{DimExpr::product(dims.first(a)), DimExpr::product(dims.subspan(a))}});
  return support::ok;
}

Result<void, InferError> infer_transpose(InferContext& ctx) {
  const TensorType* t = ctx.input_type(0);
  if (!t) return support::ok;
  const size_t r = t->shape->size();
  std::vector<size_t> perm;
  if (auto given = attr_ints(ctx, "perm")) {
    for (int64_t p : DOVRA_TRY(normalize_axes(*given, static_cast<int64_t>(r), "Transpose")))
      perm.push_back(static_cast<size_t>(p));
    if (perm.size() != r)
      return support::err(InferError::Invalid{"Transpose", fmt::format("perm length {} != rank {}", perm.size(), r)});
    for (size_t i = 0; i < perm.size(); ++i)
      if (std::find(perm.begin(), perm.begin() + i, perm[i]) != perm.begin() + i)
        return support::err(InferError::Invalid{"Transpose", "perm must contain each axis exactly once"});
  } else {
    for (size_t i = r; i > 0; --i) perm.push_back(i - 1);
  }
  ctx.set_output(0, TensorType{t->dtype, gather_dims(*t->shape, perm)});
  return support::ok;
}

Result<void, InferError> infer_squeeze_v1(InferContext& ctx) { return squeeze_shape(ctx, attr_ints(ctx, "axes")); }

Result<void, InferError> infer_squeeze_v13(InferContext& ctx) {
  const bool axes_given = ctx.node.inputs.size() >= 2 && ctx.node.inputs[1].has_value();
  if (!axes_given) return squeeze_shape(ctx, std::nullopt);
  auto axes = known_ints(ctx, 1);
  // Axes computed at run time: which extents go is not known.
  if (!axes) return support::ok;
  return squeeze_shape(ctx, std::move(axes));
}

Result<void, InferError> squeeze_shape(InferContext& ctx, std::optional<std::vector<int64_t>> axes) {
  const TensorType* t = ctx.input_type(0);
  if (!t) return support::ok;
  const Shape& in = *t->shape;
  Shape out;
  if (!axes) {
    // Every unit extent goes, so each one must be known to be or not be 1.
    if (!constant_dims(in)) return support::ok;
    out = drop_unit_dims(in);
  } else {
    const std::vector<size_t> positions = DOVRA_TRY(unique_axes(*axes, in.size(), ctx.op(), RankOf::Input));
    for (size_t n : positions) {
      auto extent = in[n].as_constant();
      if (!extent) return support::ok;
      if (*extent != 1)
        return support::err(InferError::Invalid{
            ctx.op(), fmt::format("cannot squeeze axis {} with non-singleton extent {}", n, *extent)});
    }
    out = drop_axes(in, positions);
  }
  // Contents are unchanged by dropping unit axes; their record stays as it was.
  if (const ShapeData* d = ctx.input_values(0)) ctx.set_output_values(0, *d);
  ctx.set_output(0, TensorType{t->dtype, std::move(out)});
  return support::ok;
}

Result<void, InferError> infer_unsqueeze_v1(InferContext& ctx) {
  return unsqueeze_shape(ctx, attr_ints(ctx, "axes"));
}

Result<void, InferError> infer_unsqueeze_v13(InferContext& ctx) {
  DOVRA_TRY(require_rank1_input(ctx, 1, "Unsqueeze"));
  if (ctx.input_count() == 0) return support::ok;
  if (auto axes = known_ints(ctx, 1)) return unsqueeze_shape(ctx, std::move(axes));
  // Only the number of axes is known: the output rank is, but not where the
  // new unit extents go, so every extent is fresh.
  const TensorType* t = ctx.input_type(0);
  const Shape* axes_shape = ctx.input_shape(1);
  if (!t || !axes_shape || axes_shape->size() != 1) return support::ok;
  const auto k = (*axes_shape)[0].as_constant();
  if (!k || *k < 0) return support::ok;
  const __int128 rank = static_cast<__int128>(t->shape->size()) + *k;
  Shape out;
  // Draw one at a time: an absurd count stops at the end of the symbol ids
  // (the driver then refuses the node) instead of reserving memory for it.
  for (__int128 i = 0; i < rank && !ctx.state.exhausted(); ++i) out.push_back(ctx.fresh_symbol());
  if (ctx.state.exhausted()) return support::ok;
  ctx.set_output(0, TensorType{t->dtype, std::move(out)});
  return support::ok;
}

Result<void, InferError> unsqueeze_shape(InferContext& ctx, std::optional<std::vector<int64_t>> axes) {
  const TensorType* t = ctx.input_type(0);
  if (!t || !axes) return support::ok;
  const Shape& in = *t->shape;
  const size_t out_rank = in.size() + axes->size();
  const std::vector<size_t> positions = DOVRA_TRY(unique_axes(*axes, out_rank, ctx.op(), RankOf::Output));
  Shape out;
  out.reserve(out_rank);
  auto next = in.begin();
  for (size_t i = 0; i < out_rank; ++i)
    out.push_back(std::find(positions.begin(), positions.end(), i) != positions.end() ? DimExpr::constant(1) : *next++);
  // Only a known integer scalar turned into a one-element vector keeps its
  // contents; other cases would need the record reshaped.
  const ShapeData* d = ctx.input_values(0);
  if (d && !d->floats && d->dims.empty() && positions == std::vector<size_t>{0})
    ctx.set_output_values(0, ShapeData::vector(d->dtype, d->values));
  ctx.set_output(0, TensorType{t->dtype, std::move(out)});
  return support::ok;
}

}  // namespace dovra::shape_inference
