// The windowed pools: the output-by-output walker every case can take, the
// row walker of two-dimensional Average and Max, and the plane driver.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "dovra-ep-cpu/kernels/pool/pool.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"

namespace dovra::ep_cpu::pool {
namespace {

constexpr float kPoolWindowsNegInf = -std::numeric_limits<float>::infinity();
// Taps a task should reduce at least.
constexpr uint64_t kMinTaskTaps = 32768;

uint64_t product(const std::vector<uint64_t>& v) {
  uint64_t n = 1;
  for (uint64_t d : v) n *= d;
  return n;
}

bool next_index(const std::vector<uint64_t>& dims, std::vector<uint64_t>& idx) {
  return strided_index_increment(dims, idx);
}

// Lanes [lo, hi) of `count` outputs whose tap start + o*stride lies in [0, len).
std::pair<int64_t, int64_t> inside_lanes(int64_t start, int64_t stride, int64_t len,
                                         uint64_t count) {
  int64_t lo = start >= 0 ? 0 : (-start + stride - 1) / stride;
  int64_t hi = start > len - 1 ? 0 : (len - 1 - start) / stride + 1;
  lo = std::min<int64_t>(lo, static_cast<int64_t>(count));
  hi = std::clamp<int64_t>(hi, lo, static_cast<int64_t>(count));
  return {lo, hi};
}

}  // namespace

float lp_power(float v, int32_t p) {
  float r = 1.0f, base = std::fabs(v);
  for (uint32_t bits = static_cast<uint32_t>(p); bits != 0;) {
    if (bits & 1u) r = r * base;
    bits >>= 1;
    if (bits != 0) base = base * base;
  }
  return r;
}

void pool_plane_generic(const PoolGeometry& g, const PoolOptions& o, uint64_t plane,
                        const float* x, float* y, int64_t* indices) {
  const size_t n = g.in.size();
  const uint64_t size = product(g.in), taps = product(g.kernel);
  std::vector<uint64_t> row_stride(n, 1), col_stride(n, 1), oi(n, 0), ki(n, 0);
  for (size_t a = n - 1; a-- > 0;) row_stride[a] = row_stride[a + 1] * g.in[a + 1];
  for (size_t a = 1; a < n; ++a) col_stride[a] = col_stride[a - 1] * g.in[a - 1];
  const uint64_t outputs = product(g.out);
  for (uint64_t out = 0; out < outputs; ++out, next_index(g.out, oi)) {
    float best = kPoolWindowsNegInf, sum = 0.0f;
    uint64_t count = 0, best_index = 0;
    std::fill(ki.begin(), ki.end(), 0);
    for (uint64_t k = 0; k < taps; ++k, next_index(g.kernel, ki)) {
      uint64_t flat = 0, column = 0;
      bool inside = true;
      for (size_t a = 0; a < n && inside; ++a) {
        int64_t t = static_cast<int64_t>(oi[a] * g.strides[a] + ki[a] * g.dilations[a]) - g.pad_begin[a];
        inside = t >= 0 && t < static_cast<int64_t>(g.in[a]);
        flat += static_cast<uint64_t>(t) * row_stride[a];
        column += static_cast<uint64_t>(t) * col_stride[a];
      }
      if (!inside) continue;
      const float v = x[flat];
      switch (o.kind) {
        case PoolKind::Max:
          if (v > best) {
            best = v;
            best_index = plane * size + (o.column_major_indices ? column : flat);
          }
          break;
        case PoolKind::Average: sum += v; ++count; break;
        case PoolKind::Lp: sum += lp_power(v, o.p); ++count; break;
      }
    }
    switch (o.kind) {
      case PoolKind::Max:
        y[out] = best;
        if (indices != nullptr) indices[out] = static_cast<int64_t>(best_index);
        break;
      case PoolKind::Average: {
        uint64_t divisor = o.count_include_pad ? taps : count;
        y[out] = divisor == 0 ? 0.0f : sum / static_cast<float>(divisor);
        break;
      }
      case PoolKind::Lp:
        y[out] = count == 0 ? 0.0f : std::pow(sum, 1.0f / static_cast<float>(o.p));
        break;
    }
  }
}

void pool_plane_rows(const PoolVariant& v, const PoolGeometry& g, const PoolOptions& o,
                     const float* x, const float* x_end, float* y) {
  const int64_t height = static_cast<int64_t>(g.in[0]), width = static_cast<int64_t>(g.in[1]);
  const uint64_t out_w = g.out[1], kh = g.kernel[0], kw = g.kernel[1];
  const int64_t sw = static_cast<int64_t>(g.strides[1]);
  const bool max = o.kind == PoolKind::Max;
  // Window columns inside the input, per output column (Average's count).
  std::vector<uint64_t> cols_inside(max ? 0 : out_w, 0);
  for (uint64_t j = 0; j < kw && !max; ++j) {
    auto [lo, hi] = inside_lanes(static_cast<int64_t>(j * g.dilations[1]) - g.pad_begin[1], sw, width, out_w);
    for (int64_t ow = lo; ow < hi; ++ow) ++cols_inside[ow];
  }
  std::vector<const float*> rows(kh);
  PoolRow r{rows.data()};
  r.kw = kw;
  r.out_w = out_w;
  r.stride = g.strides[1];
  r.dilation = g.dilations[1];
  r.pad = g.pad_begin[1];
  r.width = width;
  r.x_end = x_end;
  for (uint64_t oh = 0; oh < g.out[0]; ++oh) {
    float* acc = y + oh * out_w;
    r.rows = 0;
    for (uint64_t i = 0; i < kh; ++i) {
      const int64_t ih = static_cast<int64_t>(oh * g.strides[0] + i * g.dilations[0]) - g.pad_begin[0];
      if (ih >= 0 && ih < height) rows[r.rows++] = x + ih * width;
    }
    (max ? v.max_row : v.sum_row)(r, acc);
    if (max) continue;
    for (uint64_t ow = 0; ow < out_w; ++ow) {
      uint64_t divisor = o.count_include_pad ? kh * kw : r.rows * cols_inside[ow];
      acc[ow] = divisor == 0 ? 0.0f : acc[ow] / static_cast<float>(divisor);
    }
  }
}

void pool_planes(const PoolGeometry& g, const PoolOptions& o, const float* x, float* y,
                 int64_t* indices) {
  const uint64_t size = product(g.in), outputs = product(g.out);
  if (g.planes == 0 || outputs == 0) return;
  const bool rows = g.in.size() == 2 && indices == nullptr && o.kind != PoolKind::Lp;
  const PoolVariant& v = best_pool_variant();
  const float* x_end = x + g.planes * size;
  const uint64_t work = std::max<uint64_t>(1, outputs * product(g.kernel));
  const uint64_t per = std::max<uint64_t>(1, kMinTaskTaps / work);
  task_runtime::parallel_for_chunks(g.planes, per, 1, [&](uint64_t first, uint64_t end) {
    for (uint64_t pl = first * per; pl < std::min(g.planes, end * per); ++pl) {
      if (rows)
        pool_plane_rows(v, g, o, x + pl * size, x_end, y + pl * outputs);
      else
        pool_plane_generic(g, o, pl, x + pl * size, y + pl * outputs,
                           indices != nullptr ? indices + pl * outputs : nullptr);
    }
  });
}

}  // namespace dovra::ep_cpu::pool
