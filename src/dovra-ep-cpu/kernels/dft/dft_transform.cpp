// The one transform routine of DFT and STFT. Twiddle factors are evaluated
// with sincosf where they are needed, no table outlives a call; the radix-2
// pass evaluates each stage's twiddle once and applies it to every block of
// the stage, which gives every butterfly exactly the value it would get
// evaluated on its own.
#include <algorithm>
#include <bit>
#include <cmath>

#include "dovra-ep-cpu/kernels/dft/dft.hpp"

namespace dovra::ep_cpu {
namespace {

constexpr float kTwoPi = 6.2831855f;

void radix2(uint64_t n, float sign, std::span<float> re, std::span<float> im) {
  const int bits = std::countr_zero(n);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t j = 0;
    for (int b = 0; b < bits; ++b) j = (j << 1) | ((i >> b) & 1);
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (uint64_t l = 2; l <= n; l <<= 1) {
    const uint64_t half = l / 2;
    const float step = sign / static_cast<float>(l);
    for (uint64_t k = 0; k < half; ++k) {
      float s = 0.0f, c = 0.0f;
      ::sincosf(static_cast<float>(k) * step, &s, &c);
      for (uint64_t b = 0; b < n; b += l) {
        const uint64_t u = b + k, v = u + half;
        const float t_re = c * re[v] - s * im[v], t_im = c * im[v] + s * re[v];
        const float u_re = re[u], u_im = im[u];
        re[v] = u_re - t_re;
        im[v] = u_im - t_im;
        re[u] = t_re + u_re;
        im[u] = t_im + u_im;
      }
    }
  }
}

void direct(uint64_t n, float sign, std::span<const float> x_re, std::span<const float> x_im, std::span<float> re,
            std::span<float> im) {
  const float count = static_cast<float>(n);
  for (uint64_t i = 0; i < n; ++i) {
    const float scaled = static_cast<float>(i) * sign;
    float acc_re = 0.0f, acc_im = 0.0f;
    for (uint64_t j = 0; j < n; ++j) {
      float s = 0.0f, c = 0.0f;
      ::sincosf((static_cast<float>(j) * scaled) / count, &s, &c);
      acc_re += x_re[j] * c - s * x_im[j];
      acc_im += c * x_im[j] + x_re[j] * s;
    }
    re[i] = acc_re;
    im[i] = acc_im;
  }
}

}  // namespace

void dft_transform(uint64_t n, bool inverse, std::span<const float> in_re, std::span<const float> in_im,
                   std::span<float> out_re, std::span<float> out_im) {
  const float sign = inverse ? kTwoPi : -kTwoPi;
  if (n >= 2 && std::has_single_bit(n)) {
    std::copy(in_re.begin(), in_re.begin() + n, out_re.begin());
    std::copy(in_im.begin(), in_im.begin() + n, out_im.begin());
    radix2(n, sign, out_re, out_im);
  } else {
    direct(n, sign, in_re, in_im, out_re, out_im);
  }
  if (!inverse) return;
  const float scale = 1.0f / static_cast<float>(n);
  for (uint64_t i = 0; i < n; ++i) {
    out_re[i] *= scale;
    out_im[i] *= scale;
  }
}

}  // namespace dovra::ep_cpu
