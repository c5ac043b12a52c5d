// One row of a product with a 16-bit weight: y[n] = x[k] * B[k, n], x and y
// f32, B binary16 or bfloat16.
//
// Every output is one fused multiply-add chain in f32 in a fixed order, so
// the SIMD bodies and their portable twins give identical bits. The
// row-update form streams B's rows ([k, n] as stored); the dot form reads a
// [n, k] weight so each output is one contiguous dot product, with four
// 8-lane accumulators combined in a fixed order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dovra-ep-cpu/kernels/gemm/prepared_weights.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::gemm {

// y[j0, j0 + len) of the row-update form over B [k, n].
using GemvAxpyFn = void (*)(bool is_bf16, const float* x, const uint16_t* b, float* y, uint64_t k,
                            uint64_t n, uint64_t j0, uint64_t len);
// y[j] = dot(x[0, k), W row j) for j in [j0, j0 + len), W [n, k].
using GemvDotFn = void (*)(bool is_bf16, const float* x, const uint16_t* w, float* y, uint64_t k,
                           uint64_t j0, uint64_t len);

struct HalfGemvVariant {
  std::string_view name;
  support::IsaTier tier;
  GemvAxpyFn axpy;
  GemvDotFn dot;
};

std::span<const HalfGemvVariant> half_gemv_variants();

void half_gemv_axpy__scalar(bool, const float*, const uint16_t*, float*, uint64_t, uint64_t,
                            uint64_t, uint64_t);
void half_gemv_axpy__avx2(bool, const float*, const uint16_t*, float*, uint64_t, uint64_t,
                         uint64_t, uint64_t);
void half_gemv_dot__scalar(bool, const float*, const uint16_t*, float*, uint64_t, uint64_t,
                           uint64_t);
void half_gemv_dot__avx2(bool, const float*, const uint16_t*, float*, uint64_t, uint64_t,
                        uint64_t);

// Whether the SIMD bodies can run (AVX2 and FMA, F16C for binary16); the
// callers take this path only then.
bool half_gemv_supported(bool is_bf16);

// Whether TALVO_CPU_MM_HALF_GEMV (read once per process) allows the path.
bool half_gemv_switch_on();
// Whether TALVO_CPU_MM_HALF_GEBP (read once per process) allows the packed
// path of 16-bit products.
bool half_gebp_switch_on();

// The weight B and what the caller knows of it.
struct HalfGemvWeight {
  const uint16_t* data;
  uint64_t len;
  bool transposed;  // data is [n, k] (Gemm's transB)
  bool constant;    // a constant of the kernel: may use the slot
  PreparedWeightSlot<uint16_t>* slot;
};

// y (n values, zero-filled by the caller) = x * B. Faults when the lengths
// are too short for k and n.
void half_gemv(bool is_bf16, const HalfGemvWeight& b, const float* x, uint64_t x_len, float* y,
               uint64_t y_len, uint64_t k, uint64_t n);
void half_gemv_with(const HalfGemvVariant& v, bool is_bf16, const HalfGemvWeight& b,
                    const float* x, uint64_t x_len, float* y, uint64_t y_len, uint64_t k,
                    uint64_t n);

}  // namespace dovra::ep_cpu::gemm
