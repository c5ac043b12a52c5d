// GELU of an input plus a bias that repeats along the last axis. Work handed
// to other threads always covers whole rows, so each chunk starts at bias[0]
// and runs exactly the body the whole range would.
#include "dovra-ep-cpu/kernels/activation/activation_dispatch.hpp"
#include "dovra-ep-cpu/kernels/activation/dispatch_rule.hpp"
#include "dovra-ep-cpu/kernels/activation/scalar_formulas.hpp"

namespace dovra::ep_cpu::activation {
namespace {

using VecBias = void (*)(const float*, uint64_t, const float*, uint64_t, float*, uint64_t);
using ScalarGelu = float (*)(float);

// Rows of w elements from `start`, the last one possibly shorter.
void scalar_rows(const float* bias, uint64_t w, const float* in, uint64_t n, float* out,
                 uint64_t m, ScalarGelu g) {
  task_runtime::check_sub_chunk_len(w);
  for (uint64_t base = 0; base < n && base < m; base += w) {
    uint64_t k = std::min({w, n - base, m - base});
    for (uint64_t j = 0; j < k; ++j) out[base + j] = g(in[base + j] + bias[j]);
  }
}

void dispatch_bias(const float* bias, uint64_t w, const float* in, uint64_t n, float* out,
                   uint64_t m, VecBias vec, ScalarGelu g) {
  bool vector = n >= kVectorMinElements && vector_bodies_available();
  if (w > 0 && task_pool_allowed(n)) {
    PoolSplit split = split_rows_for_task_pool(n, w, task_runtime::task_pool_participants());
    if (split.parallel) {
      task_runtime::for_each_chunk_on_task_pool(n, n, split.chunk, [&](uint64_t s, uint64_t c) {
        if (vector)
          vec(in + s, c, bias, w, out + s, c);
        else
          scalar_rows(bias, w, in + s, c, out + s, c, g);
      });
      return;
    }
  }
  if (vector) return vec(in, n, bias, w, out, m);
  scalar_rows(bias, w, in, n, out, m, g);
}

}  // namespace

void bias_gelu_erf_f32(const float* bias, uint64_t w, const float* in, uint64_t n, float* out,
                       uint64_t m) {
  dispatch_bias(bias, w, in, n, out, m, &bias_gelu_erf_f32_avx2, &gelu_erf_scalar);
}

void bias_gelu_tanh_f32(const float* bias, uint64_t w, const float* in, uint64_t n, float* out,
                        uint64_t m) {
  dispatch_bias(bias, w, in, n, out, m, &bias_gelu_tanh_f32_avx2, &gelu_tanh_scalar);
}

}  // namespace dovra::ep_cpu::activation
