// The bfloat16 dot-product kernel (bf16_dot_body512.hpp) compiled for AVX-512
// BF16; under the test emulation the same body runs on emulated lanes
// (bf16_dot.cpp).
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/gemm/bf16_dot.hpp"
#include "dovra-support/cpu_features.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16")

#include "dovra-ep-cpu/kernels/gemm/bf16_dot_body512.hpp"
#include "dovra-ep-cpu/kernels/lanes512/native512.hpp"

namespace dovra::ep_cpu::gemm {
namespace {

void bf16_dot_native(const uint16_t* a, const uint16_t* bt, float* c, uint64_t rows, uint64_t k,
                     uint64_t n) {
  bf16_dot_4x4<Native512>(a, bt, c, rows, k, n);
}

}  // namespace
}  // namespace dovra::ep_cpu::gemm

#pragma GCC pop_options

namespace dovra::ep_cpu::gemm {

void bf16_dot_kernel_4x4(const uint16_t* a, const uint16_t* bt, float* c, uint64_t rows,
                         uint64_t k, uint64_t n) {
  if (support::avx512_emulated()) return bf16_dot_kernel_4x4_emulated(a, bt, c, rows, k, n);
  bf16_dot_native(a, bt, c, rows, k, n);
}

}  // namespace dovra::ep_cpu::gemm
