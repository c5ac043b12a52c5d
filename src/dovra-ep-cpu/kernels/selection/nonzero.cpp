// NonZero: the coordinates of the non-zero elements, one row per axis.
// -0.0 counts as zero and NaN as non-zero.
#include <fmt/format.h>

#include <cstring>

#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/selection/selection.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;

class NonZeroKernel final : public CpuKernel<> {
 public:

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("NonZero", in.size(), 1, 1, out.size(), 1));
    if (out[0].dtype != ir::DataType::Int64) return err(kernel_failed("NonZero: output must be Int64"));
    const ep::TensorView& x = in[0];
    std::vector<uint64_t> strides = row_major_strides(x.dims);
    std::vector<uint64_t> hits;
    if (x.dtype == ir::DataType::Bool) {
      std::vector<uint8_t> b = DOVRA_TRY(expect_byte_view(x, ir::DataType::Bool));
      for (uint64_t p = 0; p < b.size(); ++p)
        if (b[p] != 0) hits.push_back(p);
    } else {
      F32Input v = DOVRA_TRY(kernel_input_as_f32("NonZero", x));
      std::span<const float> f = v.values();
      for (uint64_t p = 0; p < f.size(); ++p)
        if (f[p] != 0.0f) hits.push_back(p);
    }
    size_t r = x.dims.size();
    uint64_t n = hits.size();
    std::vector<int64_t> coords(r * n);
    for (uint64_t m = 0; m < n; ++m) {
      uint64_t rem = hits[m];
      for (size_t k = 0; k < r; ++k) {
        coords[k * n + m] = static_cast<int64_t>(rem / strides[k]);
        rem %= strides[k];
      }
    }
    std::vector<uint8_t> bytes(coords.size() * 8);
    if (!bytes.empty()) std::memcpy(bytes.data(), coords.data(), bytes.size());
    return write_output_bytes(out[0], bytes);
  }
};

}  // namespace

CreateResult create_nonzero_kernel(const ir::Node&, InputShapes) { return box_kernel(NonZeroKernel()); }

}  // namespace dovra::ep_cpu
