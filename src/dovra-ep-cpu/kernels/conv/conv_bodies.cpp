// The variant table and the scalar reference bodies of the convolution rows.
#include "dovra-ep-cpu/kernels/conv/conv_bodies.hpp"

#include <cmath>

#include "dovra-ep-cpu/pick_variant.hpp"

namespace dovra::ep_cpu::conv {
namespace {

const ConvVariant kConvBodiesVariants[] = {
    {"f32_conv__scalar", support::IsaTier::Scalar, f32_conv_depthwise_row__scalar,
     f32_conv_bias_relu__scalar, f32_conv_lanes16__scalar, f32_conv_every2nd16__scalar,
     f32_conv_add_strided__scalar},
    {"f32_conv__avx2", support::IsaTier::Avx2, f32_conv_depthwise_row__avx2,
     f32_conv_bias_relu__avx2, f32_conv_lanes16__avx2, f32_conv_every2nd16__avx2,
     f32_conv_add_strided__avx2},
};

}  // namespace

std::span<const ConvVariant> conv_variants() { return kConvBodiesVariants; }
const ConvVariant& best_conv_variant() { return pick_variant(kConvBodiesVariants); }

void f32_conv_depthwise_row__scalar(const DepthwiseRow& row, float* y) {
  for (uint64_t o = 0; o < row.out_w; ++o) y[o] = depthwise_output(row, o);
}

void f32_conv_bias_relu__scalar(float* y, uint64_t count, float bias, bool relu) {
  for (uint64_t o = 0; o < count; ++o) {
    float v = y[o] + bias;
    y[o] = relu ? relu_value(v) : v;
  }
}

void f32_conv_lanes16__scalar(float* dst, const float* plane, const PanelLanes& lanes) {
  for (int l = 0; l < 16; ++l) dst[l] = lanes.at[l] < 0 ? 0.0f : plane[lanes.at[l]];
}

void f32_conv_every2nd16__scalar(float* dst, const float* src) {
  for (int l = 0; l < 16; ++l) dst[l] = src[2 * l];
}

void f32_conv_add_strided__scalar(float* dst, const float* src, uint64_t count, uint64_t stride) {
  for (uint64_t i = 0; i < count; ++i) dst[i * stride] = dst[i * stride] + src[i];
}

}  // namespace dovra::ep_cpu::conv
