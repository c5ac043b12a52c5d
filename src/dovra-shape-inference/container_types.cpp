#include "dovra-shape-inference/container_types.hpp"

#include <fmt/format.h>

#include "dovra-support/text.hpp"

namespace dovra::shape_inference {

support::Result<TensorType, InferError> unify_tensor_types(InferenceState& state, std::string_view op, TensorType a,
                                                           TensorType b) {
  if (a.dtype != b.dtype)
    return support::err(InferError::Invalid{
        std::string(op), fmt::format("sequence elements must share a dtype, found {} and {}",
                                     ir::data_type_name(a.dtype), ir::data_type_name(b.dtype))});
  if (!a.shape || !b.shape || a.shape->size() != b.shape->size()) return TensorType{a.dtype, std::nullopt};
  Shape& out = *a.shape;
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] != (*b.shape)[i]) out[i] = state.fresh_symbol();
  return a;
}

support::Result<InferredType, InferError> unify_inferred_types(InferenceState& state, std::string_view op,
                                                               const InferredType& a, const InferredType& b) {
  if (auto* ta = a.as_tensor(); ta && b.as_tensor())
    return InferredType::tensor(DOVRA_TRY(unify_tensor_types(state, op, *ta, *b.as_tensor())));
  if (auto* sa = a.as_sequence(); sa && b.as_sequence())
    return InferredType::sequence(DOVRA_TRY(unify_inferred_types(state, op, *sa->element, *b.as_sequence()->element)));
  if (auto* oa = a.as_optional(); oa && b.as_optional())
    return InferredType::optional(DOVRA_TRY(unify_inferred_types(state, op, *oa->element, *b.as_optional()->element)));
  if (auto* ma = a.as_map(); ma && b.as_map() && ma->key == b.as_map()->key)
    return InferredType::map(ma->key, DOVRA_TRY(unify_inferred_types(state, op, *ma->value, *b.as_map()->value)));
  return support::err(InferError::Invalid{
      std::string(op),
      fmt::format("container types disagree: {} vs {}", support::debug_string(a), support::debug_string(b))});
}

}  // namespace dovra::shape_inference
