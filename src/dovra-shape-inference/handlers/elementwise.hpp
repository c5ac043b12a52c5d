// Elementwise operators: same-type unary math and activations, boolean tests,
// comparisons, broadcasting arithmetic, the variadic reductions and Where,
// plus the integer arithmetic that carries known contents through them.
#pragma once

#include <optional>
#include <string_view>

#include "dovra-shape-inference/infer_context.hpp"

namespace dovra::shape_inference {

Result<void, InferError> infer_same_as_input(InferContext& ctx);
Result<void, InferError> infer_bool_unary(InferContext& ctx);
Result<void, InferError> infer_comparison(InferContext& ctx);
Result<void, InferError> infer_broadcast_arithmetic(InferContext& ctx);
Result<void, InferError> infer_variadic(InferContext& ctx);
Result<void, InferError> infer_where(InferContext& ctx);

// `op_type` applied to the known integer contents of two operands (scalar
// with scalar, a vector with a scalar on either side, or two vectors of the
// same length); none when either is absent or floating-point, or when the
// operation gives no result for one element.
std::optional<ShapeData> known_values_arithmetic(std::string_view op_type, const ShapeData* a, const ShapeData* b);

}  // namespace dovra::shape_inference
