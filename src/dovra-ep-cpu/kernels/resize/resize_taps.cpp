// Per-axis geometry of Resize: source coordinates and interpolation taps.
#include <cmath>
#include <limits>

#include "dovra-ep-cpu/kernels/resize/resize.hpp"

namespace dovra::ep_cpu {
namespace {

using u128 = unsigned __int128;

// floor(x) as a signed 64-bit value, saturating; NaN gives 0.
int64_t floor_i64(double x) {
  if (std::isnan(x)) return 0;
  double f = std::floor(x);
  if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(f);
}

uint64_t clamp_index(int64_t m, uint64_t last) {
  if (m < 0) return 0;
  return static_cast<uint64_t>(m) > last ? last : static_cast<uint64_t>(m);
}

uint64_t clamp_index(double v, uint64_t last) {
  if (std::isnan(v) || v <= 0.0) return 0;
  return v >= static_cast<double>(last) ? last : static_cast<uint64_t>(v);
}

int64_t add_saturating(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

uint64_t nearest_index(NearestMode mode, double x, uint64_t last) {
  double f = std::floor(x);
  double r = x - f;
  double chosen = f;
  switch (mode) {
    case NearestMode::RoundPreferFloor: chosen = r > 0.5 ? f + 1.0 : f; break;
    case NearestMode::RoundPreferCeil: chosen = r >= 0.5 ? f + 1.0 : f; break;
    case NearestMode::Floor: chosen = f; break;
    case NearestMode::Ceil: chosen = std::ceil(x); break;
  }
  return clamp_index(chosen, last);
}

double resize_cubic_weight(double a, double t) {
  if (t <= 1.0) return (a + 2.0) * t * t * t - (a + 3.0) * t * t + 1.0;
  if (t < 2.0) return a * t * t * t - 5.0 * a * t * t + 8.0 * a * t - 4.0 * a;
  return 0.0;
}

}  // namespace

double resize_source_coordinate(CoordinateTransformationMode mode, double x, uint64_t in,
                                uint64_t out, double scale, double r0, double r1) {
  const double last = in == 0 ? 0.0 : static_cast<double>(in - 1);
  switch (mode) {
    case CoordinateTransformationMode::HalfPixel: return (x + 0.5) / scale - 0.5;
    case CoordinateTransformationMode::PytorchHalfPixel:
      return out <= 1 ? 0.0 : (x + 0.5) / scale - 0.5;
    case CoordinateTransformationMode::AlignCorners:
      return out <= 1 ? 0.0 : x * last / static_cast<double>(out - 1);
    case CoordinateTransformationMode::Asymmetric: return x / scale;
    case CoordinateTransformationMode::TfCropAndResize:
      if (out <= 1) return (r0 + r1) * 0.5 * last;
      return r0 * last + ((r1 - r0) * x * last) / static_cast<double>(out - 1);
    case CoordinateTransformationMode::HalfPixelSymmetric: {
      const double span = scale * static_cast<double>(in);
      const double f = span == 0.0 ? 1.0 : 1.0 - static_cast<double>(out) / span;
      return (x + 0.5) / scale + f * (static_cast<double>(in) * 0.5) - 0.5;
    }
  }
  return 0.0;
}

void resize_axis_taps(const ResizeTapRule& rule, uint64_t in, double x,
                      std::vector<ResizeTap>& taps) {
  taps.clear();
  const uint64_t last = in == 0 ? 0 : in - 1;
  switch (rule.mode) {
    case ResizeMode::Nearest:
      taps.push_back({nearest_index(rule.nearest_mode, x, last), 1.0});
      return;
    case ResizeMode::Linear: {
      const int64_t f = floor_i64(x);
      const double r = x - static_cast<double>(f);
      if (r != 0.0 || std::isnan(r)) {
        taps.push_back({clamp_index(f, last), 1.0 - r});
        taps.push_back({clamp_index(add_saturating(f, 1), last), r});
      } else {
        taps.push_back({clamp_index(f, last), 1.0});
      }
      return;
    }
    case ResizeMode::Cubic: {
      const int64_t f = floor_i64(x);
      double sum = 0.0;
      for (int64_t k = -1; k <= 2; ++k) {
        const int64_t m = add_saturating(f, k);
        double w = resize_cubic_weight(rule.cubic_coeff_a, std::fabs(x - static_cast<double>(m)));
        if (rule.exclude_outside && (m < 0 || static_cast<uint64_t>(m) >= in)) w = 0.0;
        sum += w;
        taps.push_back({clamp_index(m, last), w});
      }
      if (rule.exclude_outside && (sum != 0.0 || std::isnan(sum)))
        for (ResizeTap& t : taps) t.weight /= sum;
      return;
    }
  }
}

std::pair<uint64_t, uint64_t> resize_aspect_scale(bool not_larger,
                                                  std::span<const std::pair<uint64_t, uint64_t>> ratios) {
  std::pair<uint64_t, uint64_t> current = ratios.front();
  for (const auto& next : ratios.subspan(1)) {
    const u128 lhs = static_cast<u128>(next.first) * current.second;
    const u128 rhs = static_cast<u128>(current.first) * next.second;
    if (not_larger ? lhs < rhs : lhs > rhs) current = next;
  }
  return current;
}

std::optional<uint64_t> resize_aspect_extent(uint64_t extent, uint64_t num, uint64_t den) {
  const u128 v = (static_cast<u128>(num) * extent + den / 2) / den;
  if (v > std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return static_cast<uint64_t>(v);
}

}  // namespace dovra::ep_cpu
