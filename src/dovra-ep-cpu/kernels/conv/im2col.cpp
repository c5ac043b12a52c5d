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

// Each half of 8 lanes reads a run (every lane inside, consecutive), every
// other element (the 16 floats from its first stay inside the plane), a run
// with padding lanes, only padding, or element by element.
void classify_halves(PanelLanes& p, int64_t plane_len) {
  using H = PanelLanes::Half;
  for (int h = 0; h < 2; ++h) {
    const int32_t* at = p.at + 8 * h;
    int32_t off_run = 0, off_every2nd = 0;  // branch-free: any lane off the pattern
    for (int l = 1; l < 8; ++l) {
      off_run |= at[l] ^ (at[0] + l);
      off_every2nd |= at[l] ^ (at[0] + 2 * l);
    }
    const bool inside = at[0] >= 0;
    p.half[h] = inside && off_run == 0                                        ? H::Run
                : inside && off_every2nd == 0 && at[0] + 16 <= plane_len ? H::Every2nd
                                                                           : H::Elements;
    if (p.half[h] != H::Elements) continue;
    // The lanes that read: all on one run from a common origin?
    int l0 = 0;
    while (l0 < 8 && at[l0] < 0) ++l0;
    if (l0 == 8) {
      p.half[h] = H::Padding;
      continue;
    }
    const int32_t origin = at[l0] - l0;
    bool run = true;
    for (int l = l0; l < 8; ++l) run = run && (at[l] < 0 || at[l] == origin + l);
    if (run) {
      p.half[h] = H::PaddedRun;
      p.run_origin[h] = origin;
    }
  }
}

// A panel of 16 lanes in one output row whose every tap lies inside the
// plane: each depth step copies 16 elements from the lane-0 window origin
// plus the tap's offset, consecutive (stride 1) or every other one (stride
// 2). False, and nothing written, for any other panel.
bool pack_interior_panel(const Conv2dShape& s, const ConvVariant& v, const float* x, const Segment& seg,
                         const std::vector<int64_t>& tap_offset, uint64_t kb, uint64_t kc, float* panel) {
  const int64_t sw = static_cast<int64_t>(s.stride_w), width = static_cast<int64_t>(s.width);
  const int64_t last_row = seg.ih0 + static_cast<int64_t>((s.kernel_h - 1) * s.dilation_h);
  const int64_t last_col = seg.iw0 + 15 * sw + static_cast<int64_t>((s.kernel_w - 1) * s.dilation_w);
  if (sw > 2 || seg.ih0 < 0 || seg.iw0 < 0 || last_row >= static_cast<int64_t>(s.height) ||
      last_col >= width)
    return false;
  const int64_t origin = seg.ih0 * width + seg.iw0;
  const uint64_t plane_len = s.height * s.width, taps = tap_offset.size();
  // Every other element reads 32 floats from the origin: they must stay in the plane.
  if (sw == 2 && last_row * width + last_col + 2 > static_cast<int64_t>(plane_len)) return false;
  uint64_t c = kb / taps, tap = kb % taps;
  for (uint64_t d = 0; d < kc; ++d) {
    const float* from = x + c * plane_len + origin + tap_offset[tap];
    if (sw == 1)
      std::memcpy(panel + d * kSgemmNr, from, kSgemmNr * sizeof(float));
    else
      v.every2nd16(panel + d * kSgemmNr, from);
    if (++tap == taps) {
      tap = 0;
      ++c;
    }
  }
  return true;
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
    int64_t first;  // a run of 16 consecutive elements from here, or -1
    PanelLanes lanes;
  };
  const ConvVariant& v = src.variant != nullptr ? *src.variant : best_conv_variant();
  std::vector<TapLanes> lanes(taps);
  // Each tap's offset from a lane's window origin, for panels whose every
  // lane and tap lies inside the plane.
  std::vector<int64_t> tap_offset(taps);
  for (uint64_t tap = 0; tap < taps; ++tap)
    tap_offset[tap] = static_cast<int64_t>(tap / s.kernel_w * s.dilation_h * s.width +
                                           tap % s.kernel_w * s.dilation_w);
  Segment seg[kSgemmNr];
  for (uint64_t q = 0; q * kSgemmNr < w; ++q) {
    const uint64_t pw = std::min(kSgemmNr, w - q * kSgemmNr);
    const uint64_t n = segments_of(s, c0 + q * kSgemmNr, pw, seg);
    float* panel = panels + q * gemm::kSgemmPanelFloats;
    if (pw == kSgemmNr && n == 1 && pack_interior_panel(s, v, src.x, seg[0], tap_offset, kb, kc, panel))
      continue;
    for (uint64_t tap = 0; tap < taps; ++tap) {
      const int64_t di = static_cast<int64_t>(tap / s.kernel_w * s.dilation_h);
      const int64_t dj = static_cast<int64_t>(tap % s.kernel_w * s.dilation_w);
      TapLanes& t = lanes[tap];
      int32_t* const at_all = t.lanes.at;
      std::fill(at_all, at_all + kSgemmNr, -1);
      for (uint64_t k = 0; k < n; ++k) {
        const int64_t ih = seg[k].ih0 + di;
        if (ih < 0 || ih >= static_cast<int64_t>(s.height)) continue;
        const int64_t iw0 = seg[k].iw0 + dj, sw = static_cast<int64_t>(s.stride_w);
        const auto [lo, hi] = inside_lanes(iw0, sw, static_cast<int64_t>(s.width), seg[k].len);
        const int32_t first = static_cast<int32_t>(ih * static_cast<int64_t>(s.width) + iw0);
        int32_t* at = at_all + seg[k].lane;
        for (int64_t l = lo; l < hi; ++l) at[l] = first + static_cast<int32_t>(l * sw);
      }
      classify_halves(t.lanes, static_cast<int64_t>(plane_len));
      using H = PanelLanes::Half;
      const bool run = t.lanes.half[0] == H::Run && t.lanes.half[1] == H::Run &&
                       at_all[8] == at_all[0] + 8;
      t.first = run ? at_all[0] : -1;
    }
    uint64_t c = kb / taps, tap = kb % taps;
    for (uint64_t d = 0; d < kc; ++d) {
      const float* plane = src.x + c * plane_len;
      const TapLanes& t = lanes[tap];
      float* dst = panel + d * kSgemmNr;
      if (t.first >= 0) {
        std::memcpy(dst, plane + t.first, kSgemmNr * sizeof(float));
      } else {
        v.lanes16(dst, plane, t.lanes);
      }
      if (++tap == taps) {
        tap = 0;
        ++c;
      }
    }
  }
}

}  // namespace dovra::ep_cpu::conv
