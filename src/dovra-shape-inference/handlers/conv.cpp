// Conv and ConvTranspose. Both take their kernel from "kernel_shape" or,
// without it, from the weight's spatial extents. When neither tells a
// kernel extent (an unknown or symbolic weight), that axis becomes a fresh
// symbol: guessing a kernel of 1 would give a confidently wrong extent.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/input_helpers.hpp"
#include "dovra-shape-inference/handlers/pooling.hpp"

namespace dovra::shape_inference {
namespace {

// Per spatial axis: the kernel extent, or none when it is not known.
std::vector<std::optional<int64_t>> kernel_extents(const InferContext& ctx, const Shape& x, size_t r) {
  if (auto given = attr_ints(ctx, "kernel_shape")) {
    std::vector<std::optional<int64_t>> out(given->begin(), given->end());
    out.resize(r, 1);
    return out;
  }
  std::vector<std::optional<int64_t>> out(r);
  const Shape* w = ctx.input_shape(1);
  // A weight of another rank than X does not describe X's windows.
  if (w && w->size() == x.size())
    for (size_t j = 0; j < r; ++j) out[j] = (*w)[j + 2].as_constant();
  return out;
}

// Attributes shared by both directions.
struct Window {
  std::vector<std::optional<int64_t>> kernel;
  std::vector<int64_t> strides;
  std::vector<int64_t> dilations;
  std::vector<int64_t> pads;
  AutoPad mode = AutoPad::NotSet;
};

Window read_window(const InferContext& ctx, const Shape& x, size_t r) {
  return Window{kernel_extents(ctx, x, r), read_ints_fitted(ctx, "strides", r, 1),
                read_ints_fitted(ctx, "dilations", r, 1), read_ints_fitted(ctx, "pads", 2 * r, 0),
                read_auto_pad(ctx)};
}

// One output extent of Conv; none when it cannot be told from what is known.
Result<std::optional<int64_t>, InferError> conv_extent(std::string_view op, const Window& w, size_t j, size_t r,
                                                       std::optional<int64_t> d, bool ceil) {
  const int64_t s = w.strides[j];
  DOVRA_TRY(window::require_positive(op, w.kernel[j], s, w.dilations[j]));
  if (!d) return std::optional<int64_t>();
  __int128 o = 0;
  if (w.mode == AutoPad::SameUpper || w.mode == AutoPad::SameLower) {
    // Same padding keeps ceil(D / s) windows whatever the kernel.
    const __int128 dd = *d;
    o = dd / s + (dd % s > 0 ? 1 : 0);
  } else {
    if (!w.kernel[j]) return std::optional<int64_t>();
    const __int128 e = window::effective_kernel(*w.kernel[j], w.dilations[j]);
    const __int128 padded =
        w.mode == AutoPad::Valid ? static_cast<__int128>(*d) : static_cast<__int128>(*d) + w.pads[j] + w.pads[r + j];
    DOVRA_TRY(window::require_fits(op, e, padded));
    const __int128 n = padded - e;
    o = (w.mode == AutoPad::NotSet && ceil ? (n + s - 1) / s : n / s) + 1;
  }
  return std::optional(static_cast<int64_t>(DOVRA_TRY(checked_extent(op, o))));
}

// One output extent of ConvTranspose without "output_shape".
Result<std::optional<int64_t>, InferError> conv_transpose_extent(const Window& w, const std::vector<int64_t>& out_pad,
                                                                 size_t j, size_t r, std::optional<int64_t> d) {
  const int64_t s = w.strides[j];
  DOVRA_TRY(window::require_positive("ConvTranspose", w.kernel[j], s, w.dilations[j]));
  if (!d) return std::optional<int64_t>();
  __int128 o = 0;
  if (w.mode == AutoPad::SameUpper || w.mode == AutoPad::SameLower) {
    o = static_cast<__int128>(s) * *d;
  } else {
    if (!w.kernel[j]) return std::optional<int64_t>();
    // Every term is below 2^126 in magnitude, so the sum cannot leave 128 bits.
    o = static_cast<__int128>(s) * (static_cast<__int128>(*d) - 1) + out_pad[j] +
        window::effective_kernel(*w.kernel[j], w.dilations[j]) - w.pads[j] - w.pads[r + j];
  }
  return std::optional(static_cast<int64_t>(DOVRA_TRY(checked_extent("ConvTranspose", o))));
}

// The output of either direction: N, the output channels, then one extent
// per spatial axis (fresh where it is unknown).
template <class ExtentFn>
Result<Shape, InferError> spatial_shape(InferContext& ctx, const Shape& x, DimExpr channels, size_t r,
                                        ExtentFn extent) {
  Shape out{x[0], std::move(channels)};
  for (size_t j = 0; j < r; ++j) {
    const std::optional<int64_t> o = DOVRA_TRY(extent(j));
    out.push_back(o ? DimExpr::constant(*o) : ctx.fresh_symbol());
  }
  return out;
}

}  // namespace

Result<void, InferError> infer_conv(InferContext& ctx) {
  // The channels come first, so their symbol is drawn even when X turns out
  // to be unknown; symbol ids depend on this order.
  const Shape* w = ctx.input_shape(1);
  DimExpr channels = w && !w->empty() ? (*w)[0] : ctx.fresh_symbol();
  const TensorType* x = ctx.input_type(0);
  if (!x) return support::ok;
  const Shape& in = *x->shape;
  if (in.size() <= 2) return support::err(window::rank_error(ctx.op(), in.size()));
  const size_t r = in.size() - 2;
  const Window win = read_window(ctx, in, r);
  const bool ceil = window::ceil_mode(ctx);
  Shape out = DOVRA_TRY(spatial_shape(ctx, in, std::move(channels), r, [&](size_t j) {
    return conv_extent(ctx.op(), win, j, r, in[j + 2].as_constant(), ceil);
  }));
  ctx.set_output(0, TensorType{x->dtype, std::move(out)});
  return support::ok;
}

Result<void, InferError> infer_conv_transpose(InferContext& ctx) {
  const TensorType* x = ctx.input_type(0);
  if (!x) return support::ok;
  const Shape& in = *x->shape;
  if (in.size() <= 2) return support::err(window::rank_error("ConvTranspose", in.size()));
  const size_t r = in.size() - 2;
  const int64_t group = std::max<int64_t>(attr_int(ctx, "group").value_or(1), 1);
  const Shape* w = ctx.input_shape(1);
  DimExpr channels = w && w->size() >= 2 ? (*w)[1] * DimExpr::constant(group) : ctx.fresh_symbol();
  const Window win = read_window(ctx, in, r);
  const std::vector<int64_t> out_pad = read_ints_fitted(ctx, "output_padding", r, 0);
  const auto output_shape = attr_ints(ctx, "output_shape");
  auto extent = [&](size_t j) -> Result<std::optional<int64_t>, InferError> {
    if (!output_shape) return conv_transpose_extent(win, out_pad, j, r, in[j + 2].as_constant());
    // An explicit output shape decides alone; a short list leaves the rest unknown.
    if (j >= output_shape->size()) return std::optional<int64_t>();
    const int64_t o = (*output_shape)[j];
    if (o < 0)
      return support::err(InferError(
          InferError::Invalid{"ConvTranspose", fmt::format("output_shape extent {} is outside 0..=isize::MAX", o)}));
    return std::optional(o);
  };
  Shape out = DOVRA_TRY(spatial_shape(ctx, in, std::move(channels), r, extent));
  ctx.set_output(0, TensorType{x->dtype, std::move(out)});
  return support::ok;
}

}  // namespace dovra::shape_inference
