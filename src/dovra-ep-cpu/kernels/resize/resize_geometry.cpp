// Resize's settings, axes and output geometry.
#include "dovra-ep-cpu/kernels/resize/resize_geometry.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;

template <class E, size_t N>
struct Choices {
  std::string_view names[N];
  E values[N];
  std::string_view accepted;
};

constexpr Choices<ResizeMode, 3> kModes{
    {"nearest", "linear", "cubic"},
    {ResizeMode::Nearest, ResizeMode::Linear, ResizeMode::Cubic},
    "nearest, linear, or cubic"};
constexpr Choices<CoordinateTransformationMode, 6> kCoordinateModes{
    {"half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric", "tf_crop_and_resize",
     "half_pixel_symmetric"},
    {CoordinateTransformationMode::HalfPixel, CoordinateTransformationMode::PytorchHalfPixel,
     CoordinateTransformationMode::AlignCorners, CoordinateTransformationMode::Asymmetric,
     CoordinateTransformationMode::TfCropAndResize, CoordinateTransformationMode::HalfPixelSymmetric},
    "half_pixel, pytorch_half_pixel, align_corners, asymmetric, tf_crop_and_resize, or "
    "half_pixel_symmetric"};
constexpr Choices<NearestMode, 4> kNearestModes{
    {"round_prefer_floor", "round_prefer_ceil", "floor", "ceil"},
    {NearestMode::RoundPreferFloor, NearestMode::RoundPreferCeil, NearestMode::Floor,
     NearestMode::Ceil},
    "round_prefer_floor, round_prefer_ceil, floor, or ceil"};
constexpr Choices<KeepAspectRatioPolicy, 3> kPolicies{
    {"stretch", "not_larger", "not_smaller"},
    {KeepAspectRatioPolicy::Stretch, KeepAspectRatioPolicy::NotLarger,
     KeepAspectRatioPolicy::NotSmaller},
    "stretch, not_larger, or not_smaller"};

// A string attribute among its accepted texts; another kind takes `fallback`.
template <class E, size_t N>
EpResult<E> choice_attribute(const ir::Node& node, std::string_view name, const Choices<E, N>& c,
                             E fallback) {
  std::optional<std::string_view> text = lenient_str_attribute(node, name);
  if (!text) return fallback;
  for (size_t i = 0; i < N; ++i)
    if (c.names[i] == *text) return c.values[i];
  return err(kernel_failed(
      "Resize: WHAT: unsupported {} {}. WHY: this value is not implemented by the native CPU "
      "kernel. HOW: use one of {}, or route this node to another EP.",
      name, support::debug_str(*text), c.accepted));
}

std::string axes_text(std::span<const size_t> axes) { return fmt::format("[{}]", fmt::join(axes, ", ")); }

EpResult<void> check_shape(std::span<const uint64_t> expected, std::span<const uint64_t> y_dims) {
  if (std::equal(expected.begin(), expected.end(), y_dims.begin(), y_dims.end())) return support::ok;
  return err(kernel_failed(
      "Resize: WHAT: output shape {} does not match the shape {} requested by scales/sizes. WHY: "
      "the executor buffer and Resize geometry disagree. HOW: run ONNX shape inference or allocate "
      "the requested output shape.",
      dims_text(y_dims), dims_text(expected)));
}

EpResult<void> expected_from_scales(KeepAspectRatioPolicy policy, std::span<const size_t> axes,
                                    const std::vector<float>& scales, std::vector<uint64_t>& expected,
                                    std::vector<double>& axis_scales) {
  if (policy != KeepAspectRatioPolicy::Stretch)
    return err(kernel_failed(
        "Resize: WHAT: scales were supplied with keep_aspect_ratio_policy other than \"stretch\". "
        "WHY: ONNX permits aspect-ratio policies only with sizes. HOW: use sizes or set "
        "keep_aspect_ratio_policy=\"stretch\"."));
  constexpr double kTwo64 = 18446744073709551616.0;
  for (size_t j = 0; j < axes.size(); ++j) {
    const float s = scales[j];
    const size_t a = axes[j];
    if (!(s > 0.0f) || !std::isfinite(s))
      return err(kernel_failed(
          "Resize: WHAT: scale {} for axis {} is not positive and finite. WHY: ONNX Resize scales "
          "must be > 0. HOW: provide a positive finite scale.",
          support::display_f32(s), a));
    const double e = static_cast<double>(expected[a]) * static_cast<double>(s);
    if (e > kTwo64)
      return err(kernel_failed(
          "Resize: WHAT: scale {} makes axis {} exceed usize. WHY: the output extent is not "
          "addressable. HOW: use a smaller scale.",
          support::display_f32(s), a));
    const double f = std::floor(e);
    expected[a] = !(f > 0.0) ? 0 : f >= kTwo64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(f);
    axis_scales[a] = static_cast<double>(s);
  }
  return support::ok;
}

// Under an aspect-ratio policy every listed axis samples at the one common
// ratio (as the operator defines it), not at its rounded extent's own ratio.
EpResult<void> expected_from_sizes(KeepAspectRatioPolicy policy, std::span<const uint64_t> x_dims,
                                   std::span<const size_t> axes, const std::vector<int64_t>& sizes,
                                   std::vector<uint64_t>& expected, std::vector<double>& axis_scales) {
  for (size_t j = 0; j < sizes.size(); ++j)
    if (sizes[j] < 1)
      return err(kernel_failed(
          "Resize: WHAT: size {} at position {} is not positive. WHY: ONNX Resize sizes must be > "
          "0. HOW: provide positive sizes.",
          sizes[j], j));
  if (policy == KeepAspectRatioPolicy::Stretch) {
    for (size_t j = 0; j < axes.size(); ++j) {
      expected[axes[j]] = static_cast<uint64_t>(sizes[j]);
      axis_scales[axes[j]] = static_cast<double>(expected[axes[j]]) / static_cast<double>(x_dims[axes[j]]);
    }
    return support::ok;
  }
  if (axes.empty()) return err(kernel_failed("Resize: aspect-ratio policy requires at least one resize axis"));
  std::vector<std::pair<uint64_t, uint64_t>> ratios;
  for (size_t j = 0; j < axes.size(); ++j) {
    if (x_dims[axes[j]] == 0)
      return err(kernel_failed(
          "Resize: WHAT: aspect-ratio resize has a zero input extent. WHY: the common scale would "
          "divide by zero. HOW: use non-empty resized dimensions."));
    ratios.emplace_back(static_cast<uint64_t>(sizes[j]), x_dims[axes[j]]);
  }
  auto [num, den] = resize_aspect_scale(policy == KeepAspectRatioPolicy::NotLarger, ratios);
  for (size_t a : axes) {
    std::optional<uint64_t> e = resize_aspect_extent(x_dims[a], num, den);
    if (!e) return err(kernel_failed("Resize: aspect-ratio output extent exceeds usize"));
    expected[a] = *e;
    axis_scales[a] = static_cast<double>(num) / static_cast<double>(den);
  }
  return support::ok;
}

}  // namespace

EpResult<ResizeSettings> read_resize_settings(const ir::Node& node, int since_version) {
  ResizeSettings s;
  s.since_version = since_version;
  const bool v10 = since_version == 10;
  s.mode = DOVRA_TRY(choice_attribute(node, "mode", kModes, ResizeMode::Nearest));
  s.coordinate_transformation_mode = DOVRA_TRY(choice_attribute(
      node, "coordinate_transformation_mode", kCoordinateModes,
      v10 ? CoordinateTransformationMode::Asymmetric : CoordinateTransformationMode::HalfPixel));
  s.nearest_mode = DOVRA_TRY(choice_attribute(node, "nearest_mode", kNearestModes,
                                              v10 ? NearestMode::Floor : NearestMode::RoundPreferFloor));
  s.keep_aspect_ratio_policy = DOVRA_TRY(
      choice_attribute(node, "keep_aspect_ratio_policy", kPolicies, KeepAspectRatioPolicy::Stretch));
  s.cubic_coeff_a = static_cast<double>(lenient_float_attribute(node, "cubic_coeff_a", -0.75f));
  s.exclude_outside = lenient_int_attribute(node, "exclude_outside", 0) != 0;
  s.extrapolation_value = lenient_float_attribute(node, "extrapolation_value", 0.0f);
  s.antialias = lenient_int_attribute(node, "antialias", 0) != 0;
  if (const std::vector<int64_t>* axes = lenient_ints_attribute(node, "axes")) s.axes = *axes;
  return s;
}

EpResult<std::vector<size_t>> resize_axes(const ResizeSettings& s, size_t rank) {
  std::vector<size_t> axes;
  if (!s.axes || s.axes->empty()) {
    for (size_t a = 0; a < rank; ++a) axes.push_back(a);
    return axes;
  }
  const auto r = static_cast<int64_t>(rank);
  std::vector<bool> seen(rank, false);
  for (int64_t v : *s.axes) {
    const int64_t a = v < 0 ? v + r : v;
    if (a < 0 || a >= r)
      return err(kernel_failed(
          "Resize: WHAT: axis {0} is out of range for rank {1}. WHY: every resize axis must "
          "identify an input dimension. HOW: use axes in [-{1}, {1}).",
          v, rank));
    if (seen[static_cast<size_t>(a)])
      return err(kernel_failed(
          "Resize: WHAT: axis {} appears more than once. WHY: Resize axes must be unique. HOW: "
          "remove the duplicate axis.",
          v));
    seen[static_cast<size_t>(a)] = true;
    axes.push_back(static_cast<size_t>(a));
  }
  return axes;
}

EpResult<std::vector<double>> resize_output_geometry(KeepAspectRatioPolicy policy,
                                                     std::span<const uint64_t> x_dims,
                                                     std::span<const uint64_t> y_dims,
                                                     std::span<const size_t> axes,
                                                     const std::vector<float>* scales,
                                                     const std::vector<int64_t>* sizes) {
  if (y_dims.size() != x_dims.size())
    return err(kernel_failed(
        "Resize: WHAT: output rank {0} does not match input rank {1}. WHY: Resize preserves rank. "
        "HOW: allocate an output with rank {1}.",
        y_dims.size(), x_dims.size()));
  std::vector<uint64_t> expected(x_dims.begin(), x_dims.end());
  std::vector<double> axis_scales(x_dims.size(), 1.0);
  if (scales != nullptr) {
    DOVRA_TRY(expected_from_scales(policy, axes, *scales, expected, axis_scales));
    DOVRA_TRY(check_shape(expected, y_dims));
    return axis_scales;
  }
  DOVRA_TRY(expected_from_sizes(policy, x_dims, axes, *sizes, expected, axis_scales));
  DOVRA_TRY(check_shape(expected, y_dims));
  return axis_scales;
}

std::string resize_axes_text(std::span<const size_t> axes) { return axes_text(axes); }

}  // namespace dovra::ep_cpu
