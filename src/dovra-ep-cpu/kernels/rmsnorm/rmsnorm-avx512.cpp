// AVX-512 RMS row bodies (rmsnorm_body512.hpp) compiled for the
// instructions; under the test emulation the same bodies run on emulated
// lanes (rmsnorm.cpp).
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/rmsnorm/rmsnorm.hpp"
#include "dovra-support/cpu_features.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16")

#include "dovra-ep-cpu/kernels/lanes512/native512.hpp"
#include "dovra-ep-cpu/kernels/rmsnorm/rmsnorm_body512.hpp"

namespace dovra::ep_cpu {
namespace {

float sum_squares_native(const float* x, uint64_t n) { return sum_squares_512<Native512>(x, n); }

void rms_scale_row_native(const float* src, float* dst, const float* scale, float inv,
                          uint64_t n) {
  rms_scale_row_512<Native512>(src, dst, scale, inv, n);
}

}  // namespace
}  // namespace dovra::ep_cpu

#pragma GCC pop_options

namespace dovra::ep_cpu {

float sum_squares__avx512(const float* x, uint64_t n) {
  if (support::avx512_emulated()) return sum_squares__avx512_emulated(x, n);
  return sum_squares_native(x, n);
}

void rms_scale_row__avx512(const float* src, float* dst, const float* scale, float inv,
                           uint64_t n) {
  if (support::avx512_emulated()) return rms_scale_row__avx512_emulated(src, dst, scale, inv, n);
  rms_scale_row_native(src, dst, scale, inv, n);
}

}  // namespace dovra::ep_cpu
