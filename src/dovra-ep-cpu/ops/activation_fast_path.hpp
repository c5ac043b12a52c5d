// The same-layout, same-type element-wise fast path that Relu and Clip share:
// when input and output have equal dims and strides over one dense block and
// the same float type, the op runs from input memory to output memory with no
// gather, and half-precision data goes through 1024-element stack buffers.
#pragma once

#include <span>

#include "dovra-ep-api/tensor_view.hpp"

namespace dovra::ep_cpu {

// What the fast path applies: a slice operation and a single-value operation
// that give the same result, with up to two captured parameters.
struct UnaryF32Op {
  // dst[i] = op(src[i]) over the shorter of the two lengths.
  void (*slice)(const UnaryF32Op& op, std::span<const float> src, std::span<float> dst) = nullptr;
  float (*single)(const UnaryF32Op& op, float x) = nullptr;
  float p0 = 0.0f;  // first captured parameter (Clip: the lower bound)
  float p1 = 0.0f;  // second captured parameter (Clip: the upper bound)
};

// Relu's op: 0 where 0 > x, else x, so -0 and NaN pass unchanged.
UnaryF32Op relu_unary_op();

// Answers true when it wrote the output, false when the views do not qualify
// (then nothing was touched). Overlapping buffers are computed from a copy.
bool dense_unary_fast_path(const UnaryF32Op& op, const ep::TensorView& input,
                           const ep::TensorViewMut& output);

}  // namespace dovra::ep_cpu
