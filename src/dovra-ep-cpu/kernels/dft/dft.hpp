// DFT and STFT over one transform routine: radix-2 decimation in time for
// power-of-two lengths, the direct sum otherwise, in single precision.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

// Transforms the n complex values (in_re, in_im) into (out_re, out_im); all
// four spans hold n values, and the outputs do not overlap the inputs. The
// inverse transform scales by 1/n.
void dft_transform(uint64_t n, bool inverse, std::span<const float> in_re, std::span<const float> in_im,
                   std::span<float> out_re, std::span<float> out_im);

CreateResult create_dft_kernel(const ir::Node& node, InputShapes);
CreateResult create_stft_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
