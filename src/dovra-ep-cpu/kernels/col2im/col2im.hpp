// Col2Im: adds the column blocks of an image-to-column expansion back into
// an image of any number (at least two) of spatial axes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

// The row-major coordinates (last axis fastest) of `flat` within `extents`.
std::vector<uint64_t> unravel_block_index(uint64_t flat, std::span<const uint64_t> extents);

CreateResult create_col2im_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
