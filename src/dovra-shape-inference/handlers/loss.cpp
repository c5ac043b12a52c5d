// The training losses SoftmaxCrossEntropyLoss and NegativeLogLikelihoodLoss:
// a per-element loss with reduction "none", a scalar otherwise.
#include <string>

#include "dovra-shape-inference/handlers/signal.hpp"

namespace dovra::shape_inference {
namespace {

// Anything but exactly "none" reduces to a scalar; unknown texts are not
// refused here, the kernel reports them.
bool reduces(const InferContext& ctx) {
  const ir::AttributeValue* a = ctx.node.attribute("reduction");
  const auto text = a ? a->as_str() : std::nullopt;
  return !text || *text != "none";
}

}  // namespace

Result<void, InferError> infer_softmax_cross_entropy_loss(InferContext& ctx) {
  // Inputs: scores, labels, weights; outputs: loss, log_prob.
  const TensorType* scores = ctx.input_type(0);
  if (!scores) return support::ok;
  if (reduces(ctx))
    ctx.set_output(0, TensorType{scores->dtype, Shape{}});
  else if (const Shape* labels = ctx.input_shape(1))
    ctx.set_output(0, TensorType{scores->dtype, *labels});
  if (ctx.output_count() >= 2) ctx.set_output(1, *scores);
  return support::ok;
}

Result<void, InferError> infer_negative_log_likelihood_loss(InferContext& ctx) {
  // Input 0 is (N, C, d1, ...): the loss drops the class axis.
  const TensorType* in = ctx.input_type(0);
  if (!in) return support::ok;
  const Shape& s = *in->shape;
  if (s.size() < 2)
    return support::err(
        InferError::InvalidRank{"NegativeLogLikelihoodLoss", 0, s.size(), "input rank must be >= 2 (N, C, ...)"});
  Shape out;
  if (!reduces(ctx)) {
    out = s;
    out.erase(out.begin() + 1);
  }
  ctx.set_output(0, TensorType{in->dtype, std::move(out)});
  return support::ok;
}

}  // namespace dovra::shape_inference
