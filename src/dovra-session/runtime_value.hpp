// The executor's value: a tensor, a sequence of tensors, or nothing.
#pragma once

#include <variant>
#include <vector>

#include "dovra-session/tensor.hpp"

namespace dovra::session {

// A sequence releases each of its tensors when it goes.
using TensorSequence = std::vector<Tensor>;

// Empty marks an output the run delivered through an output binding.
struct RuntimeValue {
  struct Empty {};
  std::variant<Tensor, TensorSequence, Empty> v;

  const Tensor* tensor() const { return std::get_if<Tensor>(&v); }
  const TensorSequence* sequence() const { return std::get_if<TensorSequence>(&v); }
  bool is_empty() const { return std::holds_alternative<Empty>(v); }
};

}  // namespace dovra::session
