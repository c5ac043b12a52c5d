#include "dovra-shape-inference/default_handlers.hpp"

#include <initializer_list>
#include <string_view>

#include "dovra-shape-inference/handlers/container.hpp"
#include "dovra-shape-inference/handlers/custom_ops.hpp"
#include "dovra-shape-inference/handlers/data_ops.hpp"
#include "dovra-shape-inference/handlers/elementwise.hpp"
#include "dovra-shape-inference/handlers/linalg.hpp"
#include "dovra-shape-inference/handlers/ml.hpp"
#include "dovra-shape-inference/handlers/movement/concat_slice.hpp"
#include "dovra-shape-inference/handlers/movement/expand_tile.hpp"
#include "dovra-shape-inference/handlers/movement/resize.hpp"
#include "dovra-shape-inference/handlers/movement/scatter.hpp"
#include "dovra-shape-inference/handlers/movement/space_depth.hpp"
#include "dovra-shape-inference/handlers/movement/split_gather.hpp"
#include "dovra-shape-inference/handlers/movement/transform.hpp"
#include "dovra-shape-inference/handlers/norm.hpp"
#include "dovra-shape-inference/handlers/pooling.hpp"
#include "dovra-shape-inference/handlers/quantize.hpp"
#include "dovra-shape-inference/handlers/selection.hpp"
#include "dovra-shape-inference/handlers/signal.hpp"

namespace dovra::shape_inference {
namespace {

// One registration row; the default ONNX domain is the empty text.
// `broadcast` marks an operator whose output is the broadcast of that many
// leading inputs (kAll: every input).
struct Row {
  std::string_view domain;
  std::string_view op_type;
  uint64_t since_version;
  ShapeHandler handler;
  size_t broadcast = 0;
};
using Rows = std::initializer_list<Row>;
constexpr size_t kAll = ShapeInferenceRegistry::kAllInputs;

void register_rows(ShapeInferenceRegistry& registry, Rows rows) {
  for (const Row& r : rows) {
    registry.register_handler(r.domain, r.op_type, r.since_version, r.handler);
    if (r.broadcast != 0) registry.mark_broadcasting(r.domain, r.op_type, r.broadcast);
  }
}

// The rows this sequence registers itself, one table per step, in their
// fixed order (several versions of one operator: ascending, one row each).
// A table holds only rows whose handler family exists.

// Elementwise rows: unary, broadcasting arithmetic, comparison, variadic,
// Where, and the com.microsoft activations.
const Rows kElementwiseRows = {
    {"", "Relu", 1, infer_same_as_input},
    {"", "Erf", 1, infer_same_as_input},
    {"", "Tanh", 1, infer_same_as_input},
    {"", "Sigmoid", 1, infer_same_as_input},
    {"", "Sqrt", 1, infer_same_as_input},
    {"", "Exp", 1, infer_same_as_input},
    {"", "Log", 1, infer_same_as_input},
    {"", "Neg", 1, infer_same_as_input},
    {"", "Abs", 1, infer_same_as_input},
    {"", "Sin", 1, infer_same_as_input},
    {"", "Cos", 1, infer_same_as_input},
    {"", "Reciprocal", 1, infer_same_as_input},
    {"", "Softplus", 1, infer_same_as_input},
    {"", "Softsign", 1, infer_same_as_input},
    {"", "Floor", 1, infer_same_as_input},
    {"", "Ceil", 1, infer_same_as_input},
    {"", "Round", 1, infer_same_as_input},
    {"", "Sign", 1, infer_same_as_input},
    {"", "Acos", 7, infer_same_as_input},
    {"", "Asin", 7, infer_same_as_input},
    {"", "Atan", 7, infer_same_as_input},
    {"", "Tan", 7, infer_same_as_input},
    {"", "Acosh", 9, infer_same_as_input},
    {"", "Asinh", 9, infer_same_as_input},
    {"", "Atanh", 9, infer_same_as_input},
    {"", "Cosh", 9, infer_same_as_input},
    {"", "Sinh", 9, infer_same_as_input},
    {"", "Clip", 1, infer_same_as_input},
    {"", "Elu", 1, infer_same_as_input},
    {"", "HardSigmoid", 1, infer_same_as_input},
    {"", "LeakyRelu", 1, infer_same_as_input},
    {"", "Selu", 6, infer_same_as_input},
    {"", "ThresholdedRelu", 10, infer_same_as_input},
    {"", "Shrink", 9, infer_same_as_input},
    {"", "Celu", 12, infer_same_as_input},
    {"", "HardSwish", 14, infer_same_as_input},
    {"", "Mish", 18, infer_same_as_input},
    {"", "Hardmax", 13, infer_same_as_input},
    {"", "LpNormalization", 1, infer_same_as_input},
    {"", "GroupNormalization", 18, infer_same_as_input},
    {"", "GroupNormalization", 21, infer_same_as_input},
    {"", "Gelu", 20, infer_same_as_input},
    {"", "Swish", 24, infer_same_as_input},
    {"", "Add", 1, infer_broadcast_arithmetic, 2},
    {"", "Sub", 1, infer_broadcast_arithmetic, 2},
    {"", "Mul", 1, infer_broadcast_arithmetic, 2},
    {"", "Div", 1, infer_broadcast_arithmetic, 2},
    {"", "Pow", 1, infer_broadcast_arithmetic, 2},
    {"", "Mod", 10, infer_broadcast_arithmetic, 2},
    {"", "BitShift", 11, infer_broadcast_arithmetic, 2},
    {"", "BitwiseAnd", 18, infer_broadcast_arithmetic},
    {"", "BitwiseOr", 18, infer_broadcast_arithmetic},
    {"", "BitwiseXor", 18, infer_broadcast_arithmetic},
    {"", "PRelu", 16, infer_broadcast_arithmetic},
    {"", "Less", 1, infer_comparison, 2},
    {"", "Greater", 1, infer_comparison, 2},
    {"", "Equal", 1, infer_comparison, 2},
    {"", "And", 1, infer_comparison, 2},
    {"", "Or", 1, infer_comparison, 2},
    {"", "Xor", 1, infer_comparison, 2},
    {"", "LessOrEqual", 12, infer_comparison, 2},
    {"", "GreaterOrEqual", 12, infer_comparison, 2},
    {"", "Not", 1, infer_bool_unary},
    {"", "BitwiseNot", 18, infer_same_as_input},
    {"", "IsNaN", 9, infer_bool_unary},
    {"", "IsInf", 10, infer_bool_unary},
    {"", "Min", 1, infer_variadic, kAll},
    {"", "Max", 1, infer_variadic, kAll},
    {"", "Sum", 1, infer_variadic, kAll},
    {"", "Mean", 1, infer_variadic, kAll},
    {"", "Where", 1, infer_where, 3},
    {"com.microsoft", "Gelu", 1, infer_same_as_input},
    {"com.microsoft", "FastGelu", 1, infer_same_as_input},
    {"com.microsoft", "BiasGelu", 1, infer_same_as_input},
    {"com.microsoft", "QuickGelu", 1, infer_same_as_input},
    {"com.microsoft", "Silu", 1, infer_same_as_input},
};
// Shape transforms, resize, slice and concat, split, gather and scatter,
// space-depth, data, cast and quantisation rows.
const Rows kMovementAndDataRows = {
    {"", "Transpose", 1, infer_transpose},
    {"", "Reshape", 1, infer_reshape},
    {"", "Flatten", 1, infer_flatten},
    {"", "Squeeze", 1, infer_squeeze_v1},
    {"", "Squeeze", 13, infer_squeeze_v13},
    {"", "Unsqueeze", 1, infer_unsqueeze_v1},
    {"", "Unsqueeze", 13, infer_unsqueeze_v13},
    {"", "Expand", 8, infer_expand},
    {"", "Resize", 10, infer_resize_v10},
    {"", "Resize", 11, infer_resize},
    {"", "Concat", 1, infer_concat},
    {"", "Slice", 1, infer_slice},
    {"", "Split", 1, infer_split},
    {"", "Gather", 1, infer_gather},
    {"", "GatherElements", 1, infer_gather_elements},
    {"", "GatherND", 11, infer_gather_nd},
    {"", "GatherND", 12, infer_gather_nd},
    {"", "GatherND", 13, infer_gather_nd},
    {"", "Scatter", 9, infer_scatter_elements},
    {"", "ScatterElements", 11, infer_scatter_elements},
    {"", "ScatterElements", 13, infer_scatter_elements},
    {"", "ScatterElements", 16, infer_scatter_elements},
    {"", "ScatterND", 11, infer_scatter_nd},
    {"", "ScatterND", 13, infer_scatter_nd},
    {"", "ScatterND", 16, infer_scatter_nd},
    {"", "ScatterND", 18, infer_scatter_nd},
    {"", "TensorScatter", 24, infer_tensor_scatter},
    {"", "Trilu", 14, infer_trilu},
    {"", "ReverseSequence", 10, infer_same_as_input},
    {"", "DepthToSpace", 1, infer_depth_to_space},
    {"", "DepthToSpace", 11, infer_depth_to_space},
    {"", "DepthToSpace", 13, infer_depth_to_space},
    {"", "SpaceToDepth", 1, infer_space_to_depth},
    {"", "SpaceToDepth", 13, infer_space_to_depth},
    {"", "Col2Im", 18, infer_col2im},
    {"", "CenterCropPad", 18, infer_center_crop_pad},
    {"", "Shape", 1, infer_shape},
    {"", "Size", 1, infer_size},
    {"", "Constant", 1, infer_constant},
    {"", "ConstantOfShape", 1, infer_constant_of_shape},
    {"", "Cast", 1, infer_cast},
    {"", "CastLike", 1, infer_cast_like},
    {"", "Identity", 1, infer_identity},
    {"", "Dropout", 1, infer_dropout},
    {"", "EyeLike", 9, infer_eye_like},
    {"", "QuantizeLinear", 10, infer_quantize_linear},
    {"", "DequantizeLinear", 10, infer_dequantize_linear},
    {"", "QuantizeLinear", 13, infer_quantize_linear},
    {"", "DequantizeLinear", 13, infer_dequantize_linear},
    {"", "QuantizeLinear", 19, infer_quantize_linear},
    {"", "DequantizeLinear", 19, infer_dequantize_linear},
    {"", "QuantizeLinear", 21, infer_quantize_linear},
    {"", "DequantizeLinear", 21, infer_dequantize_linear},
    {"", "QuantizeLinear", 23, infer_quantize_linear},
    {"", "DequantizeLinear", 23, infer_dequantize_linear},
    {"", "QuantizeLinear", 25, infer_quantize_linear},
    {"", "DequantizeLinear", 25, infer_dequantize_linear},
    {"", "DynamicQuantizeLinear", 11, infer_dynamic_quantize_linear},
};
const Rows kRecurrentRows = {};
// Tile, range, cumulative sum, random and einsum rows.
const Rows kGeneratorRows = {
    {"", "Tile", 6, infer_tile},
    {"", "Range", 11, infer_range},
    {"", "CumSum", 11, infer_cumsum},
    {"", "CumSum", 14, infer_cumsum},
    {"", "RandomNormal", 1, infer_random},
    {"", "RandomUniform", 1, infer_random},
    {"", "RandomNormalLike", 1, infer_random_like},
    {"", "RandomUniformLike", 1, infer_random_like},
    {"", "Bernoulli", 15, infer_random_like},
    {"", "Multinomial", 7, infer_multinomial},
    // Einsum goes here.
};
const Rows kLossRows = {
    {"", "NegativeLogLikelihoodLoss", 12, infer_negative_log_likelihood_loss},
    {"", "SoftmaxCrossEntropyLoss", 12, infer_softmax_cross_entropy_loss},
};

}  // namespace

void register_default_shape_handlers(ShapeInferenceRegistry& registry) {
  // The steps run in this fixed order; one line per family registrar. No
  // (domain, op_type, since-version) repeats, so the order decides nothing
  // about which handler serves a node.
  register_custom_op_handlers(registry);  // step 1
  register_rows(registry, kElementwiseRows);
  register_linalg_handlers(registry);  // step 3
  register_norm_handlers(registry);  // step 4
  register_rows(registry, kMovementAndDataRows);
  register_pooling_handlers(registry);  // step 6
  register_rows(registry, kRecurrentRows);
  register_selection_handlers(registry);  // step 8
  register_rows(registry, kGeneratorRows);
  register_signal_handlers(registry);  // step 10
  register_rows(registry, kLossRows);
  register_ml_handlers(registry);  // step 12
  register_container_handlers(registry);  // step 13, last
}

}  // namespace dovra::shape_inference
