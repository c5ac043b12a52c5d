#include "dovra-shape-inference/default_handlers.hpp"

#include <initializer_list>
#include <string_view>

#include "dovra-shape-inference/handlers/data_ops.hpp"
#include "dovra-shape-inference/handlers/elementwise.hpp"
#include "dovra-shape-inference/handlers/linalg.hpp"
#include "dovra-shape-inference/handlers/movement/transform.hpp"

namespace dovra::shape_inference {
namespace {

// One registration row; the default ONNX domain is the empty text.
struct Row {
  std::string_view domain;
  std::string_view op_type;
  uint64_t since_version;
  ShapeHandler handler;
};
using Rows = std::initializer_list<Row>;

void register_rows(ShapeInferenceRegistry& registry, Rows rows) {
  for (const Row& r : rows) registry.register_handler(r.domain, r.op_type, r.since_version, r.handler);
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
    {"", "Add", 1, infer_broadcast_arithmetic},
    {"", "Sub", 1, infer_broadcast_arithmetic},
    {"", "Mul", 1, infer_broadcast_arithmetic},
    {"", "Div", 1, infer_broadcast_arithmetic},
    {"", "Pow", 1, infer_broadcast_arithmetic},
    {"", "Mod", 10, infer_broadcast_arithmetic},
    {"", "BitShift", 11, infer_broadcast_arithmetic},
    {"", "BitwiseAnd", 18, infer_broadcast_arithmetic},
    {"", "BitwiseOr", 18, infer_broadcast_arithmetic},
    {"", "BitwiseXor", 18, infer_broadcast_arithmetic},
    {"", "PRelu", 16, infer_broadcast_arithmetic},
    {"", "Less", 1, infer_comparison},
    {"", "Greater", 1, infer_comparison},
    {"", "Equal", 1, infer_comparison},
    {"", "And", 1, infer_comparison},
    {"", "Or", 1, infer_comparison},
    {"", "Xor", 1, infer_comparison},
    {"", "LessOrEqual", 12, infer_comparison},
    {"", "GreaterOrEqual", 12, infer_comparison},
    {"", "Not", 1, infer_bool_unary},
    {"", "BitwiseNot", 18, infer_same_as_input},
    {"", "IsNaN", 9, infer_bool_unary},
    {"", "IsInf", 10, infer_bool_unary},
    {"", "Min", 1, infer_variadic},
    {"", "Max", 1, infer_variadic},
    {"", "Sum", 1, infer_variadic},
    {"", "Mean", 1, infer_variadic},
    {"", "Where", 1, infer_where},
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
    // Expand, Resize, Concat, Slice, Split, gather and scatter, Trilu go here.
    {"", "ReverseSequence", 10, infer_same_as_input},
    // DepthToSpace, SpaceToDepth, Col2Im, CenterCropPad go here.
    {"", "Shape", 1, infer_shape},
    {"", "Size", 1, infer_size},
    {"", "Constant", 1, infer_constant},
    {"", "ConstantOfShape", 1, infer_constant_of_shape},
    {"", "Cast", 1, infer_cast},
    {"", "CastLike", 1, infer_cast_like},
    {"", "Identity", 1, infer_identity},
    {"", "Dropout", 1, infer_dropout},
    {"", "EyeLike", 9, infer_eye_like},
    // The quantisation rows go here.
};
const Rows kRecurrentRows = {};
// Tile, range, cumulative sum, random and einsum rows.
const Rows kGeneratorRows = {
    // Tile and Range go here.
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
const Rows kLossRows = {};

}  // namespace

void register_default_shape_handlers(ShapeInferenceRegistry& registry) {
  // The steps run in this fixed order; one line per family registrar. No
  // (domain, op_type, since-version) repeats, so the order decides nothing
  // about which handler serves a node.
  // Step 1: the custom-operator family.
  register_rows(registry, kElementwiseRows);
  register_linalg_handlers(registry);  // step 3
  // Step 4: the normalisation family.
  register_rows(registry, kMovementAndDataRows);
  // Step 6: the pooling family.
  register_rows(registry, kRecurrentRows);
  // Step 8: the selection family.
  register_rows(registry, kGeneratorRows);
  // Step 10: the signal family.
  register_rows(registry, kLossRows);
  // Step 12: the ml family. Step 13, last: the container family.
}

}  // namespace dovra::shape_inference
