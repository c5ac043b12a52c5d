// Pad, GridSample and AffineGrid.
//
// Pad serves every opset: its pads come from the attribute of the early
// opsets or from input 1, and an optional axes input (input 3) limits them
// to some axes. Negative pads crop, so only the resulting extent is checked.
#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/input_helpers.hpp"
#include "dovra-shape-inference/handlers/pooling.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::shape_inference {
namespace {

support::Err<InferError> pad_error(std::string detail) {
  return support::err(InferError(InferError::Invalid{"Pad", std::move(detail)}));
}

std::optional<std::vector<int64_t>> read_pads(const InferContext& ctx) {
  if (auto given = attr_ints(ctx, "pads")) return given;
  if (ctx.input_count() > 1) return known_ints(ctx, 1);
  return std::nullopt;
}

// The axes the pads apply to: all of them without an axes input. None when
// an axes input exists but its contents are not known.
Result<std::optional<std::vector<size_t>>, InferError> read_pad_axes(const InferContext& ctx, size_t rank) {
  std::vector<size_t> axes;
  if (!slot_present(ctx, 3)) {
    for (size_t i = 0; i < rank; ++i) axes.push_back(i);
    return std::optional(std::move(axes));
  }
  if (ctx.input_count() <= 3) return std::optional<std::vector<size_t>>();
  if (const Shape* s = ctx.input_shape(3); s && s->size() != 1)
    return support::err(InferError(InferError::InvalidRank{"Pad", 3, s->size(), "axes must be a 1-D tensor"}));
  const auto given = known_ints(ctx, 3);
  if (!given) return std::optional<std::vector<size_t>>();
  for (int64_t a : *given) {
    const std::optional<uint64_t> v = support::normalize_axis(a, rank);
    if (!v) return pad_error(fmt::format("axis {} is out of range for rank {}", a, rank));
    const auto axis = static_cast<size_t>(*v);
    if (std::find(axes.begin(), axes.end(), axis) != axes.end())
      return pad_error(fmt::format("axis {} appears more than once", axis));
    axes.push_back(axis);
  }
  return std::optional(std::move(axes));
}

}  // namespace

Result<void, InferError> infer_pad(InferContext& ctx) {
  const TensorType* x = ctx.input_type(0);
  if (!x) return support::ok;
  const Shape& in = *x->shape;
  // A malformed pads input is refused even when the attribute overrides it.
  if (const Shape* p = ctx.input_shape(1); p && slot_present(ctx, 1) && p->size() != 1)
    return support::err(InferError(InferError::InvalidRank{"Pad", 1, p->size(), "pads must be a 1-D tensor"}));
  const auto pads = read_pads(ctx);
  const auto axes = DOVRA_TRY(read_pad_axes(ctx, in.size()));
  if (!axes) {
    ctx.set_output(0, TensorType{x->dtype, fresh_dims(ctx, in.size())});
    return support::ok;
  }
  Shape out = in;
  const size_t m = axes->size();
  if (!pads) {
    for (size_t axis : *axes) out[axis] = ctx.fresh_symbol();
    ctx.set_output(0, TensorType{x->dtype, std::move(out)});
    return support::ok;
  }
  if (pads->size() != 2 * m)
    return pad_error(fmt::format("pads has {} entries but {} selected axes require {}", pads->size(), m, 2 * m));
  for (size_t l = 0; l < m; ++l) {
    const size_t axis = (*axes)[l];
    const __int128 total = static_cast<__int128>((*pads)[l]) + (*pads)[l + m];
    if (total > kMaxExtent) return pad_error(fmt::format("total padding {} exceeds isize::MAX", total));
    if (auto d = in[axis].as_constant()) {
      const __int128 o = *d + total;
      if (o < 0 || o > kMaxExtent) return pad_error(fmt::format("inferred extent {} is outside 0..=isize::MAX", o));
      out[axis] = DimExpr::constant(static_cast<int64_t>(o));
    } else if (total != 0) {
      out[axis] = ctx.fresh_symbol();
    }
  }
  ctx.set_output(0, TensorType{x->dtype, std::move(out)});
  return support::ok;
}

Result<void, InferError> infer_grid_sample(InferContext& ctx) {
  const TensorType* x = ctx.input_type(0);
  if (!x) return support::ok;
  const Shape& in = *x->shape;
  if (in.size() <= 2) return support::err(window::rank_error("GridSample", in.size()));
  Shape out{in[0], in[1]};
  // The grid is (N, D1, ..., Dr, r): its middle extents are the output's.
  const Shape* grid = ctx.input_shape(1);
  if (grid && grid->size() == in.size())
    out.insert(out.end(), grid->begin() + 1, grid->end() - 1);
  else
    out = extend_fresh_dims(ctx, std::move(out), 0, in.size() - 2);
  ctx.set_output(0, TensorType{x->dtype, std::move(out)});
  return support::ok;
}

Result<void, InferError> infer_affine_grid(InferContext& ctx) {
  const TensorType* theta = ctx.input_type(0);
  const ShapeData* size = ctx.input_values(1);
  if (!theta || !size || size->dims.empty()) return support::ok;
  const std::vector<DimExpr>& v = size->values;
  // size is (N, C, H, W) or (N, C, D, H, W); the grid drops C and appends
  // the coordinate count.
  if (v.size() == 4) ctx.set_output(0, TensorType{theta->dtype, Shape{v[0], v[2], v[3], DimExpr::constant(2)}});
  if (v.size() == 5) ctx.set_output(0, TensorType{theta->dtype, Shape{v[0], v[2], v[3], v[4], DimExpr::constant(3)}});
  return support::ok;
}

}  // namespace dovra::shape_inference
