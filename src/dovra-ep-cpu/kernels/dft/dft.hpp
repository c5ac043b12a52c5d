// DFT and STFT over one transform routine: radix-2 decimation in time for
// power-of-two lengths, the direct sum otherwise, in single precision.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

// The twiddle factors of one transform length and direction, evaluated once
// for every line of a call: the radix-2 stages' (n - 1 of them), or the
// direct sum's n * n when that is at most 2^20 values (else the sum
// evaluates its own).
class DftTwiddles {
 public:
  DftTwiddles(uint64_t n, bool inverse);
  uint64_t length() const { return n_; }
  bool inverse() const { return inverse_; }
  const float* sines() const { return sin_.empty() ? nullptr : sin_.data(); }
  const float* cosines() const { return cos_.empty() ? nullptr : cos_.data(); }

 private:
  uint64_t n_;
  bool inverse_;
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
