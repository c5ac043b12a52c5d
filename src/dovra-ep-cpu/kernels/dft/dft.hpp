// DFT and STFT over one transform routine: radix-2 decimation in time for
// power-of-two lengths, the direct sum otherwise, in single precision.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {

// The transform's bodies. `stage` runs one radix-2 stage of half-length
// `half` over n values with that stage's twiddles; `direct_sum` computes
// every bin of the direct sum from its angles tabled sample-major (angle
// (i, j) at j * n + i). Vector bodies evaluate several butterflies or bins
// at once, each in the scalar body's order and rounding.
struct DftVariant {
  std::string_view name;
  support::IsaTier tier;
  void (*stage)(float* re, float* im, uint64_t n, uint64_t half, const float* sines, const float* cosines);
  void (*direct_sum)(uint64_t n, const float* sines, const float* cosines, const float* x_re, const float* x_im,
                     float* re, float* im);
};

std::span<const DftVariant> dft_variants();

void f32_dft_stage__scalar(float* re, float* im, uint64_t n, uint64_t half, const float* sines, const float* cosines);
void f32_dft_stage__avx2(float* re, float* im, uint64_t n, uint64_t half, const float* sines, const float* cosines);
void f32_dft_direct__scalar(uint64_t n, const float* sines, const float* cosines, const float* x_re,
                            const float* x_im, float* re, float* im);
void f32_dft_direct__avx2(uint64_t n, const float* sines, const float* cosines, const float* x_re,
                          const float* x_im, float* re, float* im);
// Bins [first, n) of the direct sum, one at a time.
void dft_direct_bins(uint64_t first, uint64_t n, const float* sines, const float* cosines, const float* x_re,
                     const float* x_im, float* re, float* im);

// The twiddle factors of one transform length and direction, evaluated once
// for every line of a call: the radix-2 stages' (n - 1 of them), or the
// direct sum's n * n (sample-major) when that is at most 2^20 values (else
// the sum evaluates its own); and the body the call runs.
class DftTwiddles {
 public:
  DftTwiddles(uint64_t n, bool inverse);
  uint64_t length() const { return n_; }
  bool inverse() const { return inverse_; }
  const float* sines() const { return sin_.empty() ? nullptr : sin_.data(); }
  const float* cosines() const { return cos_.empty() ? nullptr : cos_.data(); }
  const DftVariant& variant() const { return *variant_; }

 private:
  uint64_t n_;
  bool inverse_;
  const DftVariant* variant_;
  std::vector<float> sin_, cos_;
};

void dft_transform(const DftTwiddles& twiddles, std::span<const float> in_re, std::span<const float> in_im,
                   std::span<float> out_re, std::span<float> out_im);

// Transforms the n complex values (in_re, in_im) into (out_re, out_im); all
// four spans hold n values, and the outputs do not overlap the inputs. The
// inverse transform scales by 1/n.
void dft_transform(uint64_t n, bool inverse, std::span<const float> in_re, std::span<const float> in_im,
                   std::span<float> out_re, std::span<float> out_im);

CreateResult create_dft_kernel(const ir::Node& node, InputShapes);
CreateResult create_stft_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
