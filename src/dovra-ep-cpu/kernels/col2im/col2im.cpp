// Col2Im. All geometry comes from the run-time image_shape and block_shape
// values; every output element receives its contributions in increasing
// order of block position, then block offset.
#include "dovra-ep-cpu/kernels/col2im/col2im.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;

// The spatial geometry of one call, validated.
struct Col2ImGeometry {
  std::vector<uint64_t> image, block, dilations, strides, begin, counts;
  uint64_t p = 1;  // block volume
  uint64_t c = 0;  // channels
};

EpResult<std::vector<int64_t>> read_positive_block_shape(std::span<const int64_t> values) {
  for (int64_t v : values)
    if (v <= 0) return err(kernel_failed("Col2Im: block_shape must be positive"));
  return std::vector<int64_t>(values.begin(), values.end());
}

std::vector<int64_t> or_default(const std::vector<int64_t>& given, size_t n, int64_t fill) {
  return given.empty() ? std::vector<int64_t>(n, fill) : given;
}

class Col2ImKernel final : public CpuKernel<StridedInputs::First> {
 public:
  Col2ImKernel(std::vector<int64_t> dilations, std::vector<int64_t> pads, std::vector<int64_t> strides)
      : dilations_(std::move(dilations)), pads_(std::move(pads)), strides_(std::move(strides)) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("Col2Im", in.size(), 3, 3, out.size(), 1));
    const ep::TensorView& x = in[0];
    if (x.dims.size() != 3) return err(kernel_failed("Col2Im: input must have rank 3 [N,C*K,L]"));
    Col2ImGeometry g = DOVRA_TRY(geometry(in));
    std::vector<uint64_t> expected{x.dims[0], g.c};
    expected.insert(expected.end(), g.image.begin(), g.image.end());
    if (!std::equal(expected.begin(), expected.end(), out[0].dims.begin(), out[0].dims.end()))
      return err(kernel_failed("Col2Im: output shape {}, expected {}", dims_text(out[0].dims),
                               dims_text(expected)));
    F32Input xv = DOVRA_TRY(kernel_input_as_f32("Col2Im", x));
    const uint64_t s = checked_product(g.image).value_or(0);
    std::vector<float> result(checked_product(expected).value_or(0), 0.0f);
    if (!result.empty()) accumulate(xv.values(), x.dims[0], x.dims[2], s, g, result);
    return write_output_from_f32("Col2Im", out[0], result);
  }

 private:
  EpResult<Col2ImGeometry> geometry(std::span<const ep::TensorView> in) const {
    std::vector<int64_t> image = DOVRA_TRY(read_index_input_i64(in[1]));
    for (int64_t v : image)
      if (v < 0) return err(kernel_failed("Col2Im: image_shape must be non-negative"));
    std::vector<int64_t> raw_block = DOVRA_TRY(read_index_input_i64(in[2]));
    std::vector<int64_t> block = DOVRA_TRY(read_positive_block_shape(raw_block));
    const size_t n = image.size();
    if (block.size() != n || n < 2)
      return err(kernel_failed("Col2Im: image_shape and block_shape must have the same rank of at least 2"));
    std::vector<int64_t> dil = or_default(dilations_, n, 1), str = or_default(strides_, n, 1),
                         pads = or_default(pads_, 2 * n, 0);
    const auto positive = [](int64_t v) { return v >= 1; };
    if (dil.size() != n || str.size() != n || pads.size() != 2 * n || !std::all_of(dil.begin(), dil.end(), positive) ||
        !std::all_of(str.begin(), str.end(), positive) || std::any_of(pads.begin(), pads.end(), [](int64_t v) { return v < 0; }))
      return err(kernel_failed(
          "Col2Im: dilations/strides must be positive and pads must contain 2 values per spatial axis"));
    Col2ImGeometry g;
    uint64_t l_expected = 1;
    bool overflow = false;
    for (size_t k = 0; k < n; ++k) {
      g.image.push_back(static_cast<uint64_t>(image[k]));
      g.block.push_back(static_cast<uint64_t>(block[k]));
      g.dilations.push_back(static_cast<uint64_t>(dil[k]));
      g.strides.push_back(static_cast<uint64_t>(str[k]));
      g.begin.push_back(static_cast<uint64_t>(pads[k]));
      overflow |= __builtin_mul_overflow(g.p, g.block.back(), &g.p);
      const __int128 e = static_cast<__int128>(image[k]) + pads[k] + pads[n + k] -
                         static_cast<__int128>(block[k] - 1) * dil[k] - 1;
      const __int128 count = e < 0 ? 0 : e / str[k] + 1;
      g.counts.push_back(count > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(count));
      overflow |= __builtin_mul_overflow(l_expected, g.counts.back(), &l_expected);
    }
    const ep::TensorView& x = in[0];
    if (overflow || x.dims[1] % g.p != 0)
      return err(kernel_failed("Col2Im: input channel-block dimension is not divisible by block_shape product"));
    g.c = x.dims[1] / g.p;
    if (l_expected != x.dims[2])
      return err(kernel_failed("Col2Im: input has {} columns, expected {} for image_shape/block_shape",
                               x.dims[2], l_expected));
    return g;
  }

  // result[n, c, pos] += input[n, c * P + b, l] for every in-image pair.
  static void accumulate(std::span<const float> x, uint64_t images, uint64_t l_count, uint64_t s,
                         const Col2ImGeometry& g, std::vector<float>& result) {
    const size_t n = g.image.size();
    // Each block offset's per-axis displacement, and each position's origin.
    std::vector<std::vector<uint64_t>> offsets(g.p), origins(l_count);
    for (uint64_t b = 0; b < g.p; ++b) offsets[b] = unravel_block_index(b, g.block);
    for (uint64_t l = 0; l < l_count; ++l) origins[l] = unravel_block_index(l, g.counts);
    for (uint64_t img = 0; img < images; ++img)
      for (uint64_t l = 0; l < l_count; ++l)
        for (uint64_t b = 0; b < g.p; ++b) {
          uint64_t flat = 0;
          bool inside = true;
          for (size_t k = 0; k < n && inside; ++k) {
            const int64_t pos = static_cast<int64_t>(g.strides[k] * origins[l][k] + g.dilations[k] * offsets[b][k]) -
                                static_cast<int64_t>(g.begin[k]);
            inside = pos >= 0 && static_cast<uint64_t>(pos) < g.image[k];
            flat = flat * g.image[k] + static_cast<uint64_t>(pos);
          }
          if (!inside) continue;
          for (uint64_t c = 0; c < g.c; ++c) {
            const float v = x[((img * g.c + c) * g.p + b) * l_count + l];
            float& r = result[(img * g.c + c) * s + flat];
            r = v + r;
          }
        }
  }

  std::vector<int64_t> dilations_, pads_, strides_;
};

std::vector<int64_t> ints_or_empty(const ir::Node& node, std::string_view name) {
  const std::vector<int64_t>* v = lenient_ints_attribute(node, name);
  return v != nullptr ? *v : std::vector<int64_t>{};
}

}  // namespace

std::vector<uint64_t> unravel_block_index(uint64_t flat, std::span<const uint64_t> extents) {
  std::vector<uint64_t> coords(extents.size(), 0);
  for (size_t k = extents.size(); k-- > 0;) {
    if (extents[k] == 0) continue;
    coords[k] = flat % extents[k];
    flat /= extents[k];
  }
  return coords;
}

CreateResult create_col2im_kernel(const ir::Node& node, InputShapes) {
  return box_kernel(Col2ImKernel(ints_or_empty(node, "dilations"), ints_or_empty(node, "pads"),
                                 ints_or_empty(node, "strides")));
}

}  // namespace dovra::ep_cpu
