// Where: each output element comes from x or y by a broadcast Bool
// condition. Elements move as raw bytes, so every fixed-width type works;
// the three operand offsets advance together with one multi-index.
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

// Per output axis, the element stride to step in an operand aligned right
// against the output; 0 where the operand broadcasts.
EpResult<std::vector<uint64_t>> where_broadcast_strides(std::span<const uint64_t> dims,
                                                        std::span<const uint64_t> out_dims) {
  size_t r = out_dims.size(), q = dims.size();
  // Shape inference never makes an operand outrank the output; an operand
  // that does could only be read partially, so it is refused.
  if (q > r)
    return err(kernel_failed(fmt::format(
        "Where: operand shape {} is not broadcast-compatible with output shape {}. WHY: the "
        "operand has {} dims but the output only {}. HOW: reshape the operand to broadcast "
        "against the output.",
        dims_text(dims), dims_text(out_dims), q, r)));
  std::vector<uint64_t> own = row_major_strides(dims);
  std::vector<uint64_t> s(r, 0);
  for (size_t i = r - q; i < r; ++i) {
    uint64_t e = dims[i - (r - q)];
    if (e == out_dims[i]) {
      s[i] = own[i - (r - q)];
    } else if (e != 1) {
      return err(kernel_failed(fmt::format(
          "Where: operand shape {} is not broadcast-compatible with output shape {}. WHY: axis {} "
          "has extent {}, expected 1 or {}. HOW: reshape the operand to broadcast against the "
          "output.",
          dims_text(dims), dims_text(out_dims), i, e, out_dims[i])));
    }
  }
  return s;
}

class WhereKernel final : public CpuKernel<> {
 public:

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("Where", in.size(), 3, 3, out.size(), 1));
    const ep::TensorView &c = in[0], &x = in[1], &yv = in[2];
    const ep::TensorViewMut& o = out[0];
    if (c.dtype != ir::DataType::Bool)
      return err(kernel_failed(fmt::format(
          "Where: condition must be Bool, got {}. WHY: `Where` selects on a boolean mask. HOW: "
          "pass a Bool condition tensor.",
          ir::data_type_name(c.dtype))));
    if (x.dtype != o.dtype || yv.dtype != o.dtype)
      return err(kernel_failed(fmt::format(
          "Where: branch dtypes {}/{} must match output dtype {}. WHY: both branches feed one "
          "typed output. HOW: cast x and y to the output dtype.",
          ir::data_type_name(x.dtype), ir::data_type_name(yv.dtype),
          ir::data_type_name(o.dtype))));
    uint64_t w = DOVRA_TRY(fixed_element_width(o.dtype));
    std::vector<uint64_t> cs = DOVRA_TRY(where_broadcast_strides(c.dims, o.dims));
    std::vector<uint64_t> xs = DOVRA_TRY(where_broadcast_strides(x.dims, o.dims));
    std::vector<uint64_t> ys = DOVRA_TRY(where_broadcast_strides(yv.dims, o.dims));
    std::vector<uint8_t> cb = DOVRA_TRY(read_input_bytes(c));
    std::vector<uint8_t> xb = DOVRA_TRY(read_input_bytes(x));
    std::vector<uint8_t> yb = DOVRA_TRY(read_input_bytes(yv));
    auto n = checked_product(o.dims);
    if (!n || *n > UINT64_MAX / w) return err(shape_overflow_error("Where", "output byte count"));
    std::vector<uint8_t> buf(*n * w);
    if (*n > 0) {
      size_t r = o.dims.size();
      // The innermost axis runs as a loop, the outer ones through the
      // odometer; each operand's offset is its strides against the index.
      std::vector<uint64_t> idx(r == 0 ? 0 : r - 1, 0);
      const uint64_t inner = r == 0 ? 1 : o.dims[r - 1];
      const uint64_t ci = r == 0 ? 0 : cs[r - 1], xi = r == 0 ? 0 : xs[r - 1], yi = r == 0 ? 0 : ys[r - 1];
      uint8_t* dst = buf.data();
      do {
        uint64_t co = 0, xo = 0, yo = 0;
        for (size_t k = 0; k < idx.size(); ++k) {
          co += idx[k] * cs[k];
          xo += idx[k] * xs[k];
          yo += idx[k] * ys[k];
        }
        for (uint64_t e = 0; e < inner; ++e, co += ci, xo += xi, yo += yi) {
          const uint8_t* src = cb[co] != 0 ? xb.data() + xo * w : yb.data() + yo * w;
          std::memcpy(dst, src, w);
          dst += w;
        }
      } while (strided_index_increment(std::span(o.dims).first(idx.size()), idx));
    }
    return write_output_bytes(o, buf);
  }
};

}  // namespace

CreateResult create_where_kernel(const ir::Node&, InputShapes) { return box_kernel(WhereKernel()); }

}  // namespace dovra::ep_cpu
