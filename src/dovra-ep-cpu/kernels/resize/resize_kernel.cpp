// The Resize kernel: resolves the geometry of every call, builds the per-axis
// tap tables once and evaluates the output rows on the task pool.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/resize/resize.hpp"
#include "dovra-ep-cpu/kernels/resize/resize_geometry.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;

// Output rows per task: nearest rows cost one gather per element, the
// interpolating modes a few products per tap.
constexpr uint64_t kNearestChunkElements = 32768;
constexpr uint64_t kInterpolateChunkElements = 4096;

// The taps of every output coordinate of one axis: coordinate o owns
// entries first[o] .. first[o + 1]; offsets are pre-multiplied by X's stride.
struct AxisTable {
  std::vector<uint64_t> first;
  std::vector<uint64_t> offset;
  std::vector<double> weight;
  std::vector<uint8_t> outside;
};

struct Evaluation {
  const float* x = nullptr;
  std::span<const uint64_t> y_dims;
  std::vector<AxisTable> axes;
  float extrapolation = 0.0f;
  bool nearest = false;
  // Per output coordinate of the last axis, read once per call: its first
  // tap's offset and its real taps (empty for a single tap of weight 1).
  std::vector<uint64_t> last_first_offset;
  std::vector<std::pair<uint64_t, uint64_t>> last_taps;
  bool last_any_outside = false;

  void index_last_axis() {
    const AxisTable& last = axes.back();
    const uint64_t n = last.outside.size();
    last_first_offset.resize(n);
    last_taps.resize(n);
    for (uint64_t o = 0; o < n; ++o) {
      last_first_offset[o] = last.offset[last.first[o]];
      const Span sp = taps_of(axes.size() - 1, o);
      last_taps[o] = {sp.b, sp.e};
      last_any_outside |= last.outside[o] != 0;
    }
  }

  // The nested tap sum from dimension d down; a dimension whose coordinate
  // has one tap of weight 1 adds nothing but its offset (-0.0 + v is v).
  double weighted_sum(const uint64_t* coord, size_t d, double weight, uint64_t offset) const {
    while (d < axes.size()) {
      const AxisTable& t = axes[d];
      const uint64_t b = t.first[coord[d]], e = t.first[coord[d] + 1];
      if (e - b != 1 || t.weight[b] != 1.0) break;
      offset += t.offset[b];
      ++d;
    }
    if (d == axes.size()) return weight * static_cast<double>(x[offset]);
    const AxisTable& t = axes[d];
    double s = -0.0;
    for (uint64_t k = t.first[coord[d]]; k < t.first[coord[d] + 1]; ++k)
      s += weighted_sum(coord, d + 1, t.weight[k] * weight, offset + t.offset[k]);
    return s;
  }

  // The taps of a coordinate, or an empty range when it has a single tap of
  // weight 1 (which only moves the offset).
  struct Span {
    uint64_t b, e;
  };
  Span taps_of(size_t d, uint64_t o) const {
    const AxisTable& t = axes[d];
    const uint64_t b = t.first[o], e = t.first[o + 1];
    return (e - b == 1 && t.weight[b] == 1.0) ? Span{b, b} : Span{b, e};
  }

  // Output rows [r0, r1) (all dims but the last) into y.
  void rows(uint64_t r0, uint64_t r1, float* y) const {
    const size_t rank = axes.size();
    const uint64_t inner = y_dims[rank - 1];
    std::vector<uint64_t> coord(rank, 0);
    for (size_t d = rank - 1, rest = r0; d-- > 0;) {
      coord[d] = rest % y_dims[d];
      rest /= y_dims[d];
    }
    for (uint64_t r = r0; r < r1; ++r) {
      row(coord, y + r * inner);
      strided_index_increment(y_dims.first(rank - 1), std::span(coord).first(rank - 1));
    }
  }

  // One output row. The outer coordinates are fixed along it: when at most
  // one of them has real taps, the nested sums run as two plain loops with
  // the arithmetic and order of weighted_sum; otherwise weighted_sum itself.
  void row(std::vector<uint64_t>& coord, float* dst) const {
    const size_t rank = axes.size();
    const AxisTable& last = axes[rank - 1];
    bool outside = false;
    uint64_t base = 0;
    size_t active = rank, active_count = 0;
    for (size_t d = 0; d + 1 < rank; ++d) {
      outside |= axes[d].outside[coord[d]] != 0;
      const Span sp = taps_of(d, coord[d]);
      if (sp.b == sp.e) {
        base += axes[d].offset[axes[d].first[coord[d]]];
      } else {
        active = d;
        ++active_count;
      }
    }
    const uint64_t inner = y_dims[rank - 1];
    if (outside) {
      std::fill(dst, dst + inner, extrapolation);
      return;
    }
    if (nearest) {
      const float* src = x + base;
      const uint64_t* at = last_first_offset.data();
      if (!last_any_outside)
        for (uint64_t o = 0; o < inner; ++o) dst[o] = src[at[o]];
      else
        for (uint64_t o = 0; o < inner; ++o) dst[o] = last.outside[o] ? extrapolation : src[at[o]];
      return;
    }
    if (active_count > 1) {
      for (uint64_t o = 0; o < inner; ++o) {
        coord[rank - 1] = o;
        dst[o] = last.outside[o] ? extrapolation : static_cast<float>(weighted_sum(coord.data(), 0, 1.0, 0));
      }
      return;
    }
    // Outer taps (one of weight 1 at offset 0 when no outer axis is active).
    const uint64_t one_offset = 0;
    const double one_weight = 1.0;
    const bool has_outer = active_count == 1;
    const Span outer = has_outer ? taps_of(active, coord[active]) : Span{0, 1};
    const uint64_t* outer_offset = has_outer ? axes[active].offset.data() : &one_offset;
    const double* outer_weight = has_outer ? axes[active].weight.data() : &one_weight;
    for (uint64_t o = 0; o < inner; ++o) {
      if (last.outside[o]) {
        dst[o] = extrapolation;
        continue;
      }
      const Span in{last_taps[o].first, last_taps[o].second};
      const uint64_t at = base + (in.b == in.e ? last_first_offset[o] : 0);
      double s = -0.0;
      for (uint64_t k = outer.b; k < outer.e; ++k) {
        const double w = outer_weight[k];
        const uint64_t row_at = at + outer_offset[k];
        double v;
        if (in.b == in.e) {
          v = w * static_cast<double>(x[row_at]);
        } else {
          v = -0.0;
          for (uint64_t j = in.b; j < in.e; ++j)
            v += (last.weight[j] * w) * static_cast<double>(x[row_at + last.offset[j]]);
        }
        s = has_outer ? s + v : v;
      }
      dst[o] = static_cast<float>(s);
    }
  }
};

EpResult<std::vector<uint64_t>> checked_row_major_strides(std::span<const uint64_t> dims) {
  std::vector<uint64_t> strides(dims.size());
  uint64_t acc = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    strides[i] = acc;
    if (__builtin_mul_overflow(acc, dims[i], &acc))
      return err(kernel_failed("Resize: shape {} overflows while computing strides", dims_text(dims)));
  }
  return strides;
}

uint64_t element_count(const ep::TensorView& v) { return checked_product(v.dims).value_or(UINT64_MAX); }

class ResizeKernel final : public CpuKernel<StridedInputs::All> {
 public:
  explicit ResizeKernel(ResizeSettings s) : s_(std::move(s)) {}

  // X, roi, scales and sizes are read through their strides; nothing past them is an input.
  bool accepts_strided_input(uint64_t input) const override { return input < 4; }

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    const bool v10 = s_.since_version == 10;
    DOVRA_TRY(check_arity("Resize", in.size(), v10 ? 2 : 1, v10 ? 2 : 4, out.size(), 1));
    if (s_.antialias)
      return err(kernel_failed(
          "Resize: WHAT: antialias=1 is not implemented by the native CPU kernel. WHY: ONNX "
          "antialiasing uses a widened reconstruction filter, not ordinary point interpolation. "
          "HOW: set antialias=0 or route this node to another EP."));
    const ep::TensorView& x = in[0];
    const ep::TensorViewMut& y = out[0];
    if (x.dtype != y.dtype)
      return err(kernel_failed(
          "Resize: WHAT: input dtype {} differs from output dtype {}. WHY: Resize preserves the "
          "element type. HOW: allocate Y with X's dtype.",
          ir::data_type_name(x.dtype), ir::data_type_name(y.dtype)));
    if (std::find(x.dims.begin(), x.dims.end(), uint64_t{0}) != x.dims.end())
      return err(kernel_failed(
          "Resize: WHAT: input shape {} contains a zero extent. WHY: interpolation cannot sample "
          "an empty axis. HOW: avoid resizing empty tensors or route this case to another EP.",
          dims_text(x.dims)));
    std::vector<size_t> axes = DOVRA_TRY(resize_axes(s_, x.dims.size()));
    std::vector<double> scales = DOVRA_TRY(geometry(in, x, y, axes));
    std::vector<double> roi = DOVRA_TRY(read_roi(in, axes));
    F32Input xv = DOVRA_TRY(kernel_input_as_f32("Resize", x));
    std::vector<uint64_t> strides = DOVRA_TRY(checked_row_major_strides(x.dims));
    std::optional<uint64_t> count = checked_product(y.dims);
    if (!count)
      return err(kernel_failed(
          "Resize: WHAT: {} shape {} overflows usize. WHY: its element count is not addressable. "
          "HOW: use smaller extents.",
          "output", dims_text(y.dims)));
    const std::span<const float> sources[] = {xv.values()};
    F32OutputBuffer result("Resize", y, *count, sources);
    if (*count != 0) evaluate(xv.values().data(), x.dims, y.dims, strides, axes, scales, roi, result.values());
    return result.finish();
  }

 private:
  // The per-dimension scales from whichever of scales and sizes is given.
  EpResult<std::vector<double>> geometry(std::span<const ep::TensorView> in, const ep::TensorView& x,
                                         const ep::TensorViewMut& y,
                                         std::span<const size_t> axes) const {
    const bool v10 = s_.since_version == 10;
    auto non_empty = [&](size_t i) { return optional_input_present(in, i) && element_count(in[i]) != 0; };
    const bool has_scales = v10 ? optional_input_present(in, 1) : non_empty(2);
    const bool has_sizes = !v10 && non_empty(3);
    if (has_scales == has_sizes)
      return err(kernel_failed(
          "Resize: WHAT: expected exactly one non-empty scales or sizes input. WHY: Resize "
          "geometry would otherwise be missing or ambiguous. HOW: provide scales in slot 2 or "
          "sizes in slot 3, but not both."));
    std::vector<float> scales;
    std::vector<int64_t> sizes;
    size_t n = 0;
    if (has_scales) {
      F32Input s = DOVRA_TRY(kernel_input_as_f32("Resize", in[v10 ? 1 : 2]));
      scales.assign(s.values().begin(), s.values().end());
      n = scales.size();
    } else {
      sizes = DOVRA_TRY(read_index_input_i64(in[3]));
      n = sizes.size();
    }
    if (n != axes.size())
      return err(kernel_failed(
          "Resize: WHAT: scales/sizes has {} values for {} selected axes {}. WHY: ONNX requires "
          "one value per resize axis. HOW: provide exactly {} values.",
          n, axes.size(), resize_axes_text(axes), axes.size()));
    return resize_output_geometry(s_.keep_aspect_ratio_policy, x.dims, y.dims, axes,
                                  has_scales ? &scales : nullptr, has_scales ? nullptr : &sizes);
  }

  EpResult<std::vector<double>> read_roi(std::span<const ep::TensorView> in,
                                         std::span<const size_t> axes) const {
    const size_t m = axes.size();
    if (s_.coordinate_transformation_mode != CoordinateTransformationMode::TfCropAndResize)
      return std::vector<double>(2 * m, 0.0);
    if (s_.since_version == 10 || !optional_input_present(in, 1))
      return err(kernel_failed(
          "Resize: WHAT: tf_crop_and_resize has no ROI input. WHY: this coordinate mode needs "
          "start/end coordinates for each resize axis. HOW: provide a ROI vector with {} values.",
          2 * m));
    F32Input r = DOVRA_TRY(kernel_input_as_f32("Resize", in[1]));
    if (r.size() != 2 * m)
      return err(kernel_failed(
          "Resize: WHAT: ROI has {} values, expected {} for axes {}. WHY: ROI is [starts..., "
          "ends...]. HOW: provide two values per resize axis.",
          r.size(), 2 * m, resize_axes_text(axes)));
    return std::vector<double>(r.values().begin(), r.values().end());
  }

  void evaluate(const float* x, std::span<const uint64_t> x_dims, std::span<const uint64_t> y_dims,
                std::span<const uint64_t> strides, std::span<const size_t> axes,
                std::span<const double> scales, std::span<const double> roi,
                std::span<float> y) const {
    if (x_dims.empty()) {  // a scalar resizes to itself
      y[0] = x[0];
      return;
    }
    Evaluation ev;
    ev.x = x;
    ev.y_dims = y_dims;
    ev.extrapolation = s_.extrapolation_value;
    ev.nearest = s_.mode == ResizeMode::Nearest;
    // Over finite values a tap of weight 0 adds only a zero, so it can go
    // (cubic taps on an axis kept at scale 1 are 0, 1, 0, 0); a non-finite
    // value must still turn its zero-weight products into NaN.
    const bool drop_zero_taps =
        !ev.nearest && std::all_of(x, x + checked_product(x_dims).value_or(0), [](float v) { return std::isfinite(v); });
    ev.axes = tap_tables(x_dims, y_dims, strides, axes, scales, roi, drop_zero_taps);
    ev.index_last_axis();
    const uint64_t inner = y_dims.back();
    const uint64_t rows = y.size() / inner;
    const uint64_t per_chunk = ev.nearest ? kNearestChunkElements : kInterpolateChunkElements;
    const uint64_t chunk_rows = std::max<uint64_t>(1, per_chunk / inner);
    float* out = y.data();
    task_runtime::parallel_for_chunks(rows, chunk_rows, 1, [&](uint64_t c0, uint64_t c1) {
      ev.rows(c0 * chunk_rows, std::min(rows, c1 * chunk_rows), out);
    });
  }

  std::vector<AxisTable> tap_tables(std::span<const uint64_t> x_dims, std::span<const uint64_t> y_dims,
                                    std::span<const uint64_t> strides, std::span<const size_t> axes,
                                    std::span<const double> scales, std::span<const double> roi,
                                    bool drop_zero_taps) const {
    const ResizeTapRule rule{s_.mode, s_.nearest_mode, s_.cubic_coeff_a, s_.exclude_outside};
    const bool crop = s_.coordinate_transformation_mode == CoordinateTransformationMode::TfCropAndResize;
    const size_t m = axes.size();
    std::vector<AxisTable> tables(x_dims.size());
    std::vector<ResizeTap> taps;
    for (size_t d = 0; d < x_dims.size(); ++d) {
      AxisTable& t = tables[d];
      auto j = std::find(axes.begin(), axes.end(), d);
      const uint64_t in = x_dims[d];
      for (uint64_t o = 0; o < y_dims[d]; ++o) {
        t.first.push_back(t.offset.size());
        bool outside = false;
        if (j == axes.end()) {
          taps.assign(1, ResizeTap{o, 1.0});
        } else {
          const size_t k = static_cast<size_t>(j - axes.begin());
          const double src = resize_source_coordinate(s_.coordinate_transformation_mode,
                                                      static_cast<double>(o), in, y_dims[d],
                                                      scales[d], roi[k], roi[m + k]);
          outside = crop && (src < 0.0 || src > static_cast<double>(in - 1));
          resize_axis_taps(rule, in, src, taps);
        }
        t.outside.push_back(outside ? 1 : 0);
        const uint64_t first = t.offset.size();
        for (const ResizeTap& tap : taps) {
          if (drop_zero_taps && tap.weight == 0.0) continue;
          t.offset.push_back(tap.index * strides[d]);
          t.weight.push_back(tap.weight);
        }
        if (t.offset.size() == first) {  // all zero: one zero product stays
          t.offset.push_back(taps[0].index * strides[d]);
          t.weight.push_back(taps[0].weight);
        }
      }
      t.first.push_back(t.offset.size());
    }
    return tables;
  }

  ResizeSettings s_;
};

template <int Since>
CreateResult create_resize(const ir::Node& node) {
  ResizeSettings s = DOVRA_TRY(read_resize_settings(node, Since));
  return box_kernel(ResizeKernel(std::move(s)));
}

}  // namespace

CreateResult create_resize_v10_kernel(const ir::Node& node, InputShapes) { return create_resize<10>(node); }
CreateResult create_resize_v11_kernel(const ir::Node& node, InputShapes) { return create_resize<11>(node); }

}  // namespace dovra::ep_cpu
