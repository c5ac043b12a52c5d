// Image-to-column expansion, in the row-major layout and straight into the
// packed SGEMM's B panels. Both are filled segment by segment: a run of
// columns that lie in one output row reads one input row.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dovra-ep-cpu/kernels/conv/conv2d.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"

namespace dovra::ep_cpu::conv {
namespace {

using gemm::kSgemmNr;

// dst[l] for l < len: tap (i, j) of plane `plane` at outputs (oh, ow + l).
void fill_segment(const Conv2dShape& s, const float* plane, uint64_t i, uint64_t j, uint64_t oh,
                  uint64_t ow, uint64_t len, float* dst) {
  const int64_t ih = static_cast<int64_t>(oh * s.stride_h + i * s.dilation_h) -
                     static_cast<int64_t>(s.pad_top);
  if (ih < 0 || ih >= static_cast<int64_t>(s.height)) {
    std::fill(dst, dst + len, 0.0f);
    return;
  }
  const float* row = plane + static_cast<uint64_t>(ih) * s.width;
  const int64_t sw = static_cast<int64_t>(s.stride_w);
  const int64_t iw0 = static_cast<int64_t>(ow * s.stride_w + j * s.dilation_w) -
                      static_cast<int64_t>(s.pad_left);
  const int64_t w = static_cast<int64_t>(s.width);
  // Lanes [lo, hi) read inside the row.
  int64_t lo = iw0 >= 0 ? 0 : (-iw0 + sw - 1) / sw;
  int64_t hi = iw0 > w - 1 ? 0 : (w - 1 - iw0) / sw + 1;
  lo = std::min<int64_t>(lo, static_cast<int64_t>(len));
  hi = std::clamp<int64_t>(hi, lo, static_cast<int64_t>(len));
  std::fill(dst, dst + lo, 0.0f);
  if (sw == 1) {
    std::memcpy(dst + lo, row + iw0 + lo, static_cast<size_t>(hi - lo) * sizeof(float));
  } else {
    for (int64_t l = lo; l < hi; ++l) dst[l] = row[iw0 + l * sw];
  }
  std::fill(dst + hi, dst + len, 0.0f);
}

struct Segment {
  uint64_t oh, ow, lane, len;
};

// Columns [p0, p0 + count) cut at output-row ends.
uint64_t segments_of(const Conv2dShape& s, uint64_t p0, uint64_t count, Segment* out) {
  uint64_t n = 0;
  for (uint64_t lane = 0; lane < count;) {
    uint64_t p = p0 + lane;
    uint64_t oh = p / s.out_w, ow = p % s.out_w;
    uint64_t len = std::min(count - lane, s.out_w - ow);
    out[n++] = Segment{oh, ow, lane, len};
    lane += len;
  }
  return n;
}

}  // namespace

void im2col_rows(const Conv2dShape& s, const float* x, uint64_t channels, float* col) {
  const uint64_t taps = s.kernel_h * s.kernel_w, cols = s.out_h * s.out_w;
  const uint64_t rows = channels * taps;
  if (rows == 0 || cols == 0) return;
  // One task per block of rows, a few rows at least each.
  const uint64_t per = std::max<uint64_t>(1, gemm::div_ceil(rows, 4 * gemm::pool_threads()));
  gemm::pool_for(gemm::div_ceil(rows, per), [&](uint64_t task) {
    for (uint64_t t = task * per; t < std::min(rows, (task + 1) * per); ++t) {
      uint64_t c = t / taps, i = t % taps / s.kernel_w, j = t % s.kernel_w;
      const float* plane = x + c * s.height * s.width;
      for (uint64_t oh = 0; oh < s.out_h; ++oh)
        fill_segment(s, plane, i, j, oh, 0, s.out_w, col + t * cols + oh * s.out_w);
    }
  });
}

void im2col_panels(const Conv2dShape& s, const float* x, uint64_t channels, float* panels) {
  const uint64_t taps = s.kernel_h * s.kernel_w, cols = s.out_h * s.out_w;
  const uint64_t depth = channels * taps;
  if (depth == 0 || cols == 0) return;
  const uint64_t count = gemm::div_ceil(cols, kSgemmNr);
  const uint64_t per = std::max<uint64_t>(1, gemm::div_ceil(count, 4 * gemm::pool_threads()));
  gemm::pool_for(gemm::div_ceil(count, per), [&](uint64_t task) {
    Segment seg[kSgemmNr];
    for (uint64_t q = task * per; q < std::min(count, (task + 1) * per); ++q) {
      const uint64_t p0 = q * kSgemmNr;
      const uint64_t n = segments_of(s, p0, std::min(kSgemmNr, cols - p0), seg);
      float* panel = panels + q * kSgemmNr * depth;
      for (uint64_t t = 0; t < depth; ++t) {
        uint64_t c = t / taps, i = t % taps / s.kernel_w, j = t % s.kernel_w;
        const float* plane = x + c * s.height * s.width;
        for (uint64_t k = 0; k < n; ++k)
          fill_segment(s, plane, i, j, seg[k].oh, seg[k].ow, seg[k].len,
                       panel + t * kSgemmNr + seg[k].lane);
      }
    }
  });
}

}  // namespace dovra::ep_cpu::conv
