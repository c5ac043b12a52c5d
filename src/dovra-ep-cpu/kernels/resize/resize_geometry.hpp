// What a Resize call resolves before it interpolates: the node's settings,
// the resized axes and the per-axis scales, with the refusals users see.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/kernels/resize/resize.hpp"

namespace dovra::ep_cpu {

struct ResizeSettings {
  std::optional<std::vector<int64_t>> axes;  // as given, unnormalised
  double cubic_coeff_a = -0.75;
  int since_version = 11;
  float extrapolation_value = 0.0f;
  bool exclude_outside = false;
  bool antialias = false;
  ResizeMode mode = ResizeMode::Nearest;
  KeepAspectRatioPolicy keep_aspect_ratio_policy = KeepAspectRatioPolicy::Stretch;
  NearestMode nearest_mode = NearestMode::RoundPreferFloor;
  CoordinateTransformationMode coordinate_transformation_mode = CoordinateTransformationMode::HalfPixel;
};

// Reads the attributes in their documented order; an unknown text fails.
ep::EpResult<ResizeSettings> read_resize_settings(const ir::Node& node, int since_version);

// The normalised, distinct resize axes in the order given (all axes when
// none are given).
ep::EpResult<std::vector<size_t>> resize_axes(const ResizeSettings& s, size_t rank);

// The scales of every dimension (1.0 where not resized), after checking Y's
// dims against the extents the scales or sizes ask for. Exactly one of
// `scales` and `sizes` is given.
ep::EpResult<std::vector<double>> resize_output_geometry(KeepAspectRatioPolicy policy,
                                                         std::span<const uint64_t> x_dims,
                                                         std::span<const uint64_t> y_dims,
                                                         std::span<const size_t> axes,
                                                         const std::vector<float>* scales,
                                                         const std::vector<int64_t>* sizes);

// "[2, 3]": the resize axes as messages print them.
std::string resize_axes_text(std::span<const size_t> axes);

}  // namespace dovra::ep_cpu
