// Unification of two descriptions of the same container type: the elements
// given to one sequence, or the container outputs of the two branches of an
// If. Structure and element types must agree; differing dimensions become
// fresh symbols.
#pragma once

#include <string_view>

#include "dovra-shape-inference/infer_error.hpp"
#include "dovra-shape-inference/inference_state.hpp"
#include "dovra-shape-inference/inferred_type.hpp"
#include "dovra-support/result.hpp"

namespace dovra::shape_inference {

// Equal element types required ("sequence elements must share a dtype, ..."
// otherwise); an absent shape or a rank difference gives an absent shape.
support::Result<TensorType, InferError> unify_tensor_types(InferenceState& state, std::string_view op, TensorType a,
                                                           TensorType b);
// Same variant (and map key) required ("container types disagree: ..."
// otherwise); tensors unify as above, inner types recursively.
support::Result<InferredType, InferError> unify_inferred_types(InferenceState& state, std::string_view op,
                                                               const InferredType& a, const InferredType& b);

// The names the sequence and control-flow rules use for the same merges.
inline support::Result<TensorType, InferError> merge_element_types(InferenceState& state, std::string_view op,
                                                                   TensorType a, TensorType b) {
  return unify_tensor_types(state, op, std::move(a), std::move(b));
}
inline support::Result<InferredType, InferError> merge_inferred_types(InferenceState& state, std::string_view op,
                                                                      const InferredType& a, const InferredType& b) {
  return unify_inferred_types(state, op, a, b);
}

}  // namespace dovra::shape_inference
