// CumSum and CumProd: running sums and products along one axis, optionally
// exclusive and reversed. 16-bit floats accumulate in f32 unrounded and are
// rounded on every store; integers wrap.
#include <fmt/format.h>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/scans/scans.hpp"
#include "dovra-ep-cpu/typed_views.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;
using DT = ir::DataType;

enum class CumKind { Sum, Product };

// Element type E stored, accumulated as A; `widen` and `narrow` map between.
template <class E, class A, class Widen, class Narrow>
void cumulative_lanes(std::vector<E>& v, uint64_t outer, uint64_t len, uint64_t inner,
                      bool exclusive, bool reverse, CumKind kind, Widen widen, Narrow narrow) {
  if (inner == 0 || len == 0) return;
  auto combine = [kind](A acc, A x) -> A {
    if constexpr (std::is_integral_v<A>) {
      using U = std::make_unsigned_t<A>;
      return static_cast<A>(kind == CumKind::Sum ? static_cast<U>(acc) + static_cast<U>(x)
                                                 : static_cast<U>(acc) * static_cast<U>(x));
    } else {
      return kind == CumKind::Sum ? acc + x : acc * x;
    }
  };
  for (uint64_t o = 0; o < outer; ++o)
    for (uint64_t i = 0; i < inner; ++i) {
      A acc = kind == CumKind::Sum ? A(0) : A(1);
      for (uint64_t s = 0; s < len; ++s) {
        uint64_t k = reverse ? len - 1 - s : s;
        E& e = v[(o * len + k) * inner + i];
        A x = widen(e);
        if (exclusive) {
          e = narrow(acc);
          acc = combine(acc, x);
        } else {
          acc = combine(acc, x);
          e = narrow(acc);
        }
      }
    }
}

// The half types accumulate in f32, the others in their own type.
template <class N>
EpResult<void> run_typed(const ep::TensorView& x, const ep::TensorViewMut& y, uint64_t outer,
                         uint64_t len, uint64_t inner, bool excl, bool rev, CumKind kind) {
  using E = typename N::Stored;
  std::vector<E> v = DOVRA_TRY(N::read(x));
  using A = typename N::Acc;
  cumulative_lanes<E, A>(v, outer, len, inner, excl, rev, kind, [](E e) { return N::widen(e); },
                         [](A a) { return N::narrow(a); });
  return N::write(y, v);
}

EpResult<void> cumulative_execute(std::string_view name, std::span<const ep::TensorView> in,
                                  std::span<ep::TensorViewMut> out, bool excl, bool rev, CumKind kind) {
  DOVRA_TRY(check_arity(name, in.size(), 2, 2, out.size(), 1));
  const ep::TensorView& x = in[0];
  const ep::TensorViewMut& y = out[0];
  std::vector<int64_t> axis = DOVRA_TRY(read_index_input_i64(in[1]));
  if (axis.size() != 1)
    return err(kernel_failed(fmt::format("{}: axis must contain exactly one element", name)));
  auto a = support::normalize_axis(axis[0], x.dims.size());
  if (!a) return err(kernel_failed(fmt::format("{}: axis out of range", name)));
  if (y.dtype != x.dtype) return err(kernel_failed(fmt::format("{}: output dtype must match input", name)));
  uint64_t outer = 1, inner = 1, len = x.dims[*a];
  for (size_t i = 0; i < *a; ++i) outer *= x.dims[i];
  for (size_t i = *a + 1; i < x.dims.size(); ++i) inner *= x.dims[i];
  std::optional<EpResult<void>> r;
  visit_element_type<DT::Float32, DT::Float64, DT::Float16, DT::BFloat16, DT::Int32, DT::Int64,
                     DT::Uint32, DT::Uint64>(x.dtype, [&](auto n) {
    r.emplace(run_typed<decltype(n)>(x, y, outer, len, inner, excl, rev, kind));
  });
  if (r) return std::move(*r);
  return err(kernel_failed(fmt::format("{}: unsupported dtype {}", name, ir::data_type_name(x.dtype))));
}

class CumulativeKernel final : public CpuKernel<> {
 public:
  CumulativeKernel(std::string_view name, CumKind kind, bool excl, bool rev)
      : name_(name), kind_(kind), exclusive_(excl), reverse_(rev) {}
  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    return cumulative_execute(name_, in, out, exclusive_, reverse_, kind_);
  }

 private:
  std::string_view name_;
  CumKind kind_;
  bool exclusive_, reverse_;
};

bool flag(const ir::Node& node, std::string_view name) {
  const int64_t* v = lenient_int_attribute(node, name);
  return v != nullptr && *v != 0;
}

}  // namespace

CreateResult create_cumsum_kernel(const ir::Node& node, InputShapes) {
  return box_kernel(CumulativeKernel("CumSum", CumKind::Sum, flag(node, "exclusive"), flag(node, "reverse")));
}
CreateResult create_cumprod_kernel(const ir::Node& node, InputShapes) {
  return box_kernel(CumulativeKernel("CumProd", CumKind::Product, flag(node, "exclusive"), flag(node, "reverse")));
}

}  // namespace dovra::ep_cpu
