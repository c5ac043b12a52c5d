// Resize in its opset-10 form (X, scales) and from opset 11 on (X, roi,
// scales, sizes, with optional "axes" and "keep_aspect_ratio_policy").
//
// Scaled extents are the floor of the exact product of the extent and the
// 64-bit scale, never a rounded floating-point product, so that 10 x 0.7 is 6
// here exactly as in the kernels' index arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "dovra-shape-inference/infer_context.hpp"

namespace dovra::shape_inference {

// floor(e * s) for an extent e >= 0 and a finite scale s > 0.
Result<int64_t, InferError> extent_from_scale(int64_t extent, double scale);
// e * p / q rounded half up (q > 0).
Result<int64_t, InferError> rescale_extent(int64_t extent, int64_t numerator, int64_t denominator);
// Input k is known to be a 1-D tensor with no elements.
bool is_known_empty_1d(const InferContext& ctx, size_t k);
// The size / extent ratio that the "not_larger" (smallest) or "not_smaller"
// (largest) policy picks, as (size, extent); none for empty lists.
std::optional<std::pair<int64_t, int64_t>> aspect_ratio_scale(std::span<const int64_t> sizes,
                                                              std::span<const int64_t> extents,
                                                              std::string_view policy);

Result<void, InferError> infer_resize_v10(InferContext& ctx);
Result<void, InferError> infer_resize(InferContext& ctx);

}  // namespace dovra::shape_inference
