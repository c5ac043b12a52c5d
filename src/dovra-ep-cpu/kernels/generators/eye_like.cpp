// EyeLike: a 2-D tensor of the input's shape with ones on diagonal k. The
// input's values are never read.
#include <fmt/format.h>

#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/generators/generators.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;
using DT = ir::DataType;

template <class E>
std::vector<E> eye(uint64_t rows, uint64_t cols, int64_t k, E one) {
  std::vector<E> v(rows * cols, E{});
  for (uint64_t i = 0; i < rows; ++i) {
    int64_t j = 0;
    if (__builtin_add_overflow(static_cast<int64_t>(i), k, &j)) continue;
    if (j >= 0 && static_cast<uint64_t>(j) < cols) v[i * cols + static_cast<uint64_t>(j)] = one;
  }
  return v;
}

class EyeLikeKernel final : public CpuKernel<StridedInputs::None> {
 public:
  EyeLikeKernel(int64_t k, std::optional<DT> dtype) : k_(k), dtype_(dtype) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("EyeLike", in.size(), 1, 1, out.size(), 1));
    const ep::TensorView& x = in[0];
    if (x.dims.size() != 2) return err(kernel_failed("EyeLike: input must be rank 2"));
    const ep::TensorViewMut& y = out[0];
    if (y.dims.size() != 2 || y.dims[0] != x.dims[0] || y.dims[1] != x.dims[1])
      return err(kernel_failed("EyeLike: output shape must match input"));
    DT t = dtype_.value_or(x.dtype);
    if (y.dtype != t)
      return err(kernel_failed(fmt::format("EyeLike: output dtype {} does not match expected {}",
                                          ir::data_type_name(y.dtype), ir::data_type_name(t))));
    uint64_t r = y.dims[0], c = y.dims[1];
    if (r != 0 && c > UINT64_MAX / r) return err(shape_overflow_error("EyeLike", "output element count"));
    if (t == DT::Bool) return write_output_bytes(y, eye<uint8_t>(r, c, k_, 1));
    std::optional<EpResult<void>> res;
    visit_numeric_type(t, [&](auto e) {
      using E = decltype(e);
      res.emplace(E::write(y, eye<typename E::Stored>(r, c, k_, E::narrow(1))));
    });
    if (res) return std::move(*res);
    return err(unsupported_element_type_error("EyeLike", t));
  }

 private:
  int64_t k_;
  std::optional<DT> dtype_;
};

}  // namespace

CreateResult create_eye_like_kernel(const ir::Node& node, InputShapes) {
  int64_t k = 0;
  if (const ir::AttributeValue* a = node.attribute("k")) {
    const int64_t* v = a->as_int();
    if (v == nullptr) return err(kernel_failed("EyeLike: `k` must be an integer"));
    k = *v;
  }
  std::optional<DT> dtype;
  if (const ir::AttributeValue* a = node.attribute("dtype")) {
    const int64_t* v = a->as_int();
    if (v == nullptr) return err(kernel_failed("EyeLike: `dtype` must be an integer"));
    if (*v < 1 || *v > 26) return err(kernel_failed(fmt::format("EyeLike: invalid dtype {}", *v)));
    dtype = static_cast<DT>(*v);
  }
  return box_kernel(EyeLikeKernel(k, dtype));
}

}  // namespace dovra::ep_cpu
