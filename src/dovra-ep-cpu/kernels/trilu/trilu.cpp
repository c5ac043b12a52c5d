// Trilu: keeps the upper or lower triangle of every matrix of the last two
// axes (relative to diagonal k) and zeroes the rest, moving raw bytes.
#include <fmt/format.h>

#include <cstring>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/trilu/trilu.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;

class TriluKernel final : public CpuKernel<> {
 public:
  explicit TriluKernel(bool upper) : upper_(upper) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("Trilu", in.size(), 1, 2, out.size(), 1));
    int64_t k = 0;
    if (in.size() == 2 && in[1].data != nullptr) {
      if (in[1].dtype != ir::DataType::Int64 || !in[1].dims.empty())
        return err(kernel_failed("Trilu: k input must be a scalar Int64 tensor"));
      k = DOVRA_TRY(read_index_input_i64(in[1])).at(0);
    }
    const ep::TensorView& x = in[0];
    if (x.dims.size() < 2) return err(kernel_failed("Trilu: input must have rank of at least 2"));
    const ep::TensorViewMut& y = out[0];
    if (y.dtype != x.dtype || !std::equal(y.dims.begin(), y.dims.end(), x.dims.begin(), x.dims.end()))
      return err(kernel_failed("Trilu: output must have the input's dtype and shape"));
    uint64_t e = DOVRA_TRY(fixed_element_width(x.dtype));
    size_t r = x.dims.size();
    uint64_t rows = x.dims[r - 2], cols = x.dims[r - 1], batch = 1;
    for (size_t i = 0; i + 2 < r; ++i) batch *= x.dims[i];
    std::vector<uint8_t> xb = DOVRA_TRY(read_input_bytes(x));
    std::vector<uint8_t> buf(xb.size());
    if (batch && rows && cols)
      for (uint64_t m = 0; m < batch; ++m)
        for (uint64_t i = 0; i < rows; ++i) {
          // Kept columns form one run: j >= i + k (upper) or j <= i + k
          // (lower), clamped to the row; computed at 128 bits so any k works.
          __int128 lim = static_cast<__int128>(i) + k;
          __int128 lo = upper_ ? lim : 0, hi = upper_ ? static_cast<__int128>(cols) - 1 : lim;
          if (lo < 0) lo = 0;
          if (hi > static_cast<__int128>(cols) - 1) hi = static_cast<__int128>(cols) - 1;
          if (lo > hi) continue;
          uint64_t off = ((m * rows + i) * cols + static_cast<uint64_t>(lo)) * e;
          std::memcpy(buf.data() + off, xb.data() + off, static_cast<uint64_t>(hi - lo + 1) * e);
        }
    return write_output_bytes(y, buf);
  }

 private:
  bool upper_;
};

}  // namespace

CreateResult create_trilu_kernel(const ir::Node& node, InputShapes) {
  const int64_t* u = lenient_int_attribute(node, "upper");
  return box_kernel(TriluKernel(u == nullptr || *u != 0));
}

}  // namespace dovra::ep_cpu
