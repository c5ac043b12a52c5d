#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/slice/slice.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/tensor_walk.hpp"
#include "dovra-ep-cpu/typed_views.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;

// ceil(diff / step) for diff >= 0 and step > 0, in unsigned arithmetic so
// that a step of magnitude 2^63 (the most negative i64) needs no negation.
int64_t ceil_count(uint64_t diff, uint64_t step) {
  return static_cast<int64_t>(diff / step + (diff % step != 0));
}

// The starts/ends/axes/steps inputs read and turned into ranges.
EpResult<std::vector<SliceRange>> ranges_from_inputs(std::span<const ep::TensorView> in,
                                                     std::span<const uint64_t> dims) {
  std::vector<int64_t> starts = DOVRA_TRY(read_index_input_i64(in[1]));
  std::vector<int64_t> ends = DOVRA_TRY(read_index_input_i64(in[2]));
  std::optional<std::vector<int64_t>> axes, steps;
  if (optional_input_present(in, 3)) axes = DOVRA_TRY(read_index_input_i64(in[3]));
  if (optional_input_present(in, 4)) steps = DOVRA_TRY(read_index_input_i64(in[4]));
  auto [a, s] = slice_axes_and_steps(starts.size(), std::move(axes), std::move(steps));
  return slice_ranges(dims, starts, ends, a, s);
}

// Per-axis element strides of the sliced view and its first element's
// offset, in input elements; none when a stride times a step overflows.
struct SlicedGeometry {
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;
  int64_t first = 0;
};
std::optional<SlicedGeometry> sliced_geometry(std::span<const SliceRange> ranges,
                                              std::span<const int64_t> strides) {
  SlicedGeometry g;
  for (size_t k = 0; k < ranges.size(); ++k) {
    const SliceRange& r = ranges[k];
    g.dims.push_back(static_cast<uint64_t>(r.count));
    // A single taken element never moves along the axis, whatever its step.
    int64_t step = r.count <= 1 ? 1 : r.step;
    int64_t stride = 0, reach = 0;
    if (__builtin_mul_overflow(strides[k], step, &stride) ||
        __builtin_mul_overflow(strides[k], r.start, &reach) ||
        __builtin_add_overflow(g.first, reach, &g.first))
      return std::nullopt;
    g.strides.push_back(stride);
  }
  return g;
}

class SliceKernel final : public CpuKernel<> {
 public:

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("Slice", in.size(), 3, 5, out.size(), 1));
    const ep::TensorView& x = in[0];
    uint64_t width = DOVRA_TRY(fixed_element_width(x.dtype));
    DOVRA_TRY(x.check_raw_layout());
    checked_view_elements(x, width);
    std::vector<SliceRange> ranges = DOVRA_TRY(ranges_from_inputs(in, x.dims));
    auto geometry = sliced_geometry(ranges, x.strides);
    // Offsets inside an existing tensor cannot overflow; the ranges are
    // inside the axes.
    DOVRA_ASSERT(geometry.has_value(), "Slice: view geometry overflowed");
    uint64_t n = 1;
    for (uint64_t d : geometry->dims) n *= d;
    OutputBytes dst = DOVRA_TRY(OutputBytes::open(out[0], n * width, x.data, x.extent));
    if (n > 0)
      gather_strided(x.data + x.byte_offset + geometry->first * static_cast<int64_t>(width),
                     geometry->dims, geometry->strides, width, dst.data());
    return dst.finish();
  }

  EpResult<std::optional<std::vector<ep::ViewOutput>>> try_view_output(
      std::span<const ep::TensorView> in, std::span<const std::vector<uint64_t>>,
      size_t output_count) const override {
    std::optional<std::vector<ep::ViewOutput>> none;
    if (in.size() < 3 || in.size() > 5 || output_count != 1) return none;
    const ep::TensorView& x = in[0];
    auto width = ep::fixed_element_size(x.dtype);
    if (!width || x.dims.size() != x.strides.size()) return none;
    auto ranges = ranges_from_inputs(in, x.dims);
    if (ranges.is_err()) return none;
    for (const SliceRange& r : ranges.value())
      if (r.count == 0) return none;
    auto g = sliced_geometry(ranges.value(), x.strides);
    int64_t first_byte = 0;
    if (!g || __builtin_mul_overflow(g->first, static_cast<int64_t>(*width), &first_byte) ||
        __builtin_add_overflow(first_byte, static_cast<int64_t>(x.byte_offset), &first_byte) ||
        first_byte < 0)
      return none;
    ep::ViewOutput v;
    v.input = 0;
    v.dims = std::move(g->dims);
    v.strides = std::move(g->strides);
    v.byte_offset = static_cast<uint64_t>(first_byte);
    return std::optional(std::vector<ep::ViewOutput>{std::move(v)});
  }
  bool may_produce_view_output() const override { return true; }
};

}  // namespace

std::pair<std::vector<int64_t>, std::vector<int64_t>> slice_axes_and_steps(
    size_t n, std::optional<std::vector<int64_t>> axes, std::optional<std::vector<int64_t>> steps) {
  std::vector<int64_t> a, s;
  if (axes) {
    a = std::move(*axes);
  } else {
    for (size_t i = 0; i < n; ++i) a.push_back(static_cast<int64_t>(i));
  }
  if (steps) s = std::move(*steps);
  else s.assign(n, 1);
  return {std::move(a), std::move(s)};
}

EpResult<std::vector<SliceRange>> slice_ranges(std::span<const uint64_t> dims,
                                               std::span<const int64_t> starts,
                                               std::span<const int64_t> ends,
                                               std::span<const int64_t> axes,
                                               std::span<const int64_t> steps) {
  if (starts.size() != ends.size() || starts.size() != axes.size() ||
      starts.size() != steps.size())
    return support::err(kernel_failed("Slice: starts/ends/axes/steps length mismatch"));
  std::vector<SliceRange> ranges;
  for (uint64_t d : dims) ranges.push_back({0, 1, static_cast<int64_t>(d)});
  for (size_t i = 0; i < axes.size(); ++i) {
    const std::optional<uint64_t> normalized = support::normalize_axis(axes[i], dims.size());
    if (!normalized)
      return support::err(kernel_failed(
          fmt::format("Slice: axis {} out of range for rank {}", axes[i], dims.size())));
    const auto a = static_cast<int64_t>(*normalized);
    int64_t s = steps[i];
    if (s == 0) return support::err(kernel_failed("Slice: step must be non-zero"));
    auto d = static_cast<int64_t>(dims[static_cast<size_t>(a)]);
    // Adding d to a negative value cannot overflow.
    int64_t b = starts[i] < 0 ? starts[i] + d : starts[i];
    int64_t e = ends[i] < 0 ? ends[i] + d : ends[i];
    SliceRange r{0, s, 0};
    if (s > 0) {
      b = std::clamp<int64_t>(b, 0, d);
      e = std::clamp<int64_t>(e, 0, d);
      r.count = e > b ? ceil_count(static_cast<uint64_t>(e - b), static_cast<uint64_t>(s)) : 0;
      r.start = b;
    } else if (d > 0) {
      b = std::clamp<int64_t>(b, 0, d - 1);
      e = std::clamp<int64_t>(e, -1, d - 1);
      uint64_t magnitude = 0 - static_cast<uint64_t>(s);
      r.count = b > e ? ceil_count(static_cast<uint64_t>(b - e), magnitude) : 0;
      r.start = b;
    }
    ranges[static_cast<size_t>(a)] = r;
  }
  return ranges;
}

EpResult<std::unique_ptr<ep::Kernel>> create_slice_kernel(const ir::Node&, InputShapes) {
  return box_kernel(SliceKernel());
}

}  // namespace dovra::ep_cpu
