// The one transform routine of DFT and STFT. Every twiddle factor is the
// sincosf of the angle the transform names for it; a kernel call evaluates
// each distinct angle once (the radix-2 stages' angles, or the direct sum's
// angle of every (bin, sample) pair when that table is small) and its lines
// and frames read them, so each butterfly and each term sees exactly the
// value it would evaluate on its own. Nothing outlives the call.
#include <algorithm>
#include <bit>
#include <cmath>

#include "dovra-ep-cpu/kernels/dft/dft.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"

namespace dovra::ep_cpu {
namespace {

constexpr float kTwoPi = 6.2831855f;
// The direct sum keeps its n * n angles only up to this many.
constexpr uint64_t kDirectTableLimit = uint64_t{1} << 20;

bool radix2_length(uint64_t n) { return n >= 2 && std::has_single_bit(n); }

float sign_of(bool inverse) { return inverse ? kTwoPi : -kTwoPi; }

void radix2(const DftTwiddles& t, std::span<float> re, std::span<float> im) {
  const uint64_t n = t.length();
  const int bits = std::countr_zero(n);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t j = 0;
    for (int b = 0; b < bits; ++b) j = (j << 1) | ((i >> b) & 1);
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  // Stage l's twiddles sit at [l/2 - 1, l - 1) of the table.
  for (uint64_t half = 1; half < n; half <<= 1)
    t.variant().stage(re.data(), im.data(), n, half, t.sines() + half - 1, t.cosines() + half - 1);
}

void direct(const DftTwiddles& t, std::span<const float> x_re, std::span<const float> x_im, std::span<float> re,
            std::span<float> im) {
  const uint64_t n = t.length();
  if (t.sines() != nullptr)
    return t.variant().direct_sum(n, t.sines(), t.cosines(), x_re.data(), x_im.data(), re.data(), im.data());
  const float count = static_cast<float>(n), sign = sign_of(t.inverse());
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

DftTwiddles::DftTwiddles(uint64_t n, bool inverse)
    : n_(n), inverse_(inverse), variant_(&pick_variant(dft_variants())) {
  const float sign = sign_of(inverse);
  if (radix2_length(n)) {
    sin_.resize(n - 1);
    cos_.resize(n - 1);
    for (uint64_t l = 2; l <= n; l <<= 1) {
      const float step = sign / static_cast<float>(l);
      for (uint64_t k = 0; k < l / 2; ++k)
        ::sincosf(static_cast<float>(k) * step, &sin_[l / 2 - 1 + k], &cos_[l / 2 - 1 + k]);
    }
  } else if (n <= kDirectTableLimit / std::max<uint64_t>(n, 1)) {
    sin_.resize(n * n);
    cos_.resize(n * n);
    const float count = static_cast<float>(n);
    for (uint64_t i = 0; i < n; ++i) {
      const float scaled = static_cast<float>(i) * sign;
      for (uint64_t j = 0; j < n; ++j)
        ::sincosf((static_cast<float>(j) * scaled) / count, &sin_[j * n + i], &cos_[j * n + i]);
    }
  }
}

void dft_transform(const DftTwiddles& twiddles, std::span<const float> in_re, std::span<const float> in_im,
                   std::span<float> out_re, std::span<float> out_im) {
  const uint64_t n = twiddles.length();
  if (radix2_length(n)) {
    std::copy(in_re.begin(), in_re.begin() + static_cast<int64_t>(n), out_re.begin());
    std::copy(in_im.begin(), in_im.begin() + static_cast<int64_t>(n), out_im.begin());
    radix2(twiddles, out_re, out_im);
  } else {
    direct(twiddles, in_re, in_im, out_re, out_im);
  }
  if (!twiddles.inverse()) return;
  const float scale = 1.0f / static_cast<float>(n);
  for (uint64_t i = 0; i < n; ++i) {
    out_re[i] *= scale;
    out_im[i] *= scale;
  }
}

void dft_transform(uint64_t n, bool inverse, std::span<const float> in_re, std::span<const float> in_im,
                   std::span<float> out_re, std::span<float> out_im) {
  dft_transform(DftTwiddles(n, inverse), in_re, in_im, out_re, out_im);
}

}  // namespace dovra::ep_cpu
