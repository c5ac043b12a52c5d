// Operators outside the default ONNX set that the CPU provider executes: the
// system's own pkg.dovra operators (KV gathering and sharing, variable-length
// attention, the block-quantised mixture of experts, capacity append,
// compressed sparse attention) and a set of com.microsoft operators (mixtures
// of experts, causal convolution with state, linear attention, block-quantised
// gather, rotary embedding). None of them reads or writes known contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "dovra-shape-inference/infer_context.hpp"
#include "dovra-shape-inference/registry.hpp"

namespace dovra::shape_inference {

// Input k's dimensions when its rank is `rank`; none when it is not an input
// or its shape is unknown; InvalidRank "expected rank {}" otherwise.
Result<std::optional<Shape>, InferError> require_input_rank(const InferContext& ctx, size_t k, size_t rank);
// An integer attribute, `fallback` when absent; another kind is refused
// ("{} must be an integer") rather than silently ignored.
Result<int64_t, InferError> int_attr_or(const InferContext& ctx, std::string_view name, int64_t fallback);
// These operators define exactly one output.
Result<void, InferError> require_one_output(const InferContext& ctx);

// MoE, QMoE, BlockQuantizedMoE, KvCacheCapacityAppend: output 0 is input 0.
Result<void, InferError> infer_single_output_copy(InferContext& ctx);
Result<void, InferError> infer_causal_conv_with_state(InferContext& ctx);
Result<void, InferError> infer_linear_attention(InferContext& ctx);
Result<void, InferError> infer_gather_block_quantized(InferContext& ctx);
Result<void, InferError> infer_index_share(InferContext& ctx);
Result<void, InferError> infer_sparse_kv_gather(InferContext& ctx);
Result<void, InferError> infer_varlen_attention(InferContext& ctx);

void register_custom_op_handlers(ShapeInferenceRegistry& registry);

}  // namespace dovra::shape_inference
