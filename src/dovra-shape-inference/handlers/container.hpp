// Sequence operators. A sequence value carries no tensor type of its own:
// what inference tracks is the type of its elements, held in the value's
// container record, from the operator that builds the sequence through the
// ones that edit it to the ones that take a tensor back out.
#pragma once

#include "dovra-shape-inference/infer_context.hpp"
#include "dovra-shape-inference/registry.hpp"

namespace dovra::shape_inference {

// Output 0 is a sequence: these write its container record.
Result<void, InferError> infer_sequence_empty(InferContext& ctx);
Result<void, InferError> infer_sequence_construct(InferContext& ctx);
Result<void, InferError> infer_sequence_insert(InferContext& ctx);
Result<void, InferError> infer_sequence_erase(InferContext& ctx);
Result<void, InferError> infer_split_to_sequence(InferContext& ctx);
// Output 0 is a tensor.
Result<void, InferError> infer_sequence_length(InferContext& ctx);
Result<void, InferError> infer_sequence_at(InferContext& ctx);
Result<void, InferError> infer_concat_from_sequence(InferContext& ctx);

void register_container_handlers(ShapeInferenceRegistry& registry);

}  // namespace dovra::shape_inference
