#include "dovra-shape-inference/handlers/pooling.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/input_helpers.hpp"

namespace dovra::shape_inference {
namespace {

// Floor and ceiling of a / b for b > 0 (C++ division truncates toward zero).
__int128 floor_div(__int128 a, __int128 b) { return a / b - (a % b != 0 && a < 0 ? 1 : 0); }
__int128 ceil_div(__int128 a, __int128 b) { return a / b + (a % b != 0 && a > 0 ? 1 : 0); }

// One spatial extent of a windowed pool. `d` is the constant input extent,
// or none when it is symbolic.
Result<std::optional<__int128>, InferError> pool_extent(std::string_view op, std::optional<int64_t> d, int64_t k,
                                                        int64_t s, int64_t dil, int64_t pb, int64_t pe, AutoPad mode,
                                                        bool ceil) {
  DOVRA_TRY(window::require_positive(op, k, s, dil));
  const __int128 e = window::effective_kernel(k, dil);
  if (e > kMaxExtent) return invalid(op, fmt::format("effective kernel {} exceeds isize::MAX", e));
  const __int128 pads = static_cast<__int128>(pb) + pe;
  if (pads > kMaxExtent) return invalid(op, fmt::format("padding extent {} exceeds isize::MAX", pads));
  if (d && *d + pads > kMaxExtent) return invalid(op, fmt::format("padded input extent {} exceeds isize::MAX", *d + pads));
  switch (mode) {
    case AutoPad::SameUpper:
    case AutoPad::SameLower:
      if (!d) return std::optional<__int128>();
      return std::optional(ceil_div(*d, s));
    case AutoPad::Valid:
      if (!d) return std::optional<__int128>();
      DOVRA_TRY(window::require_fits(op, e, *d));
      return std::optional(DOVRA_TRY(pool_output_extent(op, *d, k, s, dil, 0, 0, ceil)));
    case AutoPad::NotSet: break;
  }
  if (d) {
    DOVRA_TRY(window::require_fits(op, e, *d + pads));
    return std::optional(DOVRA_TRY(pool_output_extent(op, *d, k, s, dil, pb, pe, ceil)));
  }
  // A symbolic input still has a smallest possible output, which must fit.
  const __int128 bound = DOVRA_TRY(pool_output_extent(op, 0, k, s, dil, pb, pe, ceil));
  if (bound > kMaxExtent)
    return invalid(op, fmt::format("guaranteed pooling extent lower bound {} exceeds isize::MAX", bound));
  return std::optional<__int128>();
}

}  // namespace

namespace window {

InferError rank_error(std::string_view op, size_t rank) {
  return InferError::InvalidRank{std::string(op), 0, rank, "expected [N, C, D1, …]"};
}

Result<void, InferError> require_positive(std::string_view op, std::optional<int64_t> kernel, int64_t stride,
                                          int64_t dilation) {
  if ((kernel && *kernel <= 0) || stride <= 0 || dilation <= 0)
    return invalid(op, "kernel_shape, strides, and dilations must be positive");
  return support::ok;
}

__int128 effective_kernel(int64_t k, int64_t d) { return (static_cast<__int128>(k) - 1) * d + 1; }

Result<void, InferError> require_fits(std::string_view op, __int128 effective, __int128 padded) {
  if (padded < effective)
    return invalid(op, fmt::format("effective kernel {} exceeds padded input extent {}", effective, padded));
  return support::ok;
}

bool ceil_mode(const InferContext& ctx) { return attr_int(ctx, "ceil_mode").value_or(0) != 0; }

}  // namespace window

AutoPad read_auto_pad(const InferContext& ctx) {
  const ir::AttributeValue* a = ctx.node.attribute("auto_pad");
  const auto text = a ? a->as_str() : std::nullopt;
  if (!text) return AutoPad::NotSet;
  if (*text == "SAME_UPPER") return AutoPad::SameUpper;
  if (*text == "SAME_LOWER") return AutoPad::SameLower;
  if (*text == "VALID") return AutoPad::Valid;
  return AutoPad::NotSet;
}

std::vector<int64_t> read_ints_fitted(const InferContext& ctx, std::string_view name, size_t n, int64_t fill) {
  std::vector<int64_t> out = attr_ints(ctx, name).value_or(std::vector<int64_t>{});
  out.resize(n, fill);
  return out;
}

Result<std::vector<int64_t>, InferError> read_spatial_ints(const InferContext& ctx, std::string_view name, size_t n,
                                                           bool fill_ones, bool required) {
  if (auto given = attr_ints(ctx, name)) {
    if (given->size() != n)
      return invalid(ctx.op(),
                     fmt::format("attribute {} has {} values but spatial rank is {}", name, given->size(), n));
    return std::move(*given);
  }
  if (required) return support::err(InferError(InferError::MissingAttribute{ctx.op(), std::string(name)}));
  return std::vector<int64_t>(n, fill_ones ? 1 : 0);
}

Result<__int128, InferError> pool_output_extent(std::string_view op, __int128 d, int64_t k, int64_t s, int64_t dil,
                                                int64_t pad_begin, int64_t pad_end, bool ceil_mode) {
  const __int128 n = d + pad_begin + pad_end - window::effective_kernel(k, dil);
  if (!ceil_mode) return std::max<__int128>(floor_div(n, s), -1) + 1;
  const __int128 q = std::max<__int128>(ceil_div(n, s), -1);
  // q * s stays far inside 128 bits for 64-bit operands; the guard keeps
  // the rule honest should the operands ever widen.
  __int128 start = 0;
  if (__builtin_mul_overflow(q, static_cast<__int128>(s), &start))
    return invalid(op, "pooling window arithmetic overflowed");
  return start < d + pad_begin ? q + 1 : q;
}

Result<void, InferError> infer_pool(InferContext& ctx) {
  const TensorType* x = ctx.input_type(0);
  if (!x) return support::ok;
  const Shape& in = *x->shape;
  if (in.size() < 2) return support::err(window::rank_error(ctx.op(), in.size()));
  const size_t r = in.size() - 2;
  const auto kernel = DOVRA_TRY(read_spatial_ints(ctx, "kernel_shape", r, true, true));
  const auto strides = DOVRA_TRY(read_spatial_ints(ctx, "strides", r, true, false));
  const auto dilations = DOVRA_TRY(read_spatial_ints(ctx, "dilations", r, true, false));
  // Explicit pads win over "auto_pad", which is then not read at all.
  const bool pads_given = attr_ints(ctx, "pads").has_value();
  const auto pads = DOVRA_TRY(read_spatial_ints(ctx, "pads", 2 * r, false, false));
  const AutoPad mode = pads_given ? AutoPad::NotSet : read_auto_pad(ctx);
  const bool ceil = window::ceil_mode(ctx);
  Shape out{in[0], in[1]};
  for (size_t j = 0; j < r; ++j) {
    const auto extent = DOVRA_TRY(pool_extent(ctx.op(), in[j + 2].as_constant(), kernel[j], strides[j], dilations[j],
                                              pads[j], pads[r + j], mode, ceil));
    if (!extent) {
      out.push_back(ctx.fresh_symbol());
      continue;
    }
    if (*extent > kMaxExtent) return invalid(ctx.op(), fmt::format("inferred extent {} exceeds isize::MAX", *extent));
    out.push_back(DimExpr::constant(static_cast<int64_t>(*extent)));
  }
  // The indices output of MaxPool (written for every pool that has one).
  if (ctx.output_count() >= 2) ctx.set_output(1, TensorType{DataType::Int64, out});
  ctx.set_output(0, TensorType{x->dtype, std::move(out)});
  return support::ok;
}

Result<void, InferError> infer_global_pool(InferContext& ctx) {
  const TensorType* x = ctx.input_type(0);
  if (!x || x->shape->size() < 2) return support::ok;
  Shape out = *x->shape;
  std::fill(out.begin() + 2, out.end(), DimExpr::constant(1));
  ctx.set_output(0, TensorType{x->dtype, std::move(out)});
  return support::ok;
}

Result<void, InferError> infer_max_unpool(InferContext& ctx) {
  const TensorType* x = ctx.input_type(0);
  if (!x) return support::ok;
  const Shape& in = *x->shape;
  if (in.size() <= 2) return support::err(window::rank_error("MaxUnpool", in.size()));
  const size_t r = in.size() - 2;
  const bool shape_given = ctx.node.inputs.size() > 2 && ctx.node.inputs[2].has_value();
  if (shape_given) {
    // The target shape input decides alone; no attribute is read.
    const ShapeData* target = ctx.input_values(2);
    if (!target || target->values.size() != in.size()) {
      ctx.set_output(0, TensorType{x->dtype, extend_fresh_dims(ctx, Shape{in[0], in[1]}, 0, r)});
      return support::ok;
    }
    for (const DimExpr& v : target->values)
      if (auto c = v.as_constant(); c && *c < 0)
        return invalid("MaxUnpool", fmt::format("output_shape extent {} is outside 0..=isize::MAX", *c));
    ctx.set_output(0, TensorType{x->dtype, target->values});
    return support::ok;
  }
  const auto kernel = DOVRA_TRY(read_spatial_ints(ctx, "kernel_shape", r, true, true));
  const auto strides = DOVRA_TRY(read_spatial_ints(ctx, "strides", r, true, false));
  const auto pads = DOVRA_TRY(read_spatial_ints(ctx, "pads", 2 * r, false, false));
  Shape out{in[0], in[1]};
  for (size_t j = 0; j < r; ++j) {
    if (kernel[j] <= 0 || strides[j] <= 0) return invalid("MaxUnpool", "kernel_shape and strides must be positive");
    const auto d = in[j + 2].as_constant();
    if (!d) {
      out.push_back(ctx.fresh_symbol());
      continue;
    }
    // The inverse of a floor-mode pool: an extent below 0 means pads wider
    // than what the windows cover.
    const __int128 o = (static_cast<__int128>(*d) - 1) * strides[j] + kernel[j] - pads[j] - pads[r + j];
    out.push_back(DimExpr::constant(static_cast<int64_t>(DOVRA_TRY(checked_extent("MaxUnpool", o)))));
  }
  ctx.set_output(0, TensorType{x->dtype, std::move(out)});
  return support::ok;
}

void register_pooling_handlers(ShapeInferenceRegistry& registry) {
  registry.register_handler("", "Conv", 1, infer_conv);
  registry.register_handler("", "ConvTranspose", 1, infer_conv_transpose);
  registry.register_handler("", "MaxPool", 1, infer_pool);
  registry.register_handler("", "AveragePool", 1, infer_pool);
  registry.register_handler("", "LpPool", 1, infer_pool);
  registry.register_handler("", "GlobalAveragePool", 1, infer_global_pool);
  registry.register_handler("", "GlobalMaxPool", 1, infer_global_pool);
  registry.register_handler("", "GlobalLpPool", 1, infer_global_pool);
  registry.register_handler("", "MaxUnpool", 9, infer_max_unpool);
  registry.register_handler("", "MaxUnpool", 11, infer_max_unpool);
  registry.register_handler("", "Pad", 1, infer_pad);
  registry.register_handler("", "GridSample", 16, infer_grid_sample);
  registry.register_handler("", "AffineGrid", 20, infer_affine_grid);
}

}  // namespace dovra::shape_inference
