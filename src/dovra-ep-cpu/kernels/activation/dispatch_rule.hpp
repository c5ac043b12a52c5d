// The one rule every activation and unary-math dispatcher follows, written
// once as a template over its 8-lane body and its scalar formula.
#pragma once

#include <algorithm>
#include <cstdint>

#include "dovra-ep-cpu/kernels/activation/activation_dispatch.hpp"
#include "dovra-ep-cpu/kernels/activation/simd_activations.hpp"
#include "dovra-ep-cpu/task_runtime/activation_driver.hpp"

namespace dovra::ep_cpu::activation {

// Whether the scalar side of a function may use the task pool too.
enum class ScalarDrivers : bool { No = false, Yes = true };

template <class Scalar>
void scalar_loop(const float* in, uint64_t n, float* out, uint64_t m, const Scalar& scalar) {
  uint64_t len = std::min(n, m);
  for (uint64_t i = 0; i < len; ++i) out[i] = scalar(in[i]);
}

// `vec(in, count, out)` runs the 8-lane body; `scalar(x)` the formula.
template <class Vec, class Scalar>
void dispatch_unary(const float* in, uint64_t n, float* out, uint64_t m, const Vec& vec,
                    const Scalar& scalar, ScalarDrivers scalar_drivers) {
  bool vector = n >= kVectorMinElements && vector_bodies_available();
  if ((vector || scalar_drivers == ScalarDrivers::Yes) && task_pool_allowed(n)) {
    PoolSplit split = split_for_task_pool(n, task_runtime::task_pool_participants());
    if (split.parallel) {
      if (vector)
        task_runtime::for_each_chunk_on_task_pool(n, n, split.chunk, [&](uint64_t s, uint64_t c) {
          vec(in + s, c, out + s);
        });
      else
        task_runtime::for_each_chunk_on_task_pool(n, n, split.chunk, [&](uint64_t s, uint64_t c) {
          for (uint64_t i = s; i < s + c; ++i) out[i] = scalar(in[i]);
        });
      return;
    }
  }
  if (vector) return vec(in, n, out);
  scalar_loop(in, n, out, m, scalar);
}

}  // namespace dovra::ep_cpu::activation
