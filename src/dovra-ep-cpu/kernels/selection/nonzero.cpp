// NonZero: the coordinates of the non-zero elements, one row per axis.
// -0.0 counts as zero and NaN as non-zero.
//
// How many elements are non-zero is known only once the data is read, so
// the kernel sizes its output itself: a session takes it through the
// kernel-sized run, where nothing before the step can tell the shape.
#include <fmt/format.h>

#include <cstring>

#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/selection/selection.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;

// Flat positions of the non-zero elements of a Bool or floating-point
// tensor. Each element is compared in its own type (the half types widen
// exactly), so a Float64 too small for f32 still counts as non-zero.
EpResult<std::vector<uint64_t>> non_zero_positions(const ep::TensorView& x) {
  std::vector<uint64_t> hits;
  if (x.dtype == ir::DataType::Bool) {
    std::vector<uint8_t> b = DOVRA_TRY(expect_byte_view(x, ir::DataType::Bool));
    for (uint64_t p = 0; p < b.size(); ++p)
      if (b[p] != 0) hits.push_back(p);
    return hits;
  }
  std::optional<ep::EpError> failed;
  bool known = visit_float_type(x.dtype, [&](auto e) {
    using E = decltype(e);
    auto values = E::read(x);
    if (!values) {
      failed = std::move(values).error();
      return;
    }
    for (uint64_t p = 0; p < values->size(); ++p)
      if (E::widen((*values)[p]) != 0) hits.push_back(p);
  });
  if (!known) return err(kernel_failed(unsupported_element_type_text("NonZero", x.dtype)));
  if (failed) return err(std::move(*failed));
  return hits;
}

EpResult<ep::OwnedTensor> run_non_zero(const ep::TensorView& x) {
  std::vector<uint64_t> hits = DOVRA_TRY(non_zero_positions(x));
  std::vector<uint64_t> strides = row_major_strides(x.dims);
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
  ep::OwnedTensor t;
  t.dtype = ir::DataType::Int64;
  t.dims = {r, n};
  t.bytes.resize(coords.size() * 8);
  if (!t.bytes.empty()) std::memcpy(t.bytes.data(), coords.data(), t.bytes.size());
  return t;
}

class NonZeroKernel final : public CpuKernel<> {
 public:
  bool has_kernel_sized_outputs() const override { return true; }

  EpResult<std::vector<ep::OwnedTensor>> execute_kernel_sized(
      std::span<const ep::TensorView> in, std::span<const bool> requested) const override {
    DOVRA_TRY(check_arity("NonZero", in.size(), 1, 1, requested.size(), 1));
    std::vector<ep::OwnedTensor> r;
    r.push_back(DOVRA_TRY(run_non_zero(in[0])));
    return r;
  }

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("NonZero", in.size(), 1, 1, out.size(), 1));
    if (out[0].dtype != ir::DataType::Int64) return err(kernel_failed("NonZero: output must be Int64"));
    ep::OwnedTensor t = DOVRA_TRY(run_non_zero(in[0]));
    const ep::TensorViewMut& y = out[0];
    if (!std::equal(y.dims.begin(), y.dims.end(), t.dims.begin(), t.dims.end()))
      return err(kernel_failed(fmt::format("NonZero: output must have shape {}, got {}", dims_text(t.dims),
                                           dims_text(y.dims))));
    return write_output_bytes(y, t.bytes);
  }
};

}  // namespace

CreateResult create_nonzero_kernel(const ir::Node&, InputShapes) { return box_kernel(NonZeroKernel()); }

}  // namespace dovra::ep_cpu
