// Greedy non-maximum suppression, usable outside the kernel: the session's
// shape code runs it on known inputs to learn the output row count.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "dovra-ep-api/kernel.hpp"

namespace dovra::ep_cpu {

// (batch, class, box) triples in output order: batch-major, then class,
// then the order boxes were kept in (descending score).
ep::EpResult<std::vector<std::array<int64_t, 3>>> non_max_suppression_select(
    std::span<const float> boxes, std::span<const uint64_t> boxes_dims,
    std::span<const float> scores, std::span<const uint64_t> scores_dims, float iou_threshold,
    float score_threshold, int64_t max_output_boxes_per_class, int64_t center_point_box);

}  // namespace dovra::ep_cpu
