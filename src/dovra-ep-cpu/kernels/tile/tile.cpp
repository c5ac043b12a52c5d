// Tile: the input repeated along every axis. Raw bytes, so every
// fixed-width type works; each output row of the last axis is assembled
// from whole copies of the matching input row.
#include <fmt/format.h>

#include <cstring>

#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/tile/tile.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;

class TileKernel final : public CpuKernel<> {
 public:

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("Tile", in.size(), 2, 2, out.size(), 1));
    const ep::TensorView& x = in[0];
    const ep::TensorViewMut& y = out[0];
    std::vector<int64_t> reps = DOVRA_TRY(read_index_input_i64(in[1]));
    bool ok = reps.size() == x.dims.size();
    for (int64_t v : reps) ok = ok && v >= 0;
    if (!ok) return err(kernel_failed("Tile: repeats must be non-negative and match input rank"));
    if (y.dtype != x.dtype) return err(kernel_failed("Tile: output dtype must match input"));
    uint64_t w = DOVRA_TRY(fixed_element_width(x.dtype));
    std::vector<uint8_t> xb = DOVRA_TRY(read_input_bytes(x));
    size_t r = x.dims.size();
    bool shape_ok = y.dims.size() == r;
    for (size_t i = 0; shape_ok && i < r; ++i) {
      uint64_t p = 0;
      shape_ok = !__builtin_mul_overflow(x.dims[i], static_cast<uint64_t>(reps[i]), &p) &&
                 p == y.dims[i];
    }
    if (!shape_ok) return err(kernel_failed("Tile: output shape does not match repeats"));
    auto n = checked_product(y.dims);
    if (!n || *n > UINT64_MAX / w) return err(shape_overflow_error("Tile", "output byte count"));
    std::vector<uint8_t> buf(*n * w);
    if (*n > 0) {
      if (r == 0) {
        std::memcpy(buf.data(), xb.data(), w);
      } else {
        // One output row of the last axis at a time: the source row is found
        // from the leading output coordinates modulo the input dims, then
        // laid down repeats times.
        std::vector<uint64_t> in_strides = row_major_strides(x.dims);
        uint64_t in_row = x.dims[r - 1] * w, out_row = y.dims[r - 1] * w;
        uint64_t rows = *n / y.dims[r - 1];
        std::vector<uint64_t> lead(y.dims.begin(), y.dims.end() - 1), idx(r - 1, 0);
        uint8_t* dst = buf.data();
        for (uint64_t row = 0; row < rows; ++row) {
          uint64_t src = 0;
          for (size_t k = 0; k + 1 < r; ++k) src += (idx[k] % x.dims[k]) * in_strides[k];
          for (uint64_t off = 0; off < out_row; off += in_row)
            std::memcpy(dst + off, xb.data() + src * w, in_row);
          dst += out_row;
          strided_index_increment(lead, idx);
        }
      }
    }
    return write_output_bytes(y, buf);
  }
};

}  // namespace

CreateResult create_tile_kernel(const ir::Node&, InputShapes) { return box_kernel(TileKernel()); }

}  // namespace dovra::ep_cpu
