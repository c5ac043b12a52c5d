#include "dovra-shape-inference/handlers/signal.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "dovra-shape-inference/handlers/input_helpers.hpp"
#include "dovra-shape-inference/shape_data.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::shape_inference {
namespace {

// Input i's contents when they are a known constant scalar.
std::optional<int64_t> known_scalar(const InferContext& ctx, size_t i) {
  const ShapeData* d = ctx.input_values(i);
  if (!d || !d->dims.empty() || d->values.empty()) return std::nullopt;
  return d->values.front().as_constant();
}

// Whether the node itself fills optional input slot i; an empty slot marks
// an omitted input.
// The generators' "output_datatype"; anything that is not an element type
// falls back to Float32.
DataType generated_element_type(const InferContext& ctx) {
  const auto code = attr_int(ctx, "output_datatype");
  const auto t = code && *code >= 1 ? element_type_from_attr(*code) : std::nullopt;
  return t.value_or(DataType::Float32);
}

// A known positive scalar input as a constant extent, else a fresh symbol.
DimExpr positive_or_fresh(InferContext& ctx, size_t i) {
  const auto v = known_scalar(ctx, i);
  return v && *v > 0 ? DimExpr::constant(*v) : ctx.fresh_symbol();
}

// One-sided transforms keep the bins up to Nyquist: n / 2 + 1.
DimExpr onesided_bins(InferContext& ctx, const DimExpr& n) {
  const auto c = n.as_constant();
  if (!c) return ctx.fresh_symbol();
  return DimExpr::constant((*c >> 1) + 1);  // floor halving, also below 0
}

// The real signal length a one-sided spectrum of `bins` bins stands for;
// fresh when the bin count is symbolic or holds no signal at all.
DimExpr full_length_of_bins(InferContext& ctx, const DimExpr& bins) {
  const auto c = bins.as_constant();
  if (!c || *c < 1) return ctx.fresh_symbol();
  return DimExpr::constant(2 * (*c - 1));
}

// STFT's frame parameters once validated; none where unknown.
struct StftFrames {
  std::optional<int64_t> step;
  std::optional<int64_t> length;
};

Result<std::optional<int64_t>, InferError> stft_window_length(const InferContext& ctx) {
  const Shape* window = ctx.input_count() >= 3 ? ctx.input_shape(2) : nullptr;
  if (!window) return invalid("STFT", "window input has no tensor shape");
  if (window->size() != 1)
    return support::err(InferError::InvalidRank{"STFT", 2, window->size(), "window must have rank 1"});
  const auto w = (*window)[0].as_constant();
  if (w && *w <= 0) return invalid("STFT", fmt::format("window length must be greater than zero, got {}", *w));
  return w;
}

Result<StftFrames, InferError> stft_frames(const InferContext& ctx) {
  StftFrames f;
  if (ctx.input_count() >= 2) {
    if (const Shape* s = ctx.input_shape(1); s && !s->empty())
      return support::err(InferError::InvalidRank{"STFT", 1, s->size(), "frame_step must be a scalar"});
    if (const auto step = known_scalar(ctx, 1)) {
      if (*step <= 0) return invalid("STFT", fmt::format("frame_step must be greater than zero, got {}", *step));
      f.step = step;
    }
  }
  const bool has_window = slot_present(ctx, 2);
  const bool has_frame_length = slot_present(ctx, 3);
  if (!has_window && !has_frame_length)
    return invalid("STFT", "either optional window or frame_length must be provided");
  std::optional<int64_t> window;
  if (has_window) window = DOVRA_TRY(stft_window_length(ctx));
  if (!has_frame_length) {
    f.length = window;
    return f;
  }
  if (const Shape* s = ctx.input_count() >= 4 ? ctx.input_shape(3) : nullptr; s && !s->empty())
    return support::err(InferError::InvalidRank{"STFT", 3, s->size(), "frame_length must be a scalar"});
  if (const auto length = ctx.input_count() > 3 ? known_scalar(ctx, 3) : std::nullopt) {
    if (*length <= 0) return invalid("STFT", fmt::format("frame_length must be greater than zero, got {}", *length));
    if (window && *window != *length)
      return invalid("STFT", fmt::format("window length {} must equal frame_length {}", *window, *length));
    f.length = length;
  }
  return f;
}

}  // namespace

Result<void, InferError> infer_dft(InferContext& ctx) {
  const TensorType* in = ctx.input_type(0);
  if (!in) return support::ok;
  const int64_t r = static_cast<int64_t>(in->shape->size());
  if (r < 2)
    return support::err(InferError::InvalidRank{"DFT", 0, static_cast<uint64_t>(r),
                                                "input must have rank >= 2 (including the complex dimension)"});
  const bool onesided = attr_int(ctx, "onesided").value_or(0) != 0;
  // An inverse transform of a one-sided spectrum rebuilds the full real
  // signal: its axis gets the whole length back and its values are real, so
  // the component dimension is 1, not 2.
  const bool real_inverse = onesided && attr_int(ctx, "inverse").value_or(0) != 0;
  const DimExpr components = DimExpr::constant(real_inverse ? 1 : 2);
  const bool has_length = slot_present(ctx, 1);
  const uint64_t opset = ctx.opset_version("");
  int64_t axis = 0;
  if (opset >= 20 && slot_present(ctx, 2)) {
    const auto known = known_scalar(ctx, 2);
    if (!known) {
      // Without the axis only the complex axis is certain, and only a
      // transform that keeps every length keeps the rest of the shape.
      Shape out = onesided || has_length ? fresh_dims(ctx, static_cast<size_t>(r)) : *in->shape;
      out.back() = components;
      ctx.set_output(0, TensorType{in->dtype, std::move(out)});
      return support::ok;
    }
    axis = *known;
  } else {
    axis = attr_int(ctx, "axis").value_or(opset < 20 ? 1 : -2);
  }
  // The last axis holds the complex components and is never transformed.
  if (axis >= r - 1 || axis == -1 || axis < -r)
    return invalid("DFT", fmt::format("axis {} is invalid for a tensor of rank {}", axis, r));
  const size_t a = *support::normalize_axis(axis, static_cast<uint64_t>(r));
  Shape out = *in->shape;
  if (has_length) {
    const auto length = known_scalar(ctx, 1);
    if (length && *length < 0) return invalid("DFT", fmt::format("dft_length must not be negative, got {}", *length));
    out[a] = length ? DimExpr::constant(*length) : ctx.fresh_symbol();
  }
  if (real_inverse) {
    // Without a length the signal is 2 * (bins - 1) long.
    if (!has_length) out[a] = full_length_of_bins(ctx, out[a]);
  } else if (onesided) {
    out[a] = onesided_bins(ctx, out[a]);
  }
  out.back() = components;
  ctx.set_output(0, TensorType{in->dtype, std::move(out)});
  return support::ok;
}

Result<void, InferError> infer_stft(InferContext& ctx) {
  const TensorType* signal = ctx.input_type(0);
  if (!signal) return support::ok;
  const Shape& sig = *signal->shape;
  if (sig.size() != 3)
    return support::err(InferError::InvalidRank{"STFT", 0, sig.size(), "signal must have rank 3: [batch, signal_length, 1|2]"});
  const auto channels = sig[2].as_constant();
  if (channels && *channels != 1 && *channels != 2)
    return invalid("STFT", fmt::format("signal's last dimension must be 1 (real) or 2 (complex), got {}", *channels));
  const StftFrames f = DOVRA_TRY(stft_frames(ctx));
  const auto onesided_attr = attr_int(ctx, "onesided");
  const bool onesided = !onesided_attr || *onesided_attr != 0;
  if (onesided && channels == 2) return invalid("STFT", "onesided=1 requires a real signal (last dimension 1)");
  // Only complete, unpadded frames are taken.
  const auto signal_length = sig[1].as_constant();
  DimExpr frames;
  if (f.length && f.step && signal_length) {
    if (*signal_length < *f.length)
      return invalid("STFT", fmt::format("frame length {} exceeds signal length {}; STFT uses complete unpadded frames",
                                         *f.length, *signal_length));
    frames = DimExpr::constant((*signal_length - *f.length) / *f.step + 1);
  } else {
    frames = ctx.fresh_symbol();
  }
  DimExpr bins = f.length ? DimExpr::constant(onesided ? *f.length / 2 + 1 : *f.length) : ctx.fresh_symbol();
  ctx.set_output(0, TensorType{signal->dtype, Shape{sig[0], std::move(frames), std::move(bins), DimExpr::constant(2)}});
  return support::ok;
}

Result<void, InferError> infer_mel_weight_matrix(InferContext& ctx) {
  // Inputs: num_mel_bins, dft_length, sample_rate, lower and upper edge.
  const DataType dtype = generated_element_type(ctx);
  DimExpr rows = DimExpr();
  if (const auto d = known_scalar(ctx, 1); d && *d > 0)
    rows = DimExpr::constant(*d / 2 + 1);
  else
    rows = ctx.fresh_symbol();
  DimExpr columns = positive_or_fresh(ctx, 0);
  ctx.set_output(0, TensorType{dtype, Shape{std::move(rows), std::move(columns)}});
  return support::ok;
}

Result<void, InferError> infer_window(InferContext& ctx) {
  const DataType dtype = generated_element_type(ctx);
  // A window of length 0 is an empty tensor, not an open extent.
  const auto n = known_scalar(ctx, 0);
  ctx.set_output(0, TensorType{dtype, Shape{n && *n >= 0 ? DimExpr::constant(*n) : ctx.fresh_symbol()}});
  return support::ok;
}

void register_signal_handlers(ShapeInferenceRegistry& registry) {
  registry.register_handler("", "DFT", 17, infer_dft);
  registry.register_handler("", "DFT", 20, infer_dft);
  registry.register_handler("", "STFT", 17, infer_stft);
  registry.register_handler("", "MelWeightMatrix", 17, infer_mel_weight_matrix);
  registry.register_handler("", "HannWindow", 17, infer_window);
  registry.register_handler("", "HammingWindow", 17, infer_window);
  registry.register_handler("", "BlackmanWindow", 17, infer_window);
}

}  // namespace dovra::shape_inference
