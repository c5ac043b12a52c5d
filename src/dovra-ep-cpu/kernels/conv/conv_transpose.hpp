// Transposed convolution over 1 to 3 spatial axes.
//
// The f32 form runs per image and group as a matrix product followed by a
// scatter: the columns (Cg_out*K x G) are W_g transposed (Cg_out*K x Cg_in)
// times the input block (Cg_in x G), and every column entry is then added
// into the output position its input position and kernel tap reach
// (column-to-image), one output channel per task. The f64 form scatters
// directly: every input element times every tap is added into its output
// position, input channels in order, one (image, group) per task.
#pragma once

#include <cstdint>
#include <vector>

#include "dovra-ep-api/kernel.hpp"

namespace dovra::ep_cpu::conv {

struct ConvTransposeShape {
  uint64_t batch = 0, in_channels = 0, out_channels = 0, group = 1;
  std::vector<uint64_t> in, kernel, out;  // spatial extents
  std::vector<uint64_t> strides, dilations;
  std::vector<int64_t> begin;  // resolved begin pads, possibly negative
};

// y = conv_transpose(x, w) + bias (bias may be null); y fully written.
ep::EpResult<void> conv_transpose_f32(const ConvTransposeShape& s, const float* x,
                                      const float* w, const float* bias, bool generic, float* y);
void conv_transpose_f64(const ConvTransposeShape& s, const double* x, const double* w,
                        const double* bias, double* y);

}  // namespace dovra::ep_cpu::conv
