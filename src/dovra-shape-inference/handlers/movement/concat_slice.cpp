#include "dovra-shape-inference/handlers/movement/concat_slice.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/input_helpers.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::shape_inference {
namespace {

support::Err<InferError> slice_error(std::string detail) {
  return support::err(InferError(InferError::Invalid{"Slice", std::move(detail)}));
}

// Starts, ends, axes and steps as far as they are known; an absent list is
// one that is missing, not known, or holds a symbolic element.
struct SliceParams {
  std::optional<std::vector<int64_t>> starts, ends, axes, steps;
  // The node names an axes (steps) input, whether or not its contents are known.
  bool axes_declared = false;
  bool steps_declared = false;
};

Result<SliceParams, InferError> slice_params(const InferContext& ctx) {
  SliceParams p;
  if (ctx.opset_version("") < 10) {
    p.starts = attr_ints(ctx, "starts");
    p.ends = attr_ints(ctx, "ends");
    p.axes = attr_ints(ctx, "axes");
    p.steps = attr_ints(ctx, "steps");
    return p;
  }
  const size_t c = ctx.input_count();
  for (size_t m = 1; m < std::min<size_t>(c, 5); ++m) DOVRA_TRY(require_rank1_input(ctx, m, "Slice"));
  p.starts = known_ints(ctx, 1);
  p.ends = known_ints(ctx, 2);
  p.axes = known_ints(ctx, 3);
  p.steps = known_ints(ctx, 4);
  p.axes_declared = slot_present(ctx, 3);
  p.steps_declared = slot_present(ctx, 4);
  return p;
}

std::vector<size_t> all_axes(size_t rank) {
  std::vector<size_t> out(rank);
  for (size_t i = 0; i < rank; ++i) out[i] = i;
  return out;
}

// The constant length of input i when it is a usable vector.
std::optional<int64_t> vector_length(const InferContext& ctx, size_t i) {
  const Shape* s = ctx.input_shape(i);
  if (!s || s->size() != 1) return std::nullopt;
  return (*s)[0].as_constant();
}

// How many axes are sliced when starts or ends are not known: the length of
// whichever list is known, else the length of the starts or ends input.
std::optional<size_t> sliced_axis_count(const InferContext& ctx, const SliceParams& p) {
  if (p.starts) return p.starts->size();
  if (p.ends) return p.ends->size();
  const size_t c = ctx.input_count();
  if (c == 1) return std::nullopt;
  if (auto n = vector_length(ctx, 1); n && *n >= 0) return static_cast<size_t>(*n);
  if (auto n = vector_length(ctx, 2); c >= 3 && n && *n >= 0) return static_cast<size_t>(*n);
  return std::nullopt;
}

Result<void, InferError> write_fresh_axes(InferContext& ctx, const TensorType& in, const std::vector<size_t>& axes) {
  Shape out = *in.shape;
  for (size_t a : axes) out[a] = ctx.fresh_symbol();
  ctx.set_output(0, TensorType{in.dtype, std::move(out)});
  return support::ok;
}

// Starts or ends not known: the sliced axes (when they can be told) get
// fresh extents, the others keep theirs.
Result<void, InferError> slice_unknown_bounds(InferContext& ctx, const TensorType& in, const SliceParams& p) {
  const size_t r = in.shape->size();
  const std::optional<size_t> count = sliced_axis_count(ctx, p);
  std::vector<size_t> axes;
  if (p.axes_declared && !p.axes)
    axes = all_axes(r);
  else if (p.axes)
    axes = DOVRA_TRY(normalize_slice_axes(*p.axes, r));
  else if (count)
    axes = DOVRA_TRY(default_slice_axes(*count, r));
  else
    axes = all_axes(r);
  return write_fresh_axes(ctx, in, axes);
}

// The number of elements a slice of a positive extent d keeps; bounds are
// clamped as numpy does, in 128 bits so that no bound near the 64-bit limits
// can wrap.
__int128 slice_extent(__int128 d, __int128 s, __int128 e, __int128 t) {
  const auto clamp = [](__int128 v, __int128 lo, __int128 hi) { return std::min(std::max(v, lo), hi); };
  __int128 span = 0;
  if (t > 0) {
    s = clamp(s < 0 ? s + d : s, 0, d);
    e = clamp(e < 0 ? e + d : e, 0, d);
    span = e - s;
  } else {
    s = s >= 0 ? std::min(s, d - 1) : clamp(s + d, 0, d - 1);
    e = e >= 0 ? std::min(e, d) : clamp(e + d, -1, d - 1);
    span = s - e;
    t = -t;
  }
  return span <= 0 ? 0 : (span + t - 1) / t;
}

// The axis list of a slice whose starts and ends are both known.
Result<std::vector<size_t>, InferError> known_slice_axes(const SliceParams& p, size_t r) {
  if (!p.axes) return default_slice_axes(p.starts->size(), r);
  if (p.axes->size() != p.starts->size())
    return slice_error(fmt::format("axes has {} entries but starts has {}", p.axes->size(), p.starts->size()));
  return normalize_slice_axes(*p.axes, r);
}

// Shape -> Slice chains: a slice of a known vector along its only axis
// keeps its contents known. Float contents are not carried (their integer
// list is empty and would read as an empty vector downstream).
void propagate_slice_values(InferContext& ctx) {
  const ShapeData* data = ctx.input_values(0);
  if (!data || data->dims.empty() || data->floats) return;
  const auto read = [&ctx](size_t i, const char* attr) {
    auto v = known_ints(ctx, i);
    return v ? v : attr_ints(ctx, attr);
  };
  const auto s = read(1, "starts");
  const auto e = read(2, "ends");
  const auto a = read(3, "axes");
  const auto t = read(4, "steps");
  if (!s || s->empty() || !e || e->empty()) return;
  if (a && *a != std::vector<int64_t>{0}) return;
  if (t && !t->empty() && t->front() != 1) return;
  const auto n = static_cast<int64_t>(data->values.size());
  int64_t start = s->front();
  if (start < 0) start += n;
  start = start < 0 ? 0 : std::min(start, n);
  int64_t end = e->front();
  if (end < 0) end += n;
  end = end < 0 ? start : std::max(std::min(end, n), start);
  ctx.set_output_values(
      0, ShapeData::vector(data->dtype, std::vector<DimExpr>(data->values.begin() + start, data->values.begin() + end)));
}

Result<void, InferError> slice_known_bounds(InferContext& ctx, const TensorType& in, const SliceParams& p) {
  const size_t r = in.shape->size();
  if (p.starts->size() != p.ends->size())
    return slice_error(fmt::format("starts and ends lengths differ: {} != {}", p.starts->size(), p.ends->size()));
  if (p.axes_declared && !p.axes) return write_fresh_axes(ctx, in, all_axes(r));
  if (p.steps_declared && !p.steps) {
    const std::vector<size_t> axes =
        p.axes ? DOVRA_TRY(normalize_slice_axes(*p.axes, r)) : DOVRA_TRY(default_slice_axes(p.starts->size(), r));
    return write_fresh_axes(ctx, in, axes);
  }
  const std::vector<size_t> axes = DOVRA_TRY(known_slice_axes(p, r));
  if (p.steps && p.steps->size() != axes.size())
    return slice_error(fmt::format("steps has {} entries but axes has {}", p.steps->size(), axes.size()));
  Shape out = *in.shape;
  for (size_t k = 0; k < axes.size(); ++k) {
    const int64_t t = p.steps ? (*p.steps)[k] : 1;
    if (t == 0) return slice_error("step cannot be 0");
    const auto d = out[axes[k]].as_constant();
    // A negative constant is no extent at all; like a symbolic one it
    // leaves the sliced length open.
    if (!d || *d < 0) {
      out[axes[k]] = ctx.fresh_symbol();
    } else if (*d > 0) {
      const __int128 extent = slice_extent(*d, (*p.starts)[k], (*p.ends)[k], t);
      out[axes[k]] = DimExpr::constant(static_cast<int64_t>(DOVRA_TRY(checked_extent("Slice", extent))));
    }
  }
  ctx.set_output(0, TensorType{in.dtype, std::move(out)});
  propagate_slice_values(ctx);
  return support::ok;
}

}  // namespace

Result<std::vector<size_t>, InferError> normalize_slice_axes(std::span<const int64_t> axes, size_t rank) {
  std::vector<size_t> out;
  out.reserve(axes.size());
  for (int64_t a : axes) {
    const std::optional<uint64_t> n = support::normalize_axis(a, rank);
    if (!n) return slice_error(fmt::format("axis {} is out of range for rank {}", a, rank));
    const auto axis = static_cast<size_t>(*n);
    if (std::find(out.begin(), out.end(), axis) != out.end())
      return slice_error(fmt::format("axis {} appears more than once", axis));
    out.push_back(axis);
  }
  return out;
}

Result<std::vector<size_t>, InferError> default_slice_axes(size_t count, size_t rank) {
  if (rank < count) return slice_error(fmt::format("{} implicit axes exceed input rank {}", count, rank));
  return all_axes(count);
}

Result<void, InferError> infer_slice(InferContext& ctx) {
  const TensorType* in = ctx.input_type(0);
  if (!in) return support::ok;
  const SliceParams p = DOVRA_TRY(slice_params(ctx));
  if (!p.starts || !p.ends) return slice_unknown_bounds(ctx, *in, p);
  return slice_known_bounds(ctx, *in, p);
}

std::optional<ShapeData> concat_known_values(std::span<const InferredValue> inputs, std::span<const size_t> indices) {
  std::vector<DimExpr> joined;
  for (size_t i : indices) {
    if (i >= inputs.size() || !inputs[i].value || inputs[i].value->floats) return std::nullopt;
    const std::vector<DimExpr>& v = inputs[i].value->values;
    joined.insert(joined.end(), v.begin(), v.end());
  }
  const DataType dtype = indices.empty() ? DataType::Int64 : inputs[indices.front()].value->dtype;
  return ShapeData::vector(dtype, std::move(joined));
}

namespace {

// Merges input `d` into the output's extent `o` on an axis other than the
// concatenation axis: known extents must agree, a known one wins over a
// symbolic one, two different symbolic ones are unified.
Result<void, InferError> merge_other_dim(InferContext& ctx, size_t k, DimExpr& o, const DimExpr& d) {
  const auto co = o.as_constant();
  const auto cd = d.as_constant();
  if (co && cd && *co != *cd)
    return support::err(
        InferError::Invalid{"Concat", fmt::format("non-concat dimension {} differs: {} != {}", k, *co, *cd)});
  if (co) return support::ok;
  if (cd)
    o = d;
  else if (o != d)
    o = DOVRA_TRY(ctx.unify_dims(o, d));
  return support::ok;
}

}  // namespace

Result<void, InferError> infer_concat(InferContext& ctx) {
  const auto axis_attr = attr_int(ctx, "axis");
  if (!axis_attr) return support::err(InferError::MissingAttribute{"Concat", "axis"});
  std::vector<size_t> present;
  for (size_t i = 0; i < ctx.input_count(); ++i)
    if (slot_present(ctx, i)) present.push_back(i);
  if (present.empty()) return support::ok;
  for (size_t i : present)
    if (!ctx.input_type(i)) return support::ok;
  const TensorType& ref = *ctx.input_type(present.front());
  const size_t r = ref.shape->size();
  const std::optional<uint64_t> a = support::normalize_axis(*axis_attr, r);
  if (!a)
    return support::err(
        InferError::Invalid{"Concat", fmt::format("axis {} is out of range for rank {}", *axis_attr, r)});
  const auto axis = static_cast<size_t>(*a);
  Shape out = *ref.shape;
  __int128 total = 0;
  bool all_constant = true;
  for (size_t i : present) {
    const Shape& s = *ctx.input_shape(i);
    if (s.size() != r)
      return support::err(InferError::InvalidRank{"Concat", i, s.size(), fmt::format("all inputs must have rank {}", r)});
    if (auto c = s[axis].as_constant()) {
      if (__builtin_add_overflow(total, static_cast<__int128>(*c), &total))
        return support::err(concat_overflow_error());
      if (total > INT64_MAX)
        return support::err(
            InferError::Invalid{"Concat", fmt::format("known concat-axis extent sum {} exceeds isize::MAX", total)});
    } else {
      all_constant = false;
    }
    for (size_t k = 0; k < r; ++k)
      if (k != axis) DOVRA_TRY(merge_other_dim(ctx, k, out[k], s[k]));
  }
  // Only known extents are added up; any symbolic one makes the axis a
  // fresh symbol.
  out[axis] = all_constant ? DimExpr::constant(static_cast<int64_t>(DOVRA_TRY(checked_extent("Concat", total))))
                           : ctx.fresh_symbol();
  ctx.set_output(0, TensorType{ref.dtype, std::move(out)});
  if (auto joined = concat_known_values(ctx.inputs, present)) ctx.set_output_values(0, std::move(*joined));
  return support::ok;
}

}  // namespace dovra::shape_inference
