// The convolution driver: depthwise planes summed directly, everything else
// per image and group through the packed SGEMM.
#include "dovra-ep-cpu/kernels/conv/conv2d.hpp"

#include <algorithm>
#include <vector>

#include "dovra-ep-cpu/kernels/conv/conv_bodies.hpp"
#include "dovra-ep-cpu/kernels/gemm/f32_gemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::conv {
namespace {

// -0 is the additive identity: adding it changes no value, -0 included.
constexpr float kNoBias = -0.0f;
// Outputs a task should hold at least, so small work stays on few threads.
constexpr uint64_t kMinTaskOutputs = 16384;

// Bias and Relu over `rows` rows of `cols` outputs; row r takes bias[r].
void finish_rows(const ConvVariant& v, float* y, uint64_t rows, uint64_t cols, const float* bias,
                 bool relu) {
  if (bias == nullptr && !relu) return;
  const uint64_t per = std::max<uint64_t>(1, kMinTaskOutputs / std::max<uint64_t>(cols, 1));
  gemm::pool_for(gemm::div_ceil(rows, per), [&](uint64_t task) {
    for (uint64_t r = task * per; r < std::min(rows, (task + 1) * per); ++r)
      v.bias_relu(y + r * cols, cols, bias != nullptr ? bias[r] : kNoBias, relu);
  });
}

// One output plane of a convolution whose output channel reads one input
// plane: taps in (i, j) order, then bias and Relu, row by row.
void depthwise_plane(const ConvVariant& v, const Conv2dShape& s, const float* plane,
                     const float* x_end, const float* w, float bias, bool relu, float* y) {
  const int64_t sw = static_cast<int64_t>(s.stride_w), width = static_cast<int64_t>(s.width);
  for (uint64_t oh = 0; oh < s.out_h; ++oh) {
    float* acc = y + oh * s.out_w;
    std::fill(acc, acc + s.out_w, 0.0f);
    for (uint64_t i = 0; i < s.kernel_h; ++i) {
      const int64_t ih = static_cast<int64_t>(oh * s.stride_h + i * s.dilation_h) -
                         static_cast<int64_t>(s.pad_top);
      if (ih < 0 || ih >= static_cast<int64_t>(s.height)) continue;
      const float* row = plane + static_cast<uint64_t>(ih) * s.width;
      for (uint64_t j = 0; j < s.kernel_w; ++j) {
        const int64_t iw0 = static_cast<int64_t>(j * s.dilation_w) - static_cast<int64_t>(s.pad_left);
        int64_t lo = iw0 >= 0 ? 0 : (-iw0 + sw - 1) / sw;
        int64_t hi = iw0 > width - 1 ? 0 : (width - 1 - iw0) / sw + 1;
        lo = std::min<int64_t>(lo, static_cast<int64_t>(s.out_w));
        hi = std::clamp<int64_t>(hi, lo, static_cast<int64_t>(s.out_w));
        if (lo == hi) continue;
        const float* src = row + iw0 + lo * sw;
        v.tap_row(acc + lo, src, static_cast<uint64_t>(hi - lo), s.stride_w,
                  static_cast<uint64_t>(x_end - src), w[i * s.kernel_w + j]);
      }
    }
    v.bias_relu(acc, s.out_w, bias, relu);
  }
}

void depthwise(const ConvVariant& v, const Conv2dShape& s, const float* x, uint64_t x_len,
               const float* w, const float* bias, bool relu, float* y) {
  const uint64_t planes = s.batch * s.out_channels, plane_out = s.out_h * s.out_w;
  const uint64_t per_group = s.out_channels / s.group;
  const uint64_t work = std::max<uint64_t>(1, plane_out * s.kernel_h * s.kernel_w);
  const uint64_t per = std::max<uint64_t>(1, 4 * kMinTaskOutputs / work);
  gemm::pool_for(gemm::div_ceil(planes, per), [&](uint64_t task) {
    for (uint64_t pl = task * per; pl < std::min(planes, (task + 1) * per); ++pl) {
      uint64_t b = pl / s.out_channels, m = pl % s.out_channels;
      const float* plane = x + (b * s.channels + m / per_group) * s.height * s.width;
      depthwise_plane(v, s, plane, x + x_len, w + m * s.kernel_h * s.kernel_w,
                      bias != nullptr ? bias[m] : kNoBias, relu, y + pl * plane_out);
    }
  });
}

}  // namespace

ep::EpResult<void> conv2d_f32(const Conv2dShape& s, const float* x, uint64_t x_len,
                              const float* w, uint64_t w_len, const float* bias, bool relu,
                              bool generic, float* y, uint64_t y_len) {
  const uint64_t cg = s.channels / s.group, mg = s.out_channels / s.group;
  const uint64_t cols = s.out_h * s.out_w, depth = cg * s.kernel_h * s.kernel_w;
  if (mg == 0 || cols == 0 || s.batch == 0) return support::ok;
  DOVRA_ASSERT(w_len >= s.out_channels * depth && y_len >= s.batch * s.out_channels * cols,
               "conv2d: buffers shorter than the shape");
  const ConvVariant& v = best_conv_variant();
  if (cg == 1) {
    depthwise(v, s, x, x_len, w, bias, relu, y);
    return support::ok;
  }
  // The generic back end multiplies a whole column matrix.
  const uint64_t plane = s.height * s.width;
  std::vector<float> col;
  if (!s.pointwise && (generic || plane >= (uint64_t{1} << 31))) col.resize(depth * cols);
  for (uint64_t b = 0; b < s.batch; ++b) {
    for (uint64_t g = 0; g < s.group; ++g) {
      const float* xb = x + (b * s.channels + g * cg) * plane;
      const float* wg = w + g * mg * depth;
      float* yb = y + (b * s.out_channels + g * mg) * cols;
      const uint64_t y_block = mg * cols;
      if (s.pointwise) {
        DOVRA_TRY(gemm::matmul_parallel_rows(generic, wg, mg * depth, xb, cg * plane, yb, y_block,
                                             mg, depth, cols));
      } else if (!generic && plane < (uint64_t{1} << 31)) {
        const Im2colSource source{&s, xb, &v};
        gemm::sgemm_f32_packed_by(gemm::best_sgemm_variant(), wg, mg * depth, &im2col_pack,
                                  &source, yb, y_block, mg, depth, cols);
      } else {
        im2col_rows(s, xb, cg, col.data());
        DOVRA_TRY(gemm::matmul_parallel_rows(generic, wg, mg * depth, col.data(), col.size(), yb,
                                             y_block, mg, depth, cols));
      }
      finish_rows(v, yb, mg, cols, bias != nullptr ? bias + g * mg : nullptr, relu);
    }
  }
  return support::ok;
}

}  // namespace dovra::ep_cpu::conv
