// The 8-lane bodies of the saturating activations: erf, tanh, sigmoid, both
// GELU forms (plain and with a bias by rows), QuickGelu and Mish.
#include "dovra-ep-cpu/kernels/activation/simd_activations.hpp"
#include "dovra-ep-cpu/kernels/activation/simd_frame.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"

namespace dovra::ep_cpu::activation {

using namespace simd;

#define DOVRA_OP __attribute__((target("avx2,fma"))) __m256 operator()(__m256 x) const
#define DOVRA_BODY __attribute__((target("avx2,fma"))) void

namespace {

struct ErfOp { DOVRA_OP { return erf_f32x8(x); } };
struct TanhOp { DOVRA_OP { return tanh_f32x8(x); } };
struct SigmoidOp { DOVRA_OP { return sigmoid_f32x8(x); } };
struct GeluErfOp { DOVRA_OP { return gelu_erf_f32x8(x); } };
struct GeluTanhOp { DOVRA_OP { return gelu_tanh_f32x8(x); } };
struct QuickGeluOp {
  __m256 alpha;
  DOVRA_OP {
    __m256 g = _mm256_mul_ps(x, sigmoid_f32x8(_mm256_mul_ps(alpha, x)));
    return zero_where_minus_inf(x, g);
  }
};
struct MishOp {
  DOVRA_OP {
    __m256 e = exp_f32x8(_mm256_sub_ps(_mm256_setzero_ps(), abs_ps(x)));
    __m256 l = log_f32x8(_mm256_add_ps(splat(1.0f), e));
    __m256 sp = _mm256_add_ps(vmax(_mm256_setzero_ps(), x), l);
    return zero_where_minus_inf(x, _mm256_mul_ps(x, tanh_f32x8(sp)));
  }
};

// GELU of in + bias, one row of `len` elements at a time, each row with its
// own masked block so every row restarts at bias[0].
template <class Op>
__attribute__((target("avx2,fma"))) void bias_rows(const float* in, uint64_t n, const float* bias,
                                                   uint64_t c, float* out, uint64_t n_out,
                                                   const Op& op) {
  task_runtime::check_sub_chunk_len(c);
  uint64_t rows = std::min(n / c + (n % c != 0), n_out / c + (n_out % c != 0));
  for (uint64_t k = 0; k < rows; ++k) {
    uint64_t base = k * c;
    uint64_t len = std::min(c, n - base);
    uint64_t full = len & ~uint64_t{7};
    for (uint64_t j = 0; j < full; j += 8) {
      __m256 z = _mm256_add_ps(_mm256_loadu_ps(in + base + j), _mm256_loadu_ps(bias + j));
      _mm256_storeu_ps(out + base + j, op(z));
    }
    if (len != full) {
      __m256i mask = tail_mask(len - full);
      __m256 z = _mm256_add_ps(_mm256_maskload_ps(in + base + full, mask),
                               _mm256_maskload_ps(bias + full, mask));
      _mm256_maskstore_ps(out + base + full, mask, op(z));
    }
  }
}

}  // namespace

DOVRA_BODY erf_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<1>(in, count, out, ErfOp{});
}
DOVRA_BODY tanh_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<1>(in, count, out, TanhOp{});
}
DOVRA_BODY sigmoid_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<1>(in, count, out, SigmoidOp{});
}
DOVRA_BODY gelu_erf_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<1>(in, count, out, GeluErfOp{});
}
DOVRA_BODY gelu_tanh_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<1>(in, count, out, GeluTanhOp{});
}
DOVRA_BODY quick_gelu_f32_avx2(const float* in, uint64_t count, float* out, float alpha) {
  run_frame<1>(in, count, out, QuickGeluOp{splat(alpha)});
}
DOVRA_BODY mish_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<1>(in, count, out, MishOp{});
}
DOVRA_BODY bias_gelu_erf_f32_avx2(const float* in, uint64_t n, const float* bias, uint64_t c,
                                  float* out, uint64_t n_out) {
  bias_rows(in, n, bias, c, out, n_out, GeluErfOp{});
}
DOVRA_BODY bias_gelu_tanh_f32_avx2(const float* in, uint64_t n, const float* bias, uint64_t c,
                                   float* out, uint64_t n_out) {
  bias_rows(in, n, bias, c, out, n_out, GeluTanhOp{});
}

}  // namespace dovra::ep_cpu::activation
