// Single-precision matrix products C[m, n] = A[m, k] * B[k, n], row-major.
//
// Two back ends. The generic one is a portable 4x4-tiled scalar kernel
// (separately rounded multiply and add) split by row chunks or, with fewer
// rows than threads, by column ranges; every element comes out bit-identical
// whatever the split. The SIMD one is the packed SGEMM (sgemm.hpp): A packed
// once into 6-row panels, B packed per column chunk, a 6x16 FMA tile.
#pragma once

#include <cstdint>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"

namespace dovra::ep_cpu::gemm {

// Zero-fills C, then accumulates 256-deep blocks of k with 4x4 tiles; every
// index is checked against its length (a fault past the end).
void gemm_f32_scalar_4x4(const float* a, uint64_t a_len, const float* b, uint64_t b_len, float* c,
                         uint64_t c_len, uint64_t rows, uint64_t k, uint64_t n);

// The generic back end, parallel over the data-parallel pool.
void matmul_generic_f32(const float* a, uint64_t a_len, const float* b, uint64_t b_len, float* c,
                        uint64_t c_len, uint64_t m, uint64_t k, uint64_t n);

// The product every f32 kernel of the matmul family ends in: records a
// ledger entry, then runs the back end the caller chose. Requires
// a_len >= m*k, b_len >= k*n, c_len == m*n; C's prior contents are never
// read. Always succeeds; the status is there for callers to propagate.
// `prepacked_b` (the SIMD back end's panels of this B, sgemm_prepack_b) lets
// a kernel with a constant weight skip packing it on every call; the
// generic back end ignores it, and `prepacked_a` (sgemm_packed_a of this A)
// likewise. `epilogue` runs on every element of C once its sum is complete
// (the generic back end applies it to the whole of C at the end).
ep::EpResult<void> matmul_parallel_rows(bool generic, const float* a, uint64_t a_len,
                                        const float* b, uint64_t b_len, float* c, uint64_t c_len,
                                        uint64_t m, uint64_t k, uint64_t n,
                                        const float* prepacked_b = nullptr,
                                        uint64_t prepacked_b_len = 0,
                                        const float* prepacked_a = nullptr,
                                        uint64_t prepacked_a_len = 0, SgemmEpilogue epilogue = {});

}  // namespace dovra::ep_cpu::gemm
