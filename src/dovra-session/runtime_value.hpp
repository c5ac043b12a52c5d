// The executor's value: a tensor, a sequence of tensors, or nothing.
#pragma once

#include <variant>
#include <vector>

#include "dovra-session/sequence/sequence_value.hpp"
#include "dovra-session/tensor.hpp"

namespace dovra::session {

// Empty marks an output the run delivered through an output binding. A
// sequence's elements share their allocations with whatever else holds
// them; the last holder gives an allocation back.
struct RuntimeValue {
  struct Empty {};
  std::variant<Tensor, SequenceValue, Empty> v;

  const Tensor* tensor() const { return std::get_if<Tensor>(&v); }
  const SequenceValue* sequence() const { return std::get_if<SequenceValue>(&v); }
  bool is_empty() const { return std::holds_alternative<Empty>(v); }
};

}  // namespace dovra::session
