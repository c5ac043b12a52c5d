// The variant table and the scalar reference bodies of the transform.
#include "dovra-ep-cpu/kernels/dft/dft.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"

namespace dovra::ep_cpu {
namespace {

const DftVariant kDftBodiesVariants[] = {
    {"f32_dft__scalar", support::IsaTier::Scalar, f32_dft_stage__scalar, f32_dft_direct__scalar},
    {"f32_dft__avx2", support::IsaTier::Avx2, f32_dft_stage__avx2, f32_dft_direct__avx2},
};

}  // namespace

std::span<const DftVariant> dft_variants() { return kDftBodiesVariants; }

void f32_dft_stage__scalar(float* re, float* im, uint64_t n, uint64_t half, const float* sines,
                           const float* cosines) {
  for (uint64_t b = 0; b < n; b += 2 * half)
    for (uint64_t k = 0; k < half; ++k) {
      const float s = sines[k], c = cosines[k];
      const uint64_t u = b + k, v = u + half;
      const float t_re = c * re[v] - s * im[v], t_im = c * im[v] + s * re[v];
      const float u_re = re[u], u_im = im[u];
      re[v] = u_re - t_re;
      im[v] = u_im - t_im;
      re[u] = t_re + u_re;
      im[u] = t_im + u_im;
    }
}

void dft_direct_bins(uint64_t first, uint64_t n, const float* sines, const float* cosines, const float* x_re,
                     const float* x_im, float* re, float* im) {
  for (uint64_t i = first; i < n; ++i) {
    float acc_re = 0.0f, acc_im = 0.0f;
    for (uint64_t j = 0; j < n; ++j) {
      const float s = sines[j * n + i], c = cosines[j * n + i];
      acc_re += x_re[j] * c - s * x_im[j];
      acc_im += c * x_im[j] + x_re[j] * s;
    }
    re[i] = acc_re;
    im[i] = acc_im;
  }
}

void f32_dft_direct__scalar(uint64_t n, const float* sines, const float* cosines, const float* x_re,
                            const float* x_im, float* re, float* im) {
  dft_direct_bins(0, n, sines, cosines, x_re, x_im, re, im);
}

}  // namespace dovra::ep_cpu
