// The convolution driver: depthwise planes summed directly, everything else
// per image and group through the packed SGEMM.
#include "dovra-ep-cpu/kernels/conv/conv2d.hpp"

#include <algorithm>
#include <vector>

#include "dovra-ep-cpu/kernels/conv/conv_bodies.hpp"
#include "dovra-ep-cpu/kernels/gemm/f32_gemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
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

// Bias and Relu over one unit's block of a group's output, applied by the
// GEMM's own thread as soon as the block's sums are complete.
struct BlockFinish {
  const ConvVariant* v;
  const float* bias;  // the group's first channel's, or null
  bool relu;
};

void finish_block(const void* context, float* c, uint64_t ldc, uint64_t r0, uint64_t r1,
                  uint64_t c0, uint64_t c1) {
  const BlockFinish& f = *static_cast<const BlockFinish*>(context);
  for (uint64_t r = r0; r < r1; ++r)
    f.v->bias_relu(c + r * ldc + c0, c1 - c0, f.bias != nullptr ? f.bias[r] : kNoBias, f.relu);
}

// One output plane of a convolution whose output channel reads one input
// plane: each output row from the kernel rows that fall inside the plane,
// then bias and Relu.
void depthwise_plane(const ConvVariant& v, const Conv2dShape& s, const float* plane,
                     const float* x_end, const float* w, float bias, bool relu, float* y,
                     std::vector<const float*>& rows) {
  rows.resize(2 * s.kernel_h);
  DepthwiseRow r{rows.data(), rows.data() + s.kernel_h};
  r.kw = s.kernel_w;
  r.out_w = s.out_w;
  r.stride = s.stride_w;
  r.dilation = s.dilation_w;
  r.pad = static_cast<int64_t>(s.pad_left);
  r.width = static_cast<int64_t>(s.width);
  r.x_end = x_end;
  const float** in = rows.data();
  const float** taps = rows.data() + s.kernel_h;
  for (uint64_t oh = 0; oh < s.out_h; ++oh) {
    r.rows = 0;
    for (uint64_t i = 0; i < s.kernel_h; ++i) {
      const int64_t ih = static_cast<int64_t>(oh * s.stride_h + i * s.dilation_h) -
                         static_cast<int64_t>(s.pad_top);
      if (ih < 0 || ih >= static_cast<int64_t>(s.height)) continue;
      in[r.rows] = plane + static_cast<uint64_t>(ih) * s.width;
      taps[r.rows++] = w + i * s.kernel_w;
    }
    float* out = y + oh * s.out_w;
    v.depthwise_row(r, out);
    v.bias_relu(out, s.out_w, bias, relu);
  }
}

void depthwise(const ConvVariant& v, const Conv2dShape& s, const float* x, uint64_t x_len,
               const float* w, const float* bias, bool relu, float* y) {
  const uint64_t planes = s.batch * s.out_channels, plane_out = s.out_h * s.out_w;
  const uint64_t per_group = s.out_channels / s.group;
  const uint64_t work = std::max<uint64_t>(1, plane_out * s.kernel_h * s.kernel_w);
  const uint64_t per = std::max<uint64_t>(1, 4 * kMinTaskOutputs / work);
  // The task pool: its caller works too, so no thread only waits.
  task_runtime::parallel_for_chunks(planes, per, 1, [&](uint64_t first, uint64_t end) {
    std::vector<const float*> rows;
    for (uint64_t pl = first * per; pl < std::min(planes, end * per); ++pl) {
      uint64_t b = pl / s.out_channels, m = pl % s.out_channels;
      const float* plane = x + (b * s.channels + m / per_group) * s.height * s.width;
      depthwise_plane(v, s, plane, x + x_len, w + m * s.kernel_h * s.kernel_w,
                      bias != nullptr ? bias[m] : kNoBias, relu, y + pl * plane_out, rows);
    }
  });
}

}  // namespace

bool conv_uses_packed_weight(const Conv2dShape& s) {
  const uint64_t cg = s.channels / std::max<uint64_t>(s.group, 1);
  const uint64_t mg = s.out_channels / std::max<uint64_t>(s.group, 1);
  // One output channel per group takes the row-vector path when pointwise.
  return cg > 1 && mg > 0 && !(mg == 1 && s.pointwise);
}

ep::EpResult<void> conv2d_f32(const Conv2dShape& s, const float* x, uint64_t x_len,
                              const float* w, uint64_t w_len, const float* bias, bool relu,
                              bool generic, float* y, uint64_t y_len, const float* packed_w,
                              uint64_t packed_w_len) {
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
  const uint64_t packed_block = gemm::sgemm_packed_a_len(mg, depth);
  if (generic || packed_w_len < packed_block * s.group) packed_w = nullptr;
  for (uint64_t b = 0; b < s.batch; ++b) {
    for (uint64_t g = 0; g < s.group; ++g) {
      const float* xb = x + (b * s.channels + g * cg) * plane;
      const float* wg = w + g * mg * depth;
      const float* pg = packed_w != nullptr ? packed_w + g * packed_block : nullptr;
      const uint64_t pg_len = packed_w != nullptr ? packed_block : 0;
      float* yb = y + (b * s.out_channels + g * mg) * cols;
      const uint64_t y_block = mg * cols;
      if (s.pointwise) {
        DOVRA_TRY(gemm::matmul_parallel_rows(generic, wg, mg * depth, xb, cg * plane, yb, y_block,
                                             mg, depth, cols, nullptr, 0, pg, pg_len));
      } else if (!generic && plane < (uint64_t{1} << 31)) {
        const Im2colSource source{&s, xb, &v};
        const BlockFinish finish{&v, bias != nullptr ? bias + g * mg : nullptr, relu};
        const bool finishes = bias != nullptr || relu;
        gemm::sgemm_f32_packed_by(gemm::best_sgemm_variant(), wg, mg * depth, &im2col_pack,
                                  &source, yb, y_block, mg, depth, cols, pg, pg_len,
                                  finishes ? &finish_block : nullptr, &finish);
        continue;  // its units finished their own blocks
      } else {
        im2col_rows(s, xb, cg, col.data());
        DOVRA_TRY(gemm::matmul_parallel_rows(generic, wg, mg * depth, col.data(), col.size(), yb,
                                             y_block, mg, depth, cols, nullptr, 0, pg, pg_len));
      }
      finish_rows(v, yb, mg, cols, bias != nullptr ? bias + g * mg : nullptr, relu);
    }
  }
  return support::ok;
}

}  // namespace dovra::ep_cpu::conv
