// Image-to-column expansion, row-major and as the packed SGEMM's B panels.
// Both are filled segment by segment: a run of columns that lie in one
// output row reads one input row.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dovra-ep-cpu/kernels/conv/conv2d.hpp"
#include "dovra-ep-cpu/kernels/conv/conv_bodies.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"

namespace dovra::ep_cpu::conv {
namespace {

using gemm::kSgemmNr;

// A run of `len` columns of one output row: input row ih0 + i*dh, input
// column iw0 + j*dw + l*sw for lane l, lanes from `lane`.
struct Segment {
  int64_t ih0, iw0;
  uint64_t lane, len;
};

uint64_t segments_of(const Conv2dShape& s, uint64_t p0, uint64_t count, Segment* out) {
  uint64_t n = 0;
  for (uint64_t lane = 0; lane < count;) {
    uint64_t p = p0 + lane;
    uint64_t oh = p / s.out_w, ow = p % s.out_w;
    uint64_t len = std::min(count - lane, s.out_w - ow);
    out[n++] = Segment{static_cast<int64_t>(oh * s.stride_h) - static_cast<int64_t>(s.pad_top),
                       static_cast<int64_t>(ow * s.stride_w) - static_cast<int64_t>(s.pad_left),
                       lane, len};
    lane += len;
  }
  return n;
}

// Lanes [lo, hi) of `count` whose position first + l*stride lies in [0, len).
inline std::pair<int64_t, int64_t> inside_lanes(int64_t first, int64_t stride, int64_t len,
                                                uint64_t count) {
  const int64_t n = static_cast<int64_t>(count);
  int64_t lo = first >= 0 ? 0 : (-first + stride - 1) / stride;
  int64_t hi = first > len - 1 ? 0 : (len - 1 - first) / stride + 1;
  lo = std::min(lo, n);
  return {lo, std::clamp(hi, lo, n)};
}

// dst[l] for l < len: tap (i, j) of `plane` along a segment.
inline void fill_segment(const Conv2dShape& s, const float* plane, int64_t ih, int64_t iw0,
                         uint64_t len, float* dst) {
  const int64_t width = static_cast<int64_t>(s.width), sw = static_cast<int64_t>(s.stride_w);
  const int64_t n = static_cast<int64_t>(len);
  if (ih < 0 || ih >= static_cast<int64_t>(s.height)) {
    std::memset(dst, 0, len * sizeof(float));
    return;
  }
  const float* row = plane + ih * width;
  if (iw0 >= 0 && iw0 + (n - 1) * sw < width) {  // wholly inside the row
    if (sw == 1 && len == kSgemmNr) {
      std::memcpy(dst, row + iw0, kSgemmNr * sizeof(float));  // a whole panel step, inlined
    } else if (sw == 1) {
      std::memcpy(dst, row + iw0, len * sizeof(float));
    } else {
      for (int64_t l = 0; l < n; ++l) dst[l] = row[iw0 + l * sw];
    }
    return;
  }
  // Lanes [lo, hi) read inside the row, the others are padding.
  const auto [lo, hi] = inside_lanes(iw0, sw, width, len);
  for (int64_t l = 0; l < lo; ++l) dst[l] = 0.0f;
  if (sw == 1) {
    std::memcpy(dst + lo, row + iw0 + lo, static_cast<size_t>(hi - lo) * sizeof(float));
  } else {
    for (int64_t l = lo; l < hi; ++l) dst[l] = row[iw0 + l * sw];
  }
  for (int64_t l = hi; l < n; ++l) dst[l] = 0.0f;
}

}  // namespace

void im2col_rows(const Conv2dShape& s, const float* x, uint64_t channels, float* col) {
  const uint64_t taps = s.kernel_h * s.kernel_w, cols = s.out_h * s.out_w;
  const uint64_t rows = channels * taps;
  if (rows == 0 || cols == 0) return;
  const uint64_t per = std::max<uint64_t>(1, gemm::div_ceil(rows, 4 * gemm::pool_threads()));
  gemm::pool_for(gemm::div_ceil(rows, per), [&](uint64_t task) {
    std::vector<Segment> seg(s.out_h);
    for (uint64_t oh = 0; oh < s.out_h; ++oh) segments_of(s, oh * s.out_w, s.out_w, &seg[oh]);
    for (uint64_t t = task * per; t < std::min(rows, (task + 1) * per); ++t) {
      const uint64_t c = t / taps, i = t % taps / s.kernel_w, j = t % s.kernel_w;
      const float* plane = x + c * s.height * s.width;
      const int64_t di = static_cast<int64_t>(i * s.dilation_h);
      const int64_t dj = static_cast<int64_t>(j * s.dilation_w);
      for (uint64_t oh = 0; oh < s.out_h; ++oh)
        fill_segment(s, plane, seg[oh].ih0 + di, seg[oh].iw0 + dj, s.out_w,
                     col + t * cols + oh * s.out_w);
    }
  });
}

void im2col_pack(const void* context, float* panels, uint64_t kb, uint64_t kc, uint64_t c0,
                 uint64_t w) {
  const Im2colSource& src = *static_cast<const Im2colSource*>(context);
  const Conv2dShape& s = *src.shape;
  const uint64_t plane_len = s.height * s.width, taps = s.kernel_h * s.kernel_w;
  // Where each lane of a panel reads, per kernel tap: the same for every
  // channel, so it is worked out once per panel and tap.
  struct TapLanes {
    int64_t first;         // a run of 16 consecutive elements from here, or -1
    int32_t at[kSgemmNr];  // else each lane's element, -1 for padding
  };
  const ConvVariant& v = src.variant != nullptr ? *src.variant : best_conv_variant();
  std::vector<TapLanes> lanes(taps);
  Segment seg[kSgemmNr];
  for (uint64_t q = 0; q * kSgemmNr < w; ++q) {
    const uint64_t pw = std::min(kSgemmNr, w - q * kSgemmNr);
    const uint64_t n = segments_of(s, c0 + q * kSgemmNr, pw, seg);
    for (uint64_t tap = 0; tap < taps; ++tap) {
      const int64_t di = static_cast<int64_t>(tap / s.kernel_w * s.dilation_h);
      const int64_t dj = static_cast<int64_t>(tap % s.kernel_w * s.dilation_w);
      TapLanes& t = lanes[tap];
      std::fill(t.at, t.at + kSgemmNr, -1);
      for (uint64_t k = 0; k < n; ++k) {
        const int64_t ih = seg[k].ih0 + di;
        if (ih < 0 || ih >= static_cast<int64_t>(s.height)) continue;
        const int64_t iw0 = seg[k].iw0 + dj, sw = static_cast<int64_t>(s.stride_w);
        const auto [lo, hi] = inside_lanes(iw0, sw, static_cast<int64_t>(s.width), seg[k].len);
        const int32_t first = static_cast<int32_t>(ih * static_cast<int64_t>(s.width) + iw0);
        int32_t* at = t.at + seg[k].lane;
        for (int64_t l = lo; l < hi; ++l) at[l] = first + static_cast<int32_t>(l * sw);
      }
      bool run = pw == kSgemmNr && t.at[0] >= 0;
      for (uint64_t l = 1; l < kSgemmNr && run; ++l) run = t.at[l] == t.at[0] + static_cast<int32_t>(l);
      t.first = run ? t.at[0] : -1;
    }
    float* panel = panels + q * gemm::kSgemmPanelFloats;
    uint64_t c = kb / taps, tap = kb % taps;
    for (uint64_t d = 0; d < kc; ++d) {
      const float* plane = src.x + c * plane_len;
      const TapLanes& t = lanes[tap];
      float* dst = panel + d * kSgemmNr;
      if (t.first >= 0) {
        std::memcpy(dst, plane + t.first, kSgemmNr * sizeof(float));
      } else {
        v.gather16(dst, plane, t.at);
      }
      if (++tap == taps) {
        tap = 0;
        ++c;
      }
    }
  }
}

}  // namespace dovra::ep_cpu::conv
