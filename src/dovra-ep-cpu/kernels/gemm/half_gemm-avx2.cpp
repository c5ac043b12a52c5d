// The FMA 4x8 tile of the half GEMM (its portable twin rounds the product
// separately, so the two may differ in the last bits).
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/gemm/half_gemm.hpp"

namespace dovra::ep_cpu::gemm {

__attribute__((target("avx2,fma"))) void half_gemm_tile__avx2(const HalfTile& t) {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
  const float* a = t.a_panel + t.tile_row * t.kc;
  const float* b = t.b_panel + t.tile_col;
  for (uint64_t s = 0; s < t.kc; ++s) {
    __m256 bv = _mm256_loadu_ps(b + s * t.nc);
    for (uint64_t r = 0; r < t.rows; ++r)
      acc[r] = _mm256_fmadd_ps(bv, _mm256_broadcast_ss(a + r * t.kc + s), acc[r]);
  }
  for (uint64_t r = 0; r < t.rows; ++r) {
    float* o = t.out + r * t.n;
    _mm256_storeu_ps(o, _mm256_add_ps(_mm256_loadu_ps(o), acc[r]));
  }
}

}  // namespace dovra::ep_cpu::gemm
