// The AVX-512 fused add and sum of squares (skip_norm_body512.hpp) compiled
// for the instructions; under the test emulation the same body runs on
// emulated lanes (skip_norm.cpp).
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/skip_norm/skip_norm.hpp"
#include "dovra-support/cpu_features.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16")

#include "dovra-ep-cpu/kernels/lanes512/native512.hpp"
#include "dovra-ep-cpu/kernels/skip_norm/skip_norm_body512.hpp"

namespace dovra::ep_cpu {
namespace {

float add_skip_sum_squares_native(const float* x, const float* skip, const float* bias,
                                  float* dst, uint64_t n) {
  return add_skip_sum_squares_512<Native512>(x, skip, bias, dst, n);
}

}  // namespace
}  // namespace dovra::ep_cpu

#pragma GCC pop_options

namespace dovra::ep_cpu {

float add_skip_sum_squares__avx512(const float* x, const float* skip, const float* bias,
                                   float* dst, uint64_t n) {
  if (support::avx512_emulated())
    return add_skip_sum_squares__avx512_emulated(x, skip, bias, dst, n);
  return add_skip_sum_squares_native(x, skip, bias, dst, n);
}

}  // namespace dovra::ep_cpu
