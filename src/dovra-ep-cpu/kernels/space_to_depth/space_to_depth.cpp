// SpaceToDepth and CenterCropPad: byte-moving layout kernels. The result is
// built in a zero-filled buffer (zero bytes are 0, false and +0.0 in every
// type) and stored once at the end.
#include <fmt/format.h>

#include <cstring>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/space_to_depth/space_to_depth.hpp"
#include "dovra-ep-cpu/typed_views.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;

class SpaceToDepthKernel final : public CpuKernel<> {
 public:
  explicit SpaceToDepthKernel(int64_t b) : blocksize_(b) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("SpaceToDepth", in.size(), 1, 1, out.size(), 1));
    const ep::TensorView& x = in[0];
    if (x.dims.size() != 4) return err(kernel_failed("SpaceToDepth: input must have rank 4"));
    auto b = static_cast<uint64_t>(blocksize_);
    uint64_t n = x.dims[0], c = x.dims[1], h = x.dims[2], w = x.dims[3];
    if (h % b != 0 || w % b != 0)
      return err(kernel_failed(fmt::format(
          "SpaceToDepth: spatial dimensions {}x{} must be divisible by blocksize {}", h, w, b)));
    std::optional<uint64_t> cbb = checked_product(std::vector<uint64_t>{c, b, b});
    std::vector<uint64_t> expected{n, cbb.value_or(0), h / b, w / b};
    const ep::TensorViewMut& y = out[0];
    if (!cbb || y.dtype != x.dtype || !std::equal(y.dims.begin(), y.dims.end(), expected.begin(), expected.end()))
      return err(kernel_failed(fmt::format("SpaceToDepth: output must have dtype {} and shape {}",
                                          ir::data_type_name(x.dtype), dims_text(expected))));
    uint64_t e = DOVRA_TRY(fixed_element_width(x.dtype));
    std::vector<uint8_t> xb = DOVRA_TRY(read_input_bytes(x));
    std::vector<uint8_t> buf(xb.size());
    uint64_t ho = h / b, wo = w / b;
    if (n && c && h && w)
      for (uint64_t in_n = 0; in_n < n; ++in_n)
        for (uint64_t ic = 0; ic < c; ++ic)
          for (uint64_t bh = 0; bh < b; ++bh)
            for (uint64_t bw = 0; bw < b; ++bw) {
              uint64_t oc = (bh * b + bw) * c + ic;
              for (uint64_t oh = 0; oh < ho; ++oh)
                for (uint64_t ow = 0; ow < wo; ++ow) {
                  uint64_t src = ((in_n * c + ic) * h + oh * b + bh) * w + ow * b + bw;
                  uint64_t dst = ((in_n * c * b * b + oc) * ho + oh) * wo + ow;
                  std::memcpy(buf.data() + dst * e, xb.data() + src * e, e);
                }
            }
    return write_output_bytes(y, buf);
  }

 private:
  int64_t blocksize_;
};

class CenterCropPadKernel final : public CpuKernel<StridedInputs::First> {
 public:
  explicit CenterCropPadKernel(std::optional<std::vector<int64_t>> axes) : axes_(std::move(axes)) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("CenterCropPad", in.size(), 2, 2, out.size(), 1));
    const ep::TensorView& x = in[0];
    std::vector<int64_t> shape = DOVRA_TRY(read_index_input_i64(in[1]));
    size_t r = x.dims.size();
    std::vector<int64_t> axes;
    if (axes_) axes = *axes_;
    else for (size_t i = 0; i < r; ++i) axes.push_back(static_cast<int64_t>(i));
    if (shape.size() != axes.size())
      return err(kernel_failed(fmt::format("CenterCropPad: shape has {} dimensions for {} axes",
                                          shape.size(), axes.size())));
    std::vector<uint64_t> target(x.dims.begin(), x.dims.end());
    std::vector<bool> processed(r, false);
    for (size_t j = 0; j < axes.size(); ++j) {
      auto a = support::normalize_axis(axes[j], r);
      if (!a || shape[j] < 0)
        return err(kernel_failed("CenterCropPad: axes must be in range and shape dimensions non-negative"));
      target[*a] = static_cast<uint64_t>(shape[j]);
      processed[*a] = true;
    }
    const ep::TensorViewMut& y = out[0];
    if (!std::equal(y.dims.begin(), y.dims.end(), target.begin(), target.end()))
      return err(kernel_failed(fmt::format("CenterCropPad: output shape {}, expected {}",
                                          dims_text(y.dims), dims_text(target))));
    uint64_t e = DOVRA_TRY(fixed_element_width(x.dtype));
    std::vector<uint8_t> xb = DOVRA_TRY(read_input_bytes(x));
    std::vector<uint64_t> strides = row_major_strides(x.dims);
    auto total = checked_product(target);
    if (!total || *total > UINT64_MAX / e)
      return err(shape_overflow_error("CenterCropPad", "output byte count"));
    std::vector<uint8_t> buf(*total * e);
    // Source coordinate = output coordinate + shift per axis; the shift is
    // the lower half of the crop minus the lower half of the padding.
    std::vector<int64_t> shift(r, 0);
    for (size_t i = 0; i < r; ++i) {
      if (!processed[i]) continue;
      uint64_t p = x.dims[i], q = target[i];
      shift[i] = p >= q ? static_cast<int64_t>((p - q) / 2) : -static_cast<int64_t>((q - p) / 2);
    }
    if (*total > 0) {
      std::vector<uint64_t> idx(r, 0);
      uint64_t o = 0;
      do {
        bool inside = true;
        uint64_t src = 0;
        for (size_t i = 0; i < r && inside; ++i) {
          int64_t s = static_cast<int64_t>(idx[i]) + shift[i];
          if (s < 0 || static_cast<uint64_t>(s) >= x.dims[i]) inside = false;
          else src += static_cast<uint64_t>(s) * strides[i];
        }
        if (inside) std::memcpy(buf.data() + o * e, xb.data() + src * e, e);
        ++o;
      } while (strided_index_increment(target, idx));
    }
    return write_output_bytes(y, buf);
  }

 private:
  std::optional<std::vector<int64_t>> axes_;
};

}  // namespace

CreateResult create_space_to_depth_kernel(const ir::Node& node, InputShapes) {
  const int64_t* b = lenient_int_attribute(node, "blocksize");
  if (b == nullptr) return err(kernel_failed("SpaceToDepth: blocksize is required"));
  if (*b <= 0) return err(kernel_failed("SpaceToDepth: blocksize must be positive"));
  return box_kernel(SpaceToDepthKernel(*b));
}

CreateResult create_center_crop_pad_kernel(const ir::Node& node, InputShapes) {
  const std::vector<int64_t>* a = lenient_ints_attribute(node, "axes");
  return box_kernel(CenterCropPadKernel(a != nullptr ? std::optional(*a) : std::nullopt));
}

}  // namespace dovra::ep_cpu
