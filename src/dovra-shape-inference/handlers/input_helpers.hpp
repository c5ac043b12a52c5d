// Readers of inputs and attributes shared by the handler families that take
// target shapes, axes or sizes from known values and attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ir/data_type.hpp"
#include "dovra-shape-inference/infer_context.hpp"

namespace dovra::shape_inference {

// The largest extent a handler accepts: i64::MAX, in the 128-bit arithmetic
// extents are computed in.
inline constexpr __int128 kMaxExtent = INT64_MAX;

// An Invalid refusal of operator `op`, or of the node being inferred.
inline support::Err<InferError> invalid(std::string_view op, std::string detail) {
  return support::err(InferError(InferError::Invalid{std::string(op), std::move(detail)}));
}
inline support::Err<InferError> invalid(const InferContext& ctx, std::string detail) {
  return invalid(ctx.op(), std::move(detail));
}

// Whether optional input i is given (present and not left empty).
inline bool slot_present(const InferContext& ctx, size_t i) {
  return i < ctx.node.inputs.size() && ctx.node.inputs[i].has_value();
}

// Input i's known integer contents as constants; none when the input is
// absent, carries no known values or holds a symbolic element. Float-only
// contents read as an empty list.
std::optional<std::vector<int64_t>> known_ints(const InferContext& ctx, size_t i);

// An extent computed in 128 bits, accepted only within 0..=i64::MAX so that
// no later step can wrap it.
Result<uint64_t, InferError> checked_extent(std::string_view op, __int128 value);

// Refuses a given input of known rank other than 1; an absent optional input
// or an unknown type passes.
Result<void, InferError> require_rank1_input(const InferContext& ctx, size_t i, std::string_view op);

// An attribute of the expected kind; any other kind counts as absent.
std::optional<std::vector<int64_t>> attr_ints(const InferContext& ctx, std::string_view name);
std::optional<int64_t> attr_int(const InferContext& ctx, std::string_view name);

// An element-type attribute value (1..=26); 0, the undefined type, is not one.
std::optional<ir::DataType> element_type_from_attr(int64_t code);

}  // namespace dovra::shape_inference
