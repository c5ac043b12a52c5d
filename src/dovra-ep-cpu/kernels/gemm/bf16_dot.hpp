// The bfloat16 dot-product kernel of the AVX-512 BF16 path of
// half_matmul_x86: C[i][j] = sum over t of A[i][t] * Bt[j][t], with B given
// transposed (Bt, n x k) so both operands of every dot product are
// contiguous. C's row stride is n; the values are stored, not added.
#pragma once

#include <cstdint>

namespace dovra::ep_cpu::gemm {

// Rows of four A rows by four Bt rows, 16 accumulators of 16 lanes; k walked
// 32 values a step (the last step masked, absent lanes read as zero), each
// step one VDPBF16PS per accumulator; each accumulator folded to one f32.
void bf16_dot_kernel_4x4(const uint16_t* a, const uint16_t* bt, float* c, uint64_t rows,
                         uint64_t k, uint64_t n);
// The same body on emulated lanes (support::emulate_avx512_for_testing).
void bf16_dot_kernel_4x4_emulated(const uint16_t* a, const uint16_t* bt, float* c, uint64_t rows,
                                  uint64_t k, uint64_t n);

// Whether the AVX-512 BF16 path serves bfloat16 products here: AVX-512 F, BW
// and BF16 in the capped features.
bool bf16_dot_path_available();

}  // namespace dovra::ep_cpu::gemm
