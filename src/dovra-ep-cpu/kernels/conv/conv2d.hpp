// Two-dimensional convolution in f32 over NCHW tensors (a 1-D convolution is
// one of height 1), lowered to matrix products on the packed SGEMM.
//
// Per image and group the output block (Mg x OH*OW) is W_g (Mg x Cg*kh*kw)
// times the column matrix of the input block. A pointwise convolution (1x1,
// unit strides and dilations, no padding) multiplies the input block as it
// is; any other is expanded (image-to-column) by the SGEMM's column jobs
// themselves, one cache-sized block of B panels at a time, when the SIMD
// back end runs, and into a whole column matrix otherwise. Convolutions whose
// output channels each read one input channel (depthwise) skip the matrix
// product and sum their taps row by row, one (image, channel) plane per
// task. Bias and the fused Relu are applied to each finished block.
#pragma once

#include <cstdint>

#include "dovra-ep-api/kernel.hpp"

namespace dovra::ep_cpu::conv {

struct Conv2dShape {
  uint64_t batch = 0, channels = 0, height = 0, width = 0;  // X [N, C, H, W]
  uint64_t out_channels = 0, kernel_h = 0, kernel_w = 0;   // W [M, C/group, kh, kw]
  uint64_t out_h = 0, out_w = 0;                           // Y [N, M, OH, OW]
  uint64_t stride_h = 1, stride_w = 1, dilation_h = 1, dilation_w = 1;
  uint64_t pad_top = 0, pad_left = 0;  // the end pads are implied by OH and OW
  uint64_t group = 1;
  bool pointwise = false;  // 1x1, unit strides and dilations, every pad 0
};

// The column matrix of one block of `channels` input planes: row
// t = (c*kh + i)*kw + j, column p = oh*OW + ow holds x[c][ih][iw] with
// ih = oh*sh + i*dh - pad_top, iw = ow*sw + j*dw - pad_left, or 0 outside.
// im2col_rows writes it whole, row-major (col[t*P + p]).
void im2col_rows(const Conv2dShape& s, const float* x, uint64_t channels, float* col);

// The same matrix as the packed SGEMM's B, one depth block of one column
// chunk at a time (gemm::SgemmPackB; `context` is an Im2colSource).
struct ConvVariant;
// Planes of up to 2^31 elements: lane positions are 32-bit.
struct Im2colSource {
  const Conv2dShape* shape = nullptr;
  const float* x = nullptr;  // the block's first plane
  const ConvVariant* variant = nullptr;  // the bodies to use; null: the best one
};
void im2col_pack(const void* context, float* panels, uint64_t kb, uint64_t kc, uint64_t c0,
                 uint64_t w);

// y = conv(x, w) (+ bias, then Relu when `relu`); `bias` may be null. The
// lengths are the dense tensors' element counts; y is fully written.
// `packed_w`, when given, is w packed once as the SGEMM's A, group by group
// (conv_packed_weight_blocks); it gives the same bits as packing per call.
ep::EpResult<void> conv2d_f32(const Conv2dShape& s, const float* x, uint64_t x_len,
                              const float* w, uint64_t w_len, const float* bias, bool relu,
                              bool generic, float* y, uint64_t y_len,
                              const float* packed_w = nullptr, uint64_t packed_w_len = 0);

// Whether the SIMD back end multiplies by the weights of this shape as a
// matrix (not depthwise, more than one output channel per group), and so
// can use them packed ahead.
bool conv_uses_packed_weight(const Conv2dShape& s);

}  // namespace dovra::ep_cpu::conv
