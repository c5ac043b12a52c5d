#include "dovra-shape-inference/handlers/quantize.hpp"

#include <string>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/input_helpers.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::shape_inference {
namespace {

// Blocked quantisation: the scale (and a zero point) has x's rank, with
// ceil(extent / block_size) entries along the quantised axis.
Result<void, InferError> validate_blocked(const InferContext& ctx, const Shape& x, const Shape& scale, size_t axis,
                                          int64_t block_size) {
  const size_t r = x.size();
  if (scale.size() != r)
    return invalid(ctx, fmt::format("blocked scale rank {} must match input rank {}", scale.size(), r));
  if (block_size < 1) return invalid(ctx, "blocked quantization requires a positive block_size");
  const Shape* zero_point = ctx.input_shape(2);
  if (zero_point && zero_point->size() != r)
    return invalid(ctx, fmt::format("blocked zero-point rank {} must match input rank {}", zero_point->size(), r));
  for (size_t i = 0; i < r; ++i) {
    const auto extent = x[i].as_constant();
    if (!extent) continue;
    // 128-bit so that extent + block_size - 1 cannot wrap.
    const int64_t expected =
        i == axis ? static_cast<int64_t>((__int128{*extent} + block_size - 1) / block_size) : *extent;
    const auto check = [&](const Shape& s, std::string_view what) -> Result<void, InferError> {
      const auto got = s[i].as_constant();
      if (got && *got != expected)
        return invalid(ctx, fmt::format("blocked {} dimension {} is {}, expected {}", what, i, *got, expected));
      return support::ok;
    };
    DOVRA_TRY(check(scale, "scale"));
    if (zero_point) DOVRA_TRY(check(*zero_point, "zero-point"));
  }
  return support::ok;
}

}  // namespace

Result<void, InferError> validate_quantize_params(const InferContext& ctx) {
  const Shape* x = ctx.input_shape(0);
  const Shape* scale = ctx.input_count() >= 2 ? ctx.input_shape(1) : nullptr;
  if (!x || !scale) return support::ok;
  const size_t r = x->size();
  const size_t sr = scale->size();
  const bool blocks_known = ctx.opset_version("") >= 21;
  const int64_t block_size = blocks_known ? attr_int(ctx, "block_size").value_or(0) : 0;
  if (block_size == 0 && sr == 0) return support::ok;  // per-tensor
  if (r == 0) return invalid(ctx, "non-scalar scale cannot quantize a scalar input");
  const int64_t given_axis = attr_int(ctx, "axis").value_or(1);
  const std::optional<uint64_t> normalized = support::normalize_axis(given_axis, r);
  if (!normalized) return invalid(ctx, fmt::format("axis {} is out of range for rank {}", given_axis, r));
  const auto axis = static_cast<int64_t>(*normalized);
  if (block_size != 0) return validate_blocked(ctx, *x, *scale, static_cast<size_t>(axis), block_size);
  if (sr == 1) {
    const auto length = (*scale)[0].as_constant();
    const auto extent = (*x)[static_cast<size_t>(axis)].as_constant();
    if (length && extent && *length != *extent)
      return invalid(ctx, fmt::format("per-axis scale length {} does not match input axis {} extent {}", *length,
                                      axis, *extent));
    return support::ok;
  }
  if (sr == r && blocks_known) return invalid(ctx, "blocked quantization requires a positive block_size");
  return invalid(ctx, fmt::format("scale rank {} must be 0, 1, or the input rank {}", sr, r));
}

Result<void, InferError> infer_quantize_linear(InferContext& ctx) {
  DOVRA_TRY(validate_quantize_params(ctx));
  std::optional<DataType> output_dtype;
  if (const auto code = attr_int(ctx, "output_dtype"); code && *code != 0) {
    output_dtype = element_type_from_attr(*code);
    if (!output_dtype) return invalid(ctx, fmt::format("unknown output_dtype {}", *code));
  }
  DataType dtype = output_dtype.value_or(DataType::Uint8);
  const auto& slots = ctx.node.inputs;
  if (slots.size() > 2 && slots[2]) {
    // A zero point fixes the quantised type; until it is known, so is nothing.
    const TensorType* zero_point = ctx.input_type(2);
    if (!zero_point) return support::ok;
    if (output_dtype && *output_dtype != zero_point->dtype)
      return support::err(InferError::Invalid{"QuantizeLinear", "output_dtype does not match y_zero_point dtype"});
    dtype = zero_point->dtype;
  }
  if (const Shape* x = ctx.input_shape(0)) ctx.set_output(0, TensorType{dtype, *x});
  return support::ok;
}

Result<void, InferError> infer_dequantize_linear(InferContext& ctx) {
  DOVRA_TRY(validate_quantize_params(ctx));
  const Shape* x = ctx.input_shape(0);
  const TensorType* scale = ctx.input_type(1);
  if (x && scale) ctx.set_output(0, TensorType{scale->dtype, *x});
  return support::ok;
}

Result<void, InferError> infer_dynamic_quantize_linear(InferContext& ctx) {
  const Shape* x = ctx.input_shape(0);
  if (!x) return support::ok;
  ctx.set_output(0, TensorType{DataType::Uint8, *x});
  ctx.set_output(1, TensorType{DataType::Float32, Shape{}});  // y_scale
  ctx.set_output(2, TensorType{DataType::Uint8, Shape{}});    // y_zero_point
  return support::ok;
}

}  // namespace dovra::shape_inference
