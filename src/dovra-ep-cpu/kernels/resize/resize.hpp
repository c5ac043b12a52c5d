// Resize: nearest, linear and cubic interpolation over any set of axes.
//
// Interpolation is separable: every output coordinate of every axis is
// mapped once to a source coordinate and a short list of (input index,
// weight) taps, and an output element combines the taps of its coordinates.
// Linear and cubic sums run in double precision, nested axis by axis in tap
// order, so a result does not depend on how rows are split between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

enum class ResizeMode : uint8_t { Nearest, Linear, Cubic };
enum class CoordinateTransformationMode : uint8_t {
  HalfPixel,
  PytorchHalfPixel,
  AlignCorners,
  Asymmetric,
  TfCropAndResize,
  HalfPixelSymmetric,
};
enum class NearestMode : uint8_t { RoundPreferFloor, RoundPreferCeil, Floor, Ceil };
enum class KeepAspectRatioPolicy : uint8_t { Stretch, NotLarger, NotSmaller };

// What the taps of one axis depend on besides the coordinate.
struct ResizeTapRule {
  ResizeMode mode = ResizeMode::Nearest;
  NearestMode nearest_mode = NearestMode::RoundPreferFloor;
  double cubic_coeff_a = -0.75;
  bool exclude_outside = false;
};

struct ResizeTap {
  uint64_t index = 0;
  double weight = 1.0;
};

// The source coordinate of output coordinate `x` on an axis of `in` input
// and `out` output positions at axis scale `scale`; r0 and r1 bound the ROI.
double resize_source_coordinate(CoordinateTransformationMode mode, double x, uint64_t in,
                                uint64_t out, double scale, double r0, double r1);

// The taps of source coordinate `x` on an axis of `in` positions (1 for
// nearest, 1 or 2 for linear, 4 for cubic), indices clamped into the axis.
void resize_axis_taps(const ResizeTapRule& rule, uint64_t in, double x,
                      std::vector<ResizeTap>& taps);

// The (size, extent) fraction a "not_larger" (smallest) or "not_smaller"
// (largest) policy applies to every resized axis: fractions compare exactly
// by 128-bit cross products and the earliest axis wins a tie. Extents must
// not be 0. The executor's run-time shapes use the same choice.
std::pair<uint64_t, uint64_t> resize_aspect_scale(bool not_larger,
                                                  std::span<const std::pair<uint64_t, uint64_t>> ratios);

// round_half_up(extent * num / den) in 128 bits; none beyond 64 bits.
std::optional<uint64_t> resize_aspect_extent(uint64_t extent, uint64_t num, uint64_t den);

CreateResult create_resize_v10_kernel(const ir::Node& node, InputShapes);
CreateResult create_resize_v11_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
