#include "dovra-ep-cpu/kernels/gemm/f64_gemm.hpp"

#include <algorithm>
#include <vector>

namespace dovra::ep_cpu::gemm {

void matmul_f64(F64Operand a, F64Operand b, double* c, uint64_t m, uint64_t k, uint64_t n) {
  if (m == 0 || n == 0) return;
  std::fill(c, c + m * n, 0.0);
  // A strided B (a transposed operand) is gathered into rows once, so the
  // inner loop always walks contiguous memory.
  std::vector<double> rows;
  const double* bd = b.data;
  uint64_t b_row = b.row;
  if (b.col != 1 && k != 0) {
    rows.resize(k * n);
    for (uint64_t p = 0; p < k; ++p)
      for (uint64_t j = 0; j < n; ++j) rows[p * n + j] = b.data[p * b.row + j * b.col];
    bd = rows.data();
    b_row = n;
  }
  for (uint64_t i = 0; i < m; ++i) {
    double* crow = c + i * n;
    for (uint64_t p = 0; p < k; ++p) {
      double av = a.data[i * a.row + p * a.col];
      const double* brow = bd + p * b_row;
      for (uint64_t j = 0; j < n; ++j) crow[j] += av * brow[j];
    }
  }
}

}  // namespace dovra::ep_cpu::gemm
