#include "dovra-shape-inference/handlers/movement/expand_tile.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/input_helpers.hpp"

namespace dovra::shape_inference {
namespace {

support::Err<InferError> negative_extent(const char* op, int64_t v) {
  return invalid(op, fmt::format("inferred extent {} is outside 0..=isize::MAX", v));
}

}  // namespace

Result<void, InferError> infer_expand(InferContext& ctx) {
  const TensorType* in = ctx.input_type(0);
  if (!in) return support::ok;
  DOVRA_TRY(require_rank1_input(ctx, 1, "Expand"));
  // A target whose length is known but whose entries are not does not even
  // give the output rank.
  const ShapeData* target = ctx.input_values(1);
  if (!target) return support::ok;
  const std::vector<DimExpr>& b = target->values;
  for (const DimExpr& t : b)
    if (auto v = t.as_constant(); v && *v < 0)
      return invalid("Expand", fmt::format("target extent {} is outside 0..=isize::MAX", *v));
  const Shape& a = *in->shape;
  const size_t rank = std::max(a.size(), b.size());
  const DimExpr one = DimExpr::constant(1);
  Shape out;
  out.reserve(rank);
  for (size_t i = 0; i < rank; ++i) {
    const DimExpr& x = i + a.size() >= rank ? a[i + a.size() - rank] : one;
    const DimExpr& y = i + b.size() >= rank ? b[i + b.size() - rank] : one;
    const auto cx = x.as_constant();
    const auto cy = y.as_constant();
    // Refused in every run, strict or not: the target is an explicit request.
    if (cx && cy && *cx != *cy && *cx != 1 && *cy != 1)
      return invalid("Expand", fmt::format("incompatible broadcast dims {} and {} at axis {}", *cx, *cy, i));
    out.push_back(DOVRA_TRY(ctx.unify_dims(x, y)));
  }
  ctx.set_output(0, TensorType{in->dtype, std::move(out)});
  return support::ok;
}

Result<void, InferError> infer_tile(InferContext& ctx) {
  const TensorType* in = ctx.input_type(0);
  if (!in) return support::ok;
  const Shape& dims = *in->shape;
  const size_t r = dims.size();
  if (const Shape* s = ctx.input_shape(1); s && s->size() != 1)
    return support::err(InferError::InvalidRank{"Tile", 1, s->size(), "repeats must be a 1-D tensor"});
  const auto repeats = known_ints(ctx, 1);
  if (repeats && repeats->size() != r)
    return invalid("Tile", fmt::format("repeats has {} values but input rank is {}", repeats->size(), r));
  Shape out;
  out.reserve(r);
  for (size_t i = 0; i < r; ++i) {
    const int64_t m = repeats ? (*repeats)[i] : -1;
    if (m < 0) {
      out.push_back(ctx.fresh_symbol());
      continue;
    }
    if (auto c = dims[i].as_constant(); c && static_cast<__int128>(*c) * m > INT64_MAX)
      return invalid("Tile", fmt::format("output extent {} * {} exceeds isize::MAX", *c, m));
    out.push_back(dims[i] * DimExpr::constant(m));
  }
  ctx.set_output(0, TensorType{in->dtype, std::move(out)});
  return support::ok;
}

namespace {

support::Err<InferError> range_too_long() { return invalid("Range", "output length exceeds isize::MAX"); }

// The one element of input i's known integers.
std::optional<int64_t> single_int(const InferContext& ctx, size_t i) {
  auto v = known_ints(ctx, i);
  if (!v || v->size() != 1) return std::nullopt;
  return v->front();
}

// The one number of input i's known float scalar.
std::optional<double> single_float(const InferContext& ctx, size_t i) {
  const ShapeData* d = ctx.input_values(i);
  if (!d || !d->dims.empty() || !d->floats || d->floats->size() != 1) return std::nullopt;
  return d->floats->front();
}

// ceil((l - s) / d) for integer bounds, exactly; none when d is 0.
Result<std::optional<int64_t>, InferError> int_range_length(int64_t s, int64_t l, int64_t d) {
  if (d == 0) return std::optional<int64_t>();
  const __int128 diff = static_cast<__int128>(l) - s;
  if (diff == 0 || (diff > 0) != (d > 0)) return std::optional<int64_t>(0);
  const __int128 step = d < 0 ? -static_cast<__int128>(d) : d;
  const __int128 n = ((diff < 0 ? -diff : diff) + step - 1) / step;
  if (n > INT64_MAX) return range_too_long();
  return std::optional<int64_t>(static_cast<int64_t>(n));
}

// The same in the bounds' own precision, as the kernel counts; none when a
// bound is not finite or the step is 0.
template <class T>
Result<std::optional<int64_t>, InferError> float_range_length(T s, T l, T d) {
  if (!std::isfinite(s) || !std::isfinite(l) || !std::isfinite(d) || d == 0) return std::optional<int64_t>();
  T x = std::ceil((l - s) / d);
  if (!(x > 0)) x = 0;  // a NaN counts as nothing
  if (std::isinf(x) || x >= static_cast<T>(9223372036854775808.0)) return range_too_long();
  return std::optional<int64_t>(static_cast<int64_t>(x));
}

Result<std::optional<int64_t>, InferError> range_length(const InferContext& ctx, DataType dtype) {
  if (ctx.input_count() < 3) return std::optional<int64_t>();
  const auto si = single_int(ctx, 0), li = single_int(ctx, 1), di = single_int(ctx, 2);
  if (si && li && di) return int_range_length(*si, *li, *di);
  const auto sf = single_float(ctx, 0), lf = single_float(ctx, 1), df = single_float(ctx, 2);
  if (!sf || !lf || !df) return std::optional<int64_t>();
  if (dtype == DataType::Float32)
    return float_range_length(static_cast<float>(*sf), static_cast<float>(*lf), static_cast<float>(*df));
  if (dtype == DataType::Float64) return float_range_length(*sf, *lf, *df);
  return std::optional<int64_t>();
}

}  // namespace

Result<void, InferError> infer_range(InferContext& ctx) {
  const TensorType* start = ctx.input_type(0);
  if (!start) return support::ok;
  const std::optional<int64_t> n = DOVRA_TRY(range_length(ctx, start->dtype));
  ctx.set_output(0, TensorType{start->dtype, Shape{n ? DimExpr::constant(*n) : ctx.fresh_symbol()}});
  return support::ok;
}

Result<void, InferError> infer_center_crop_pad(InferContext& ctx) {
  const TensorType* in = ctx.input_type(0);
  if (!in) return support::ok;
  const size_t r = in->shape->size();
  DOVRA_TRY(require_rank1_input(ctx, 1, "CenterCropPad"));
  std::vector<int64_t> axes;
  if (auto given = attr_ints(ctx, "axes"))
    axes = DOVRA_TRY(normalize_axes(*given, static_cast<int64_t>(r), "CenterCropPad"));
  else
    for (size_t i = 0; i < r; ++i) axes.push_back(static_cast<int64_t>(i));
  const ShapeData* target = ctx.input_values(1);
  const size_t known = target ? target->values.size() : 0;
  // Repeated axes are allowed: the later entry wins.
  Shape out = *in->shape;
  for (size_t j = 0; j < axes.size(); ++j) {
    const auto t = j < known ? target->values[j].as_constant() : std::nullopt;
    if (t && *t < 0) return negative_extent("CenterCropPad", *t);
    out[static_cast<size_t>(axes[j])] = t ? DimExpr::constant(*t) : ctx.fresh_symbol();
  }
  ctx.set_output(0, TensorType{in->dtype, std::move(out)});
  return support::ok;
}

namespace {

// The channel count K / prod(block_shape) when the block shape is known and
// divides K exactly; otherwise a fresh symbol.
DimExpr col2im_channels(InferContext& ctx, const DimExpr& k) {
  const auto block = known_ints(ctx, 2);
  if (!block) return ctx.fresh_symbol();
  int64_t p = 1;
  for (int64_t b : *block)
    if (__builtin_mul_overflow(p, b, &p)) return ctx.fresh_symbol();
  if (p <= 0) return ctx.fresh_symbol();
  auto c = DimExpr::div_exact(k, DimExpr::constant(p));
  return c ? std::move(*c) : ctx.fresh_symbol();
}

}  // namespace

Result<void, InferError> infer_col2im(InferContext& ctx) {
  const TensorType* in = ctx.input_type(0);
  if (!in) return support::ok;
  const Shape& s = *in->shape;
  if (s.size() != 3)
    return support::err(InferError::InvalidRank{"Col2Im", 0, s.size(), "expected [N, C * prod(block_shape), L]"});
  DOVRA_TRY(require_rank1_input(ctx, 1, "Col2Im"));
  DOVRA_TRY(require_rank1_input(ctx, 2, "Col2Im"));
  DimExpr channels = col2im_channels(ctx, s[1]);
  // The image shape gives the output rank; without it nothing is written.
  const ShapeData* image = ctx.input_values(1);
  if (!image) return support::ok;
  Shape out{s[0], std::move(channels)};
  for (const DimExpr& d : image->values) {
    if (auto v = d.as_constant(); v && *v < 0) return negative_extent("Col2Im", *v);
    out.push_back(d);
  }
  ctx.set_output(0, TensorType{in->dtype, std::move(out)});
  return support::ok;
}

}  // namespace dovra::shape_inference
