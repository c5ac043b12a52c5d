#include "dovra-shape-inference/handlers/movement/resize.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/input_helpers.hpp"
#include "dovra-support/axis.hpp"
#include "dovra-support/text.hpp"

namespace dovra::shape_inference {
namespace {

support::Err<InferError> invalid_resize(std::string detail) {
  return support::err(InferError(InferError::Invalid{"Resize", std::move(detail)}));
}

std::optional<std::string_view> attr_text(const InferContext& ctx, std::string_view name) {
  const ir::AttributeValue* a = ctx.node.attribute(name);
  return a ? a->as_str() : std::nullopt;
}

// Known float contents of a vector input (a known scalar does not count).
std::optional<std::vector<double>> known_scales(const InferContext& ctx, size_t i) {
  const ShapeData* d = ctx.input_values(i);
  if (!d || !d->floats || d->dims.empty()) return std::nullopt;
  return d->floats;
}

// The output with each selected extent scaled where it is constant and
// fresh where it is not; other extents stay as they are.
Result<Shape, InferError> scaled_shape(InferContext& ctx, const Shape& in, std::span<const size_t> axes,
                                       std::span<const double> scales) {
  Shape out = in;
  for (size_t j = 0; j < axes.size(); ++j) {
    const auto e = in[axes[j]].as_constant();
    out[axes[j]] = e ? DimExpr::constant(DOVRA_TRY(extent_from_scale(*e, scales[j]))) : ctx.fresh_symbol();
  }
  return out;
}

// "axes": each in [-rank, rank) and distinct; all axes when absent or empty.
Result<std::vector<size_t>, InferError> resize_axes(const InferContext& ctx, size_t rank) {
  std::vector<size_t> out;
  const auto given = attr_ints(ctx, "axes");
  if (!given || given->empty()) {
    for (size_t i = 0; i < rank; ++i) out.push_back(i);
    return out;
  }
  for (int64_t a : *given) {
    const std::optional<uint64_t> v = support::normalize_axis(a, rank);
    if (!v) return invalid_resize(fmt::format("axis {} is out of range for rank {}", a, rank));
    const auto axis = static_cast<size_t>(*v);
    if (std::find(out.begin(), out.end(), axis) != out.end())
      return invalid_resize(fmt::format("axis {} appears more than once", axis));
    out.push_back(axis);
  }
  return out;
}

// Sizes given: the policy may shrink them to keep the input's aspect ratio.
Result<void, InferError> resize_to_sizes(InferContext& ctx, const TensorType& x, std::span<const size_t> axes,
                                         const std::optional<std::vector<int64_t>>& known) {
  const Shape& in = *x.shape;
  if (!known) {
    ctx.set_output(0, TensorType{x.dtype, fresh_dims(ctx, in.size())});
    return support::ok;
  }
  std::vector<int64_t> sizes = *known;
  if (sizes.size() != axes.size())
    return invalid_resize(fmt::format("sizes has {} values but {} resize axes were selected", sizes.size(), axes.size()));
  const std::string_view policy = attr_text(ctx, "keep_aspect_ratio_policy").value_or("stretch");
  if (policy != "stretch" && policy != "not_larger" && policy != "not_smaller")
    return invalid_resize(fmt::format("unknown keep_aspect_ratio_policy {}", policy));
  if (policy != "stretch") {
    const auto extents = constant_extents_at(in, axes);
    const auto positive = [](int64_t v) { return v > 0; };
    if (!extents || !std::all_of(sizes.begin(), sizes.end(), positive) ||
        !std::all_of(extents->begin(), extents->end(), positive)) {
      ctx.set_output(0, TensorType{x.dtype, fresh_dims(ctx, in.size())});
      return support::ok;
    }
    const auto [p, q] = aspect_ratio_scale(sizes, *extents, policy).value_or(std::pair<int64_t, int64_t>{1, 1});
    for (size_t j = 0; j < sizes.size(); ++j) sizes[j] = DOVRA_TRY(rescale_extent((*extents)[j], p, q));
  }
  Shape out = in;
  for (size_t j = 0; j < axes.size(); ++j)
    out[axes[j]] = sizes[j] >= 1 ? DimExpr::constant(sizes[j]) : ctx.fresh_symbol();
  ctx.set_output(0, TensorType{x.dtype, std::move(out)});
  return support::ok;
}

}  // namespace

Result<int64_t, InferError> extent_from_scale(int64_t extent, double scale) {
  if (extent < 0 || !std::isfinite(scale) || !(scale > 0))
    return invalid_resize(fmt::format("invalid scale {}", support::display_f64(scale)));
  if (extent == 0) return 0;
  // scale = m * 2^k exactly, m the significand as an integer.
  const auto bits = std::bit_cast<uint64_t>(scale);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const uint64_t m = biased == 0 ? fraction : fraction | (uint64_t{1} << 52);
  const int k = biased == 0 ? -1074 : biased - 1075;
  const unsigned __int128 product = static_cast<unsigned __int128>(extent) * m;  // below 2^116
  if (k < 0) {
    const unsigned __int128 floor = -k >= 128 ? 0 : product >> -k;
    if (floor > static_cast<unsigned __int128>(kMaxExtent))
      return invalid_resize(fmt::format("inferred extent {} exceeds isize::MAX", floor));
    return static_cast<int64_t>(floor);
  }
  if (k >= 128 || product > (static_cast<unsigned __int128>(kMaxExtent) >> k))
    return invalid_resize("inferred extent exceeds isize::MAX");
  return static_cast<int64_t>(product << k);
}

Result<int64_t, InferError> rescale_extent(int64_t extent, int64_t numerator, int64_t denominator) {
  const __int128 product = static_cast<__int128>(extent) * numerator;
  __int128 q = product / denominator;
  if (2 * (product % denominator) >= denominator) ++q;
  if (q > kMaxExtent) return invalid_resize(fmt::format("inferred extent {} exceeds isize::MAX", q));
  return static_cast<int64_t>(q);
}

bool is_known_empty_1d(const InferContext& ctx, size_t k) {
  const Shape* s = ctx.input_shape(k);
  return s && s->size() == 1 && (*s)[0].as_constant() == 0;
}

std::optional<std::pair<int64_t, int64_t>> aspect_ratio_scale(std::span<const int64_t> sizes,
                                                              std::span<const int64_t> extents,
                                                              std::string_view policy) {
  const size_t n = std::min(sizes.size(), extents.size());
  if (n == 0) return std::nullopt;
  std::pair<int64_t, int64_t> chosen{sizes[0], extents[0]};
  for (size_t j = 1; j < n; ++j) {
    // Compare sizes[j] / extents[j] with the chosen ratio by cross products.
    const __int128 candidate = static_cast<__int128>(sizes[j]) * chosen.second;
    const __int128 current = static_cast<__int128>(chosen.first) * extents[j];
    if ((policy == "not_larger" && candidate < current) || (policy == "not_smaller" && candidate > current))
      chosen = {sizes[j], extents[j]};
  }
  return chosen;
}

Result<void, InferError> infer_resize_v10(InferContext& ctx) {
  const TensorType* x = ctx.input_type(0);
  if (!x) return support::ok;
  const Shape& in = *x->shape;
  DOVRA_TRY(require_rank1_input(ctx, 1, "Resize"));
  const auto scales = ctx.input_count() > 1 ? known_scales(ctx, 1) : std::nullopt;
  if (!scales) {
    ctx.set_output(0, TensorType{x->dtype, fresh_dims(ctx, in.size())});
    return support::ok;
  }
  if (scales->size() != in.size())
    return invalid_resize(fmt::format("scales has {} values but input rank is {}", scales->size(), in.size()));
  std::vector<size_t> axes(in.size());
  for (size_t i = 0; i < axes.size(); ++i) axes[i] = i;
  ctx.set_output(0, TensorType{x->dtype, DOVRA_TRY(scaled_shape(ctx, in, axes, *scales))});
  return support::ok;
}

Result<void, InferError> infer_resize(InferContext& ctx) {
  const TensorType* x = ctx.input_type(0);
  if (!x) return support::ok;
  const Shape& in = *x->shape;
  // roi is read only by the one mode that crops with it.
  if (attr_text(ctx, "coordinate_transformation_mode") == "tf_crop_and_resize")
    DOVRA_TRY(require_rank1_input(ctx, 1, "Resize"));
  DOVRA_TRY(require_rank1_input(ctx, 2, "Resize"));
  DOVRA_TRY(require_rank1_input(ctx, 3, "Resize"));
  const auto scales = ctx.input_count() >= 3 ? known_scales(ctx, 2) : std::nullopt;
  const auto sizes = ctx.input_count() >= 4 && ctx.input_values(3) ? constant_dims(ctx.input_values(3)->values)
                                                                   : std::nullopt;
  // Exporters fill the unused one of the pair with an empty tensor.
  const bool scales_given = slot_present(ctx, 2) && !is_known_empty_1d(ctx, 2) && (!scales || !scales->empty());
  const bool sizes_given = slot_present(ctx, 3) && !is_known_empty_1d(ctx, 3) && (!sizes || !sizes->empty());
  if (scales_given && sizes_given) return invalid_resize("scales and sizes cannot both be provided");
  const std::vector<size_t> axes = DOVRA_TRY(resize_axes(ctx, in.size()));
  if (sizes_given) return resize_to_sizes(ctx, *x, axes, sizes);
  if (scales_given) {
    // Scales fix every ratio; an aspect-ratio policy could only contradict them.
    if (auto policy = attr_text(ctx, "keep_aspect_ratio_policy"); policy && *policy != "stretch")
      return invalid_resize("scales requires keep_aspect_ratio_policy=stretch");
  }
  if (!scales_given || !scales) {
    ctx.set_output(0, TensorType{x->dtype, fresh_dims(ctx, in.size())});
    return support::ok;
  }
  if (scales->size() != axes.size())
    return invalid_resize(fmt::format("scales has {} values but {} resize axes were selected", scales->size(), axes.size()));
  ctx.set_output(0, TensorType{x->dtype, DOVRA_TRY(scaled_shape(ctx, in, axes, *scales))});
  return support::ok;
}

}  // namespace dovra::shape_inference
