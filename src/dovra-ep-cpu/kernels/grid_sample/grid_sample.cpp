// GridSample. Every output element re-reads its grid entry and maps it to
// taps on the input; all arithmetic is single precision, with the one fused
// multiply-add of the un-normalisation and no other contraction.
#include "dovra-ep-cpu/kernels/grid_sample/grid_sample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;

// f32 to i64 as a saturating conversion; NaN gives 0.
int64_t saturate_i64(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0f) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t plus(int64_t i, int64_t d) {
  int64_t r = 0;
  if (__builtin_add_overflow(i, d, &r)) return d > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// Reflects x into the axis's range and clamps it to [0, L - 1]; L >= 2.
float reflect(float x, uint64_t extent, bool align_corners) {
  const float lo = align_corners ? 0.0f : -0.5f;
  const float hi = align_corners ? static_cast<float>(extent - 1) : static_cast<float>(extent) - 0.5f;
  const float span = hi - lo;
  float r = std::fmod(x - lo, 2.0f * span);
  if (r < 0.0f) r = r + 2.0f * span;
  x = r <= span ? lo + r : (span - r) + hi;
  const float top = static_cast<float>(extent - 1);
  return x < 0.0f ? 0.0f : (x > top ? top : x);
}

inline float grid_source_coordinate(GridSamplePadding padding, bool align_corners, uint64_t extent, float g) {
  const float top = static_cast<float>(extent == 0 ? 0 : extent - 1);
  const float s = align_corners ? top * 0.5f : static_cast<float>(extent) * 0.5f;
  const float o = align_corners ? top * 0.5f : (static_cast<float>(extent) - 1.0f) * 0.5f;
  const float x = std::fma(g, s, o);
  switch (padding) {
    case GridSamplePadding::Zeros: return x;
    case GridSamplePadding::Border: return std::fmin(top, std::fmax(0.0f, x));
    case GridSamplePadding::Reflection: return extent < 2 ? 0.0f : reflect(x, extent, align_corners);
  }
  return x;
}

inline std::optional<uint64_t> tap_index(GridSamplePadding padding, bool align_corners, int64_t tap, uint64_t extent) {
  if (extent == 0) return std::nullopt;
  switch (padding) {
    case GridSamplePadding::Zeros:
      if (tap < 0 || static_cast<uint64_t>(tap) >= extent) return std::nullopt;
      return static_cast<uint64_t>(tap);
    case GridSamplePadding::Border:
      return tap < 0 ? 0 : std::min(static_cast<uint64_t>(tap), extent - 1);
    case GridSamplePadding::Reflection:
      if (extent == 1) return 0;
      return static_cast<uint64_t>(std::round(reflect(static_cast<float>(tap), extent, align_corners)));
  }
  return std::nullopt;
}

// One axis's mapping, fixed for a call.
struct Axis {
  uint64_t extent = 0;
  GridSamplePadding padding = GridSamplePadding::Zeros;
  bool align = false;

  float coordinate(float g) const { return grid_source_coordinate(padding, align, extent, g); }
  std::optional<uint64_t> tap(int64_t i) const { return tap_index(padding, align, i, extent); }
};

// The cubic convolution kernel with A = -0.75.
float grid_cubic_weight(float t) {
  const float a = std::fabs(t);
  const float a3 = a * a * a, t2 = t * t;
  if (a <= 1.0f) return (1.25f * a3 + -2.25f * t2) + 1.0f;
  if (a < 2.0f) return ((-0.75f * a3 + 3.75f * t2) + -6.0f * a) + 3.0f;
  return 0.0f;
}

float round_even(float v) { return std::nearbyint(v); }  // the default rounding mode: ties to even

struct Plane2 {
  const float* data;
  Axis h, w;
  float tap(int64_t row, int64_t col) const {
    const std::optional<uint64_t> r = h.tap(row);
    if (!r) return 0.0f;
    const std::optional<uint64_t> c = w.tap(col);
    return c ? data[*r * w.extent + *c] : 0.0f;
  }
};

// The element offset a 2-D tap reads within its plane, -1 when outside.
int64_t tap_offset(const Axis& h, const Axis& w, int64_t row, int64_t col) {
  const std::optional<uint64_t> r = h.tap(row);
  if (!r) return -1;
  const std::optional<uint64_t> c = w.tap(col);
  return c ? static_cast<int64_t>(*r * w.extent + *c) : -1;
}

float read_tap(const float* plane, int64_t at) { return at < 0 ? 0.0f : plane[at]; }

// Where one bilinear sample reads and how it blends, the same for every
// channel of a batch entry.
struct BilinearTaps {
  int64_t at[4];
  float dx, dy;
};

BilinearTaps bilinear_taps(const Axis& h, const Axis& w, float x, float y) {
  const int64_t x0 = saturate_i64(std::floor(x)), y0 = saturate_i64(std::floor(y));
  const int64_t x1 = plus(x0, 1), y1 = plus(y0, 1);
  return BilinearTaps{{tap_offset(h, w, y0, x0), tap_offset(h, w, y0, x1), tap_offset(h, w, y1, x0),
                       tap_offset(h, w, y1, x1)},
                      x - static_cast<float>(x0), y - static_cast<float>(y0)};
}

float blend(const float* plane, const BilinearTaps& t) {
  const float top = (1.0f - t.dx) * read_tap(plane, t.at[0]) + t.dx * read_tap(plane, t.at[1]);
  const float bottom = (1.0f - t.dx) * read_tap(plane, t.at[2]) + t.dx * read_tap(plane, t.at[3]);
  return (1.0f - t.dy) * top + t.dy * bottom;
}

struct Volume3 {
  const float* data;
  Axis d, h, w;
  float tap(int64_t depth, int64_t row, int64_t col) const {
    const std::optional<uint64_t> z = d.tap(depth);
    if (!z) return 0.0f;
    const std::optional<uint64_t> r = h.tap(row);
    if (!r) return 0.0f;
    const std::optional<uint64_t> c = w.tap(col);
    return c ? data[(*z * h.extent + *r) * w.extent + *c] : 0.0f;
  }
};

float sample_2d(GridSampleMode mode, const Plane2& p, float x, float y) {
  if (mode == GridSampleMode::Nearest) return p.tap(saturate_i64(round_even(y)), saturate_i64(round_even(x)));
  const int64_t x0 = saturate_i64(std::floor(x)), y0 = saturate_i64(std::floor(y));
  if (mode == GridSampleMode::Linear) {
    const float dx = x - static_cast<float>(x0), dy = y - static_cast<float>(y0);
    const int64_t x1 = plus(x0, 1), y1 = plus(y0, 1);
    const float top = (1.0f - dx) * p.tap(y0, x0) + dx * p.tap(y0, x1);
    const float bottom = (1.0f - dx) * p.tap(y1, x0) + dx * p.tap(y1, x1);
    return (1.0f - dy) * top + dy * bottom;
  }
  float sum = 0.0f;
  for (int64_t a = -1; a <= 2; ++a) {
    const int64_t row = plus(y0, a);
    const float wy = grid_cubic_weight(y - static_cast<float>(row));
    for (int64_t b = -1; b <= 2; ++b) {
      const int64_t col = plus(x0, b);
      const float wx = grid_cubic_weight(x - static_cast<float>(col));
      sum = sum + p.tap(row, col) * (wx * wy);
    }
  }
  return sum;
}

float sample_3d(GridSampleMode mode, const Volume3& v, float x, float y, float z) {
  if (mode == GridSampleMode::Nearest)
    return v.tap(saturate_i64(round_even(z)), saturate_i64(round_even(y)), saturate_i64(round_even(x)));
  const int64_t x0 = saturate_i64(std::floor(x)), y0 = saturate_i64(std::floor(y)), z0 = saturate_i64(std::floor(z));
  const float dx = x - static_cast<float>(x0), dy = y - static_cast<float>(y0), dz = z - static_cast<float>(z0);
  float sum = 0.0f;
  for (int64_t k = 0; k < 2; ++k) {
    const float wz = k == 0 ? 1.0f - dz : dz;
    for (int64_t j = 0; j < 2; ++j) {
      const float wy = j == 0 ? 1.0f - dy : dy;
      for (int64_t i = 0; i < 2; ++i) {
        const float wx = i == 0 ? 1.0f - dx : dx;
        sum = sum + ((wz * wy) * wx) * v.tap(plus(z0, k), plus(y0, j), plus(x0, i));
      }
    }
  }
  return sum;
}

std::optional<GridSampleMode> parse_mode(std::string_view text) {
  if (text == "linear" || text == "bilinear") return GridSampleMode::Linear;
  if (text == "nearest") return GridSampleMode::Nearest;
  if (text == "cubic" || text == "bicubic") return GridSampleMode::Cubic;
  return std::nullopt;
}

std::optional<GridSamplePadding> parse_padding(std::string_view text) {
  if (text == "zeros") return GridSamplePadding::Zeros;
  if (text == "border") return GridSamplePadding::Border;
  if (text == "reflection") return GridSamplePadding::Reflection;
  return std::nullopt;
}

class GridSampleKernel final : public CpuKernel<StridedInputs::None> {
 public:
  GridSampleKernel(uint32_t since_version, GridSampleMode mode, GridSamplePadding padding, bool align)
      : since_version_(since_version), mode_(mode), padding_(padding), align_(align) {}

  // X and grid are read through their strides.
  bool accepts_strided_input(uint64_t input) const override { return input < 2; }

  EpResult<void> execute(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("GridSample", in.size(), 2, 2, out.size(), 1));
    const ep::TensorView &x = in[0], &grid = in[1];
    const size_t r = x.dims.size();
    if (r != 4 && r != 5) return err(kernel_failed("GridSample: X must have rank 4 (2-D) or 5 (volumetric)"));
    if (r == 5 && since_version_ < 20) return err(kernel_failed("GridSample: 3D input requires opset 20 or later"));
    if (grid.dims.size() != r || grid.dims[0] != x.dims[0] || grid.dims.back() != r - 2)
      return err(kernel_failed("GridSample: grid must have shape [N, spatial..., {}] with the same batch as X", r - 2));
    if (r == 5 && mode_ == GridSampleMode::Cubic)
      return err(kernel_failed("GridSample: cubic mode is defined only for 2-D input"));
    std::vector<uint64_t> expected{grid.dims[0], x.dims[1]};
    expected.insert(expected.end(), grid.dims.begin() + 1, grid.dims.end() - 1);
    if (!std::ranges::equal(out[0].dims, expected))
      return err(kernel_failed("GridSample: output shape {}, expected {}", dims_text(out[0].dims), dims_text(expected)));
    if (std::any_of(x.dims.begin() + 2, x.dims.end(), [](uint64_t d) { return d == 0; }))
      return err(kernel_failed("GridSample: input spatial dimensions must be non-zero"));
    F32Input xv = DOVRA_TRY(kernel_input_as_f32("GridSample", x));
    F32Input gv = DOVRA_TRY(kernel_input_as_f32("GridSample", grid));
    const std::span<const float> inputs[] = {xv.values(), gv.values()};
    F32OutputBuffer y("GridSample", out[0], checked_product(expected).value_or(0), inputs);
    if (r == 4) sample_planes(xv.values(), gv.values(), x.dims, expected, y.data());
    else sample_volumes(xv.values(), gv.values(), x.dims, expected, y.data());
    return y.finish();
  }

 private:
  Axis axis(uint64_t extent) const { return Axis{extent, padding_, align_}; }

  void sample_planes(std::span<const float> x, std::span<const float> grid, std::span<const uint64_t> xd,
                     std::span<const uint64_t> yd, float* out) const {
    const uint64_t c_count = xd[1], plane = xd[2] * xd[3], points = yd[2] * yd[3];
    if (mode_ != GridSampleMode::Cubic) return sample_planes_by_table(x, grid, xd, yd, out);
    for (uint64_t n = 0; n < yd[0]; ++n)
      for (uint64_t c = 0; c < c_count; ++c) {
        const Plane2 p{x.data() + (n * c_count + c) * plane, axis(xd[2]), axis(xd[3])};
        const float* g = grid.data() + n * points * 2;
        for (uint64_t i = 0; i < points; ++i, g += 2)
          *out++ = (sample_2d(mode_, p, p.w.coordinate(g[0]), p.h.coordinate(g[1])));
      }
  }

  // Linear and nearest: each grid point's taps are mapped once per batch
  // entry and read in every channel, which gives every channel the values
  // it would get mapping them itself.
  void sample_planes_by_table(std::span<const float> x, std::span<const float> grid, std::span<const uint64_t> xd,
                              std::span<const uint64_t> yd, float* out) const {
    const uint64_t c_count = xd[1], plane = xd[2] * xd[3], points = yd[2] * yd[3];
    const Axis h = axis(xd[2]), w = axis(xd[3]);
    std::vector<BilinearTaps> bilinear(mode_ == GridSampleMode::Linear ? points : 0);
    std::vector<int64_t> nearest(mode_ == GridSampleMode::Nearest ? points : 0);
    for (uint64_t n = 0; n < yd[0]; ++n) {
      const float* g = grid.data() + n * points * 2;
      for (uint64_t i = 0; i < points; ++i, g += 2) {
        const float gx = w.coordinate(g[0]), gy = h.coordinate(g[1]);
        if (mode_ == GridSampleMode::Linear) bilinear[i] = bilinear_taps(h, w, gx, gy);
        else nearest[i] = tap_offset(h, w, saturate_i64(round_even(gy)), saturate_i64(round_even(gx)));
      }
      for (uint64_t c = 0; c < c_count; ++c, out += points) {
        const float* p = x.data() + (n * c_count + c) * plane;
        if (mode_ == GridSampleMode::Linear)
          for (uint64_t i = 0; i < points; ++i) out[i] = blend(p, bilinear[i]);
        else
          for (uint64_t i = 0; i < points; ++i) out[i] = read_tap(p, nearest[i]);
      }
    }
  }

  void sample_volumes(std::span<const float> x, std::span<const float> grid, std::span<const uint64_t> xd,
                      std::span<const uint64_t> yd, float* out) const {
    const uint64_t c_count = xd[1], volume = xd[2] * xd[3] * xd[4], points = yd[2] * yd[3] * yd[4];
    for (uint64_t n = 0; n < yd[0]; ++n)
      for (uint64_t c = 0; c < c_count; ++c) {
        const Volume3 v{x.data() + (n * c_count + c) * volume, axis(xd[2]), axis(xd[3]), axis(xd[4])};
        const float* g = grid.data() + n * points * 3;
        for (uint64_t i = 0; i < points; ++i, g += 3)
          *out++ = (sample_3d(mode_, v, v.w.coordinate(g[0]), v.h.coordinate(g[1]), v.d.coordinate(g[2])));
      }
  }

  uint32_t since_version_;
  GridSampleMode mode_;
  GridSamplePadding padding_;
  bool align_;
};

}  // namespace

float grid_sample_source_coordinate(GridSamplePadding padding, bool align_corners, uint64_t extent, float g) {
  return grid_source_coordinate(padding, align_corners, extent, g);
}

std::optional<uint64_t> grid_sample_tap_index(GridSamplePadding padding, bool align_corners, int64_t tap,
                                              uint64_t extent) {
  return tap_index(padding, align_corners, tap, extent);
}

CreateResult create_grid_sample_kernel(const ir::Node& node, uint32_t since_version) {
  const std::string_view mode_text = lenient_str_attribute(node, "mode").value_or("linear");
  const std::optional<GridSampleMode> mode = parse_mode(mode_text);
  if (!mode) return err(kernel_failed("GridSample: unsupported mode {}; expected linear, nearest, or cubic", mode_text));
  const std::string_view padding_text = lenient_str_attribute(node, "padding_mode").value_or("zeros");
  const std::optional<GridSamplePadding> padding = parse_padding(padding_text);
  if (!padding)
    return err(kernel_failed("GridSample: unsupported padding_mode {}; expected zeros, border, or reflection",
                             padding_text));
  return box_kernel(GridSampleKernel(since_version, *mode, *padding, lenient_int_attribute(node, "align_corners", 0) != 0));
}

}  // namespace dovra::ep_cpu
