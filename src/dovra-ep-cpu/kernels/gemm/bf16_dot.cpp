#include "dovra-ep-cpu/kernels/gemm/bf16_dot.hpp"

#include "dovra-ep-cpu/kernels/gemm/bf16_dot_body512.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::gemm {

void bf16_dot_kernel_4x4_emulated(const uint16_t* a, const uint16_t* bt, float* c, uint64_t rows,
                                  uint64_t k, uint64_t n) {
  bf16_dot_4x4<Emulated512>(a, bt, c, rows, k, n);
}

bool bf16_dot_path_available() {
  const support::CpuFeatures& f = support::capped_cpu_features();
  return f.avx512f && f.avx512bw && f.avx512bf16;
}

}  // namespace dovra::ep_cpu::gemm
