#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/expand/expand.hpp"

#include <fmt/format.h>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/tensor_walk.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;

class ExpandKernel final : public CpuKernel<> {
 public:

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("Expand", in.size(), 2, 2, out.size(), 1));
    const ep::TensorView& x = in[0];
    const ep::TensorViewMut& y = out[0];
    uint64_t w = DOVRA_TRY(fixed_element_width(x.dtype));
    DOVRA_TRY(x.check_raw_layout());
    checked_view_elements(x, w);
    std::span<const uint64_t> inp = x.dims, outp = y.dims;
    size_t t = inp.size(), m = outp.size();
    auto refuse = [&] {
      return support::err(kernel_failed(fmt::format("Expand: input shape {} not broadcastable to {}",
                                                   dims_text(inp), dims_text(outp))));
    };
    // An output of lower rank would silently drop the leading input axes.
    if (m < t) return refuse();
    // The input's own strides along matching axes, 0 along broadcast ones,
    // so the input is read in place whatever its layout.
    std::vector<int64_t> steps(m, 0);
    for (size_t j = m - t; j < m; ++j) {
      size_t k = j - (m - t);
      if (inp[k] == outp[j]) steps[j] = x.strides[k];
      else if (inp[k] != 1) return refuse();
    }
    auto n = guarded_shape_product(outp, "Expand", "output element count");
    uint64_t bytes = 0;
    if (n.is_err() || __builtin_mul_overflow(n.value(), w, &bytes))
      return support::err(shape_overflow_error("Expand", "output byte count"));
    OutputBytes dst = DOVRA_TRY(OutputBytes::open(y, bytes, x.data, x.extent));
    if (bytes != 0) gather_strided(x.data + x.byte_offset, outp, steps, w, dst.data());
    return dst.finish();
  }
};

}  // namespace

EpResult<std::unique_ptr<ep::Kernel>> create_expand_kernel(const ir::Node&, InputShapes) {
  return box_kernel(ExpandKernel());
}

}  // namespace dovra::ep_cpu
