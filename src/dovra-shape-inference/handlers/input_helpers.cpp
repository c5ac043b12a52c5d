#include "dovra-shape-inference/handlers/input_helpers.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace dovra::shape_inference {

std::optional<std::vector<int64_t>> known_ints(const InferContext& ctx, size_t i) {
  const ShapeData* d = ctx.input_values(i);
  if (!d) return std::nullopt;
  return constant_dims(d->values);
}

Result<uint64_t, InferError> checked_extent(std::string_view op, __int128 value) {
  if (value < 0 || value > INT64_MAX)
    return support::err(InferError::Invalid{
        std::string(op), fmt::format("inferred extent {} is outside 0..=isize::MAX", value)});
  return static_cast<uint64_t>(value);
}

Result<void, InferError> require_rank1_input(const InferContext& ctx, size_t i, std::string_view op) {
  const bool present = i < ctx.node.inputs.size() && ctx.node.inputs[i].has_value();
  const Shape* shape = ctx.input_shape(i);
  if (present && shape && shape->size() != 1)
    return support::err(InferError::InvalidRank{std::string(op), i, shape->size(), "input must be a 1-D tensor"});
  return support::ok;
}

std::optional<std::vector<int64_t>> attr_ints(const InferContext& ctx, std::string_view name) {
  const ir::AttributeValue* a = ctx.node.attribute(name);
  const std::vector<int64_t>* v = a ? a->as_ints() : nullptr;
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<int64_t> attr_int(const InferContext& ctx, std::string_view name) {
  const ir::AttributeValue* a = ctx.node.attribute(name);
  const int64_t* v = a ? a->as_int() : nullptr;
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<ir::DataType> element_type_from_attr(int64_t code) {
  if (code < 1) return std::nullopt;
  return ir::data_type_from_code(code);
}

}  // namespace dovra::shape_inference
