// Slice: one range per input axis from the starts, ends, axes and steps
// inputs. The range computation is shared with the session, which takes the
// range counts as the output shape; the kernel answers with a strided view
// of its input (negative steps give negative strides) or copies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

struct SliceRange {
  int64_t start = 0;  // first element taken, inside the axis
  int64_t step = 1;   // negative walks backwards
  int64_t count = 0;  // elements taken: the output extent
  friend bool operator==(const SliceRange&, const SliceRange&) = default;
};

// Missing axes become 0..n-1 and missing steps n ones.
std::pair<std::vector<int64_t>, std::vector<int64_t>> slice_axes_and_steps(
    size_t n, std::optional<std::vector<int64_t>> axes, std::optional<std::vector<int64_t>> steps);

// One range per axis of `dims`; an axis not named takes the whole extent.
ep::EpResult<std::vector<SliceRange>> slice_ranges(std::span<const uint64_t> dims,
                                                   std::span<const int64_t> starts,
                                                   std::span<const int64_t> ends,
                                                   std::span<const int64_t> axes,
                                                   std::span<const int64_t> steps);

ep::EpResult<std::unique_ptr<ep::Kernel>> create_slice_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
