#include "dovra-ep-cpu/kernels/matmul_nbits/int4_panels.hpp"

#include <algorithm>
#include <cmath>

namespace dovra::ep_cpu::nbits {
namespace {

using MicroKernel = void (*)(const Int4PanelShape&, const Int4PanelOutput*, int, float*);

// The output of column n against one activation row, its slices checked.
Int4PanelOutput column_output(const Int4F32Env& env, uint64_t n, const float* x,
                              const float* xsum) {
  check_span(n * env.row_bytes, env.row_bytes, env.weights.size(),
             "int4 panel: weight row out of range");
  DOVRA_ASSERT(env.k_blocks * env.bs / 2 <= env.row_bytes, "int4 panel: short weight row");
  Int4PanelOutput o{env.weights.data() + n * env.row_bytes, nullptr, n * env.k_blocks, 0.0f, x,
                    xsum};
  if (!env.zero_points.empty()) {
    check_span(n * env.zp_row_bytes, env.zp_row_bytes, env.zero_points.size(),
               "int4 panel: zero-point row out of range");
    DOVRA_ASSERT(env.zp_row_bytes * 2 >= env.k_blocks, "int4 panel: short zero-point row");
    o.zp_row = env.zero_points.data() + n * env.zp_row_bytes;
  }
  if (!env.bias.empty()) {
    check_span(n, 1, env.bias.size(), "int4 panel: bias out of range");
    o.bias = env.bias[n];
  }
  return o;
}

MicroKernel pick(MicroKernel vector) { return body_has_avx2() ? vector : int4_f32_panel_twin; }

}  // namespace

void int4_f32_panel_twin(const Int4PanelShape& shape, const Int4PanelOutput* outs, int count,
                         float* result) {
  float lanes[4][8] = {};
  float sdot[4] = {};
  float zacc[4] = {};
  for (uint64_t i = 0; i < shape.k_blocks; ++i) {
    const uint64_t start = i * shape.bs;
    const uint64_t valid = block_valid(i, shape.bs, shape.k);
    const bool vector = shape.bs % 32 == 0 && valid == shape.bs;
    for (int o = 0; o < count; ++o) {
      const Int4PanelOutput& out = outs[o];
      const float s = shape.scales.get(out.first_scale + i);
      const float z = static_cast<float>(int4_zero_point(out.zp_row, i));
      const uint8_t* bytes = out.weights + i * shape.bs / 2;
      if (vector) {
        float blk[8] = {};
        int4_f32_group_fmas<8>(bytes, out.x + start, shape.bs, blk);
        for (int l = 0; l < 8; ++l) lanes[o][l] = std::fma(blk[l], s, lanes[o][l]);
      } else {
        const float d = int4_f32_block_dot_scalar(bytes, out.x + start, valid);
        sdot[o] = d * s + sdot[o];
      }
      zacc[o] = (z * s) * out.xsum[i] + zacc[o];
    }
  }
  for (int o = 0; o < count; ++o)
    result[o] = ((fold_lanes8(lanes[o]) + outs[o].bias) + sdot[o]) - zacc[o];
}

void gemv_int4_f32_panel4(const Int4F32Env& env, uint64_t first_column, float* out,
                          uint64_t count) {
  if (count == 0) return;
  check_span(0, env.k, env.x.size(), "gemv_int4_f32_panel4: activation shorter than K");
  check_span(0, env.k_blocks, env.xsum.size(), "gemv_int4_f32_panel4: one xsum per block");
  check_span(0, (first_column + count) * env.k_blocks, env.scales.view.len,
             "gemv_int4_f32_panel4: scales");
  const MicroKernel kernel = pick(int4_f32_panel4_avx2);
  const Int4PanelShape shape{env.scales, env.k, env.bs, env.k_blocks};
  for (uint64_t p = 0; p < count; p += 4) {
    const int width = static_cast<int>(std::min<uint64_t>(4, count - p));
    Int4PanelOutput outs[4];
    for (int o = 0; o < width; ++o)
      outs[o] = column_output(env, first_column + p + o, env.x.data(), env.xsum.data());
    float panel[4] = {};
    kernel(shape, outs, width, panel);
    std::copy(panel, panel + width, out + p);
  }
}

void gebp_int4_f32_columns(const Int4GebpEnv& env, uint64_t start, uint64_t end) {
  const Int4F32Env& w = env.weights;
  if (start >= end || env.m == 0) return;
  check_span(0, env.m * w.k, w.x.size(), "gebp_int4_f32_columns: activation rows");
  check_span(0, env.m * w.k_blocks, w.xsum.size(), "gebp_int4_f32_columns: block sums");
  check_span(0, end * w.k_blocks, w.scales.view.len, "gebp_int4_f32_columns: scales");
  const MicroKernel kernel = pick(int4_f32_rows4_avx2);
  const Int4PanelShape shape{w.scales, w.k, w.bs, w.k_blocks};
  for (uint64_t a = start; a < end; ++a) {
    for (uint64_t h = 0; h < env.m; h += 4) {
      const int rows = static_cast<int>(std::min<uint64_t>(4, env.m - h));
      Int4PanelOutput outs[4];
      for (int r = 0; r < rows; ++r)
        outs[r] = column_output(w, a, w.x.data() + (h + r) * w.k, w.xsum.data() + (h + r) * w.k_blocks);
      float result[4];
      kernel(shape, outs, rows, result);
      for (int r = 0; r < rows; ++r) {
        const uint64_t at = (h + r) * env.n + a;
        check_span(at, 1, env.y.size(), "gebp_int4_f32_columns: output out of range");
        env.y[at] = result[r];
      }
    }
  }
}

}  // namespace dovra::ep_cpu::nbits
