// GridSample and AffineGrid: sampling an image or volume at the normalised
// positions of a grid, and building such grids from affine matrices. Both
// read -1 and +1 as the two ends of an axis; `align_corners` says whether
// those are the centres of the corner elements or their outer edges.
#pragma once

#include <cstdint>
#include <optional>

#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

enum class GridSampleMode : uint8_t { Linear = 0, Nearest = 1, Cubic = 2 };
enum class GridSamplePadding : uint8_t { Zeros = 0, Border = 1, Reflection = 2 };

// The continuous source coordinate of normalised value `g` on an axis of
// `extent` elements, padded.
float grid_sample_source_coordinate(GridSamplePadding padding, bool align_corners, uint64_t extent, float g);
// The element a signed tap index reads, or none when it lies outside.
std::optional<uint64_t> grid_sample_tap_index(GridSamplePadding padding, bool align_corners, int64_t tap,
                                              uint64_t extent);

// `since_version` is the registration serving the node (16 or 20): volumetric
// inputs need 20.
CreateResult create_grid_sample_kernel(const ir::Node& node, uint32_t since_version);
CreateResult create_affine_grid_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
