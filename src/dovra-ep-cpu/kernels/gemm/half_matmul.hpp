// One row-major product C[m, n] = A[m, k] * B[k, n] of two binary16 or two
// bfloat16 matrices, in f32. bfloat16 on AVX-512 BF16 goes through the
// dot-product kernel (bf16_dot.hpp); otherwise large weights (k * n >= 2^20)
// on AVX2 + FMA widen A once and B panel by panel into the packed SGEMM, and
// everything else runs the portable half GEMM.
#pragma once

#include <cstdint>

namespace dovra::ep_cpu::gemm {

void half_matmul_x86(bool is_bf16, const uint16_t* a, uint64_t a_len, const uint16_t* b,
                     uint64_t b_len, float* c, uint64_t c_len, uint64_t m, uint64_t k, uint64_t n);

}  // namespace dovra::ep_cpu::gemm
