// The 8-lane bodies of the cheap activations and unary functions, and of the
// bodies built on the exponential and logarithm cores.
#include "dovra-ep-cpu/kernels/activation/simd_activations.hpp"
#include "dovra-ep-cpu/kernels/activation/simd_frame.hpp"

namespace dovra::ep_cpu::activation {

using namespace simd;

#define DOVRA_OP __attribute__((target("avx2,fma"))) __m256 operator()(__m256 x) const
#define DOVRA_BODY __attribute__((target("avx2,fma"))) void

namespace {

struct ReluOp { DOVRA_OP { return vmax(_mm256_setzero_ps(), x); } };
struct AbsOp { DOVRA_OP { return abs_ps(x); } };
struct NegOp { DOVRA_OP { return _mm256_xor_ps(x, sign_bits()); } };
struct FloorOp {
  DOVRA_OP { return _mm256_round_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
};
struct CeilOp {
  DOVRA_OP { return _mm256_round_ps(x, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC); }
};
struct RoundOp {
  DOVRA_OP { return _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
};
struct ReciprocalOp { DOVRA_OP { return _mm256_div_ps(splat(1.0f), x); } };
struct SqrtOp { DOVRA_OP { return _mm256_sqrt_ps(x); } };
struct SoftsignOp {
  DOVRA_OP { return _mm256_div_ps(x, _mm256_add_ps(abs_ps(x), splat(1.0f))); }
};
struct SignOp {
  DOVRA_OP {
    const __m256 zero = _mm256_setzero_ps();
    __m256 r = _mm256_blendv_ps(x, zero, _mm256_cmp_ps(x, zero, _CMP_EQ_OQ));
    r = _mm256_blendv_ps(r, splat(1.0f), _mm256_cmp_ps(x, zero, _CMP_GT_OQ));
    return _mm256_blendv_ps(r, splat(-1.0f), _mm256_cmp_ps(x, zero, _CMP_LT_OQ));
  }
};
struct LeakyReluOp {
  __m256 alpha;
  DOVRA_OP {
    return _mm256_blendv_ps(x, _mm256_mul_ps(alpha, x),
                            _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ));
  }
};
struct ThresholdedReluOp {
  __m256 alpha;
  DOVRA_OP { return _mm256_and_ps(_mm256_cmp_ps(x, alpha, _CMP_GT_OQ), x); }
};
struct HardSigmoidOp {
  __m256 alpha, beta;
  DOVRA_OP { return vmax(_mm256_setzero_ps(), vmin(splat(1.0f), fmadd(alpha, x, beta))); }
};
struct ExpOp { DOVRA_OP { return exp_f32x8(x); } };
struct LogOp { DOVRA_OP { return log_f32x8(x); } };
struct EluOp {
  __m256 alpha;
  DOVRA_OP {
    __m256 g = _mm256_mul_ps(alpha, _mm256_add_ps(splat(-1.0f), exp_f32x8(x)));
    return _mm256_blendv_ps(x, g, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ));
  }
};
struct SeluOp {
  __m256 alpha, gamma;
  DOVRA_OP {
    __m256 g = _mm256_mul_ps(alpha, _mm256_add_ps(splat(-1.0f), exp_f32x8(x)));
    __m256 y = _mm256_blendv_ps(x, g, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LE_OQ));
    return _mm256_mul_ps(gamma, y);
  }
};
struct CeluOp {
  __m256 alpha, inv_alpha;
  DOVRA_OP {
    const __m256 zero = _mm256_setzero_ps();
    __m256 g = _mm256_mul_ps(alpha,
                             _mm256_add_ps(splat(-1.0f), exp_f32x8(_mm256_mul_ps(x, inv_alpha))));
    return _mm256_add_ps(vmax(zero, x), vmin(zero, g));
  }
};

}  // namespace

DOVRA_BODY relu_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<4>(in, count, out, ReluOp{});
}
DOVRA_BODY abs_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<4>(in, count, out, AbsOp{});
}
DOVRA_BODY neg_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<4>(in, count, out, NegOp{});
}
DOVRA_BODY floor_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<4>(in, count, out, FloorOp{});
}
DOVRA_BODY ceil_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<4>(in, count, out, CeilOp{});
}
DOVRA_BODY round_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<4>(in, count, out, RoundOp{});
}
DOVRA_BODY reciprocal_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<4>(in, count, out, ReciprocalOp{});
}
DOVRA_BODY sqrt_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<4>(in, count, out, SqrtOp{});
}
DOVRA_BODY softsign_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<2>(in, count, out, SoftsignOp{});
}
DOVRA_BODY sign_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<2>(in, count, out, SignOp{});
}
DOVRA_BODY leaky_relu_f32_avx2(const float* in, uint64_t count, float* out, float alpha) {
  run_frame<2>(in, count, out, LeakyReluOp{splat(alpha)});
}
DOVRA_BODY thresholded_relu_f32_avx2(const float* in, uint64_t count, float* out, float alpha) {
  run_frame<4>(in, count, out, ThresholdedReluOp{splat(alpha)});
}
DOVRA_BODY hard_sigmoid_f32_avx2(const float* in, uint64_t count, float* out, float alpha,
                                 float beta) {
  run_frame<2>(in, count, out, HardSigmoidOp{splat(alpha), splat(beta)});
}
DOVRA_BODY exp_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<1>(in, count, out, ExpOp{});
}
DOVRA_BODY log_f32_avx2(const float* in, uint64_t count, float* out) {
  run_frame<1>(in, count, out, LogOp{});
}
DOVRA_BODY elu_f32_avx2(const float* in, uint64_t count, float* out, float alpha) {
  run_frame<1>(in, count, out, EluOp{splat(alpha)});
}
DOVRA_BODY selu_f32_avx2(const float* in, uint64_t count, float* out, float alpha, float gamma) {
  run_frame<1>(in, count, out, SeluOp{splat(alpha), splat(gamma)});
}
DOVRA_BODY celu_f32_avx2(const float* in, uint64_t count, float* out, float alpha) {
  float inv = 1.0f / alpha;
  run_frame<1>(in, count, out, CeluOp{splat(alpha), splat(inv)});
}

}  // namespace dovra::ep_cpu::activation
