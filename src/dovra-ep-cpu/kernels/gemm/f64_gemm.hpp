// Double-precision matrix products for Float64 operands: accumulated in
// double so a Float64 model keeps its precision end to end.
#pragma once

#include <cstdint>

namespace dovra::ep_cpu::gemm {

// One matrix of a product with its operands read through element strides:
// A(i, p) = a[i * a_row + p * a_col], B(p, j) = b[p * b_row + j * b_col].
struct F64Operand {
  const double* data;
  uint64_t row, col;
};

// C[m, n] = A[m, k] * B[k, n], C row-major; C's prior contents are never
// read (k = 0 gives zeros).
void matmul_f64(F64Operand a, F64Operand b, double* c, uint64_t m, uint64_t k, uint64_t n);

}  // namespace dovra::ep_cpu::gemm
