// Slice and Concat: the two operators through which shape arithmetic in
// exported graphs travels (Shape -> Slice -> Concat -> Reshape). Besides the
// output shape both carry known integer contents on, so that a target shape
// assembled from pieces of other shapes still resolves to exact extents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dovra-shape-inference/infer_context.hpp"

namespace dovra::shape_inference {

// Before opset 10 starts, ends, axes and steps are attributes, from 10 on
// inputs 1 to 4; one handler serves both forms.
Result<void, InferError> infer_slice(InferContext& ctx);
Result<void, InferError> infer_concat(InferContext& ctx);

// Slice's axes: negative ones count from the end, each must be in range and
// appear once.
Result<std::vector<size_t>, InferError> normalize_slice_axes(std::span<const int64_t> axes, size_t rank);
// The axes 0 .. count-1 that Slice uses when none are given.
Result<std::vector<size_t>, InferError> default_slice_axes(size_t count, size_t rank);
// The known integer contents of the listed inputs joined in order; none as
// soon as one of them has no known contents (or only float contents).
std::optional<ShapeData> concat_known_values(std::span<const InferredValue> inputs, std::span<const size_t> indices);

}  // namespace dovra::shape_inference
