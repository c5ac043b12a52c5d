// Signal operators (DFT, STFT, MelWeightMatrix and the window generators) and
// the two training losses. The signal handlers turn small known scalar inputs
// (a DFT length, an axis, a frame step or length, a window size) into
// constant extents and fall back to fresh symbols where those are unknown.
// Complex outputs carry a trailing axis of 2 (real, imaginary).
#pragma once

#include "dovra-shape-inference/infer_context.hpp"
#include "dovra-shape-inference/registry.hpp"

namespace dovra::shape_inference {

Result<void, InferError> infer_dft(InferContext& ctx);
Result<void, InferError> infer_stft(InferContext& ctx);
Result<void, InferError> infer_mel_weight_matrix(InferContext& ctx);
// HannWindow, HammingWindow, BlackmanWindow.
Result<void, InferError> infer_window(InferContext& ctx);

Result<void, InferError> infer_softmax_cross_entropy_loss(InferContext& ctx);
Result<void, InferError> infer_negative_log_likelihood_loss(InferContext& ctx);

void register_signal_handlers(ShapeInferenceRegistry& registry);

}  // namespace dovra::shape_inference
