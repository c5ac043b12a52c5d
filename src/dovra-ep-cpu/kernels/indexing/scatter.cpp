// ScatterND and ScatterElements: a private copy of the data receives the
// updates one after the other, in row-major order of the indices, so
// repeated indices have a defined result; every index is range-checked
// before it is used and the output is stored only after the last update.
#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/kernels/indexing/scatter.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/gather/gather.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/indexing/indexing.hpp"
#include "dovra-ep-cpu/typed_views.hpp"
#include "dovra-support/axis.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep_cpu {

using ep::EpResult;
using support::err;
using DT = ir::DataType;

EpResult<ScatterReduction> parse_reduction(std::string_view op, const ir::Node& node) {
  const ir::AttributeValue* a = node.attribute("reduction");
  if (a == nullptr) return ScatterReduction::None;
  std::optional<std::string_view> text = a->as_str();
  if (!text) return ScatterReduction::None;
  if (*text == "none") return ScatterReduction::None;
  if (*text == "add") return ScatterReduction::Add;
  if (*text == "mul") return ScatterReduction::Mul;
  if (*text == "max") return ScatterReduction::Max;
  if (*text == "min") return ScatterReduction::Min;
  return err(kernel_failed(fmt::format("{}: unsupported reduction {}", op, support::debug_str(*text))));
}

EpResult<uint64_t> normalize_axis(std::string_view op, int64_t axis, uint64_t rank) {
  auto a = support::normalize_axis(axis, rank);
  if (!a) return err(kernel_failed(fmt::format("{}: axis out of range", op)));
  return static_cast<uint64_t>(*a);
}

namespace {

// How one element type is read, written and combined.
template <class E>
struct FloatCombine {
  static E canonical_nan() { return std::numeric_limits<E>::quiet_NaN(); }
  static E apply(ScatterReduction r, E c, E u) {
    switch (r) {
      case ScatterReduction::None: return u;
      case ScatterReduction::Add: return c + u;
      case ScatterReduction::Mul: return c * u;
      case ScatterReduction::Max:
        if (std::isnan(c) || std::isnan(u)) return canonical_nan();
        return c > u ? c : u;
      case ScatterReduction::Min:
        if (std::isnan(c) || std::isnan(u)) return canonical_nan();
        return c < u ? c : u;
    }
    return u;
  }
};

template <class E>
struct IntCombine {
  static E apply(ScatterReduction r, E c, E u) {
    using U = std::make_unsigned_t<E>;
    switch (r) {
      case ScatterReduction::None: return u;
      // Wrapping arithmetic through the unsigned type: no signed overflow.
      case ScatterReduction::Add: return static_cast<E>(static_cast<U>(c) + static_cast<U>(u));
      case ScatterReduction::Mul:
        return static_cast<E>(static_cast<U>(static_cast<uint64_t>(static_cast<U>(c)) *
                                             static_cast<uint64_t>(static_cast<U>(u))));
      case ScatterReduction::Max: return c > u ? c : u;
      case ScatterReduction::Min: return c < u ? c : u;
    }
    return u;
  }
};

// 16-bit floats: computed in f32 and narrowed after every update; None
// keeps the update's bits.
template <bool Bf16>
struct HalfCombine {
  static uint16_t apply(ScatterReduction r, uint16_t c, uint16_t u) {
    if (r == ScatterReduction::None) return u;
    float fc = Bf16 ? bf16_to_f32_value(c) : f16_to_f32_value(c);
    float fu = Bf16 ? bf16_to_f32_value(u) : f16_to_f32_value(u);
    if (r == ScatterReduction::Max || r == ScatterReduction::Min) {
      if (std::isnan(fc) || std::isnan(fu)) return Bf16 ? 0x7FC0 : 0x7E00;
      bool keep_c = r == ScatterReduction::Max ? fc > fu : fc < fu;
      return keep_c ? c : u;
    }
    float v = r == ScatterReduction::Add ? fc + fu : fc * fu;
    return Bf16 ? f32_to_bf16_value(v) : f32_to_f16_value(v);
  }
};

// One element type's accessor, writer and combination.
template <class E, class Combine>
struct Ops {
  using Elem = E;
  EpResult<std::vector<E>> (*read)(const ep::TensorView&);
  EpResult<void> (*write)(const ep::TensorViewMut&, std::span<const E>);
};

// The combination of an element type: the half types in f32, the other
// floats in themselves, the integers wrapping.
template <class T>
auto combine_of() {
  using S = typename T::Stored;
  if constexpr (!std::is_same_v<S, typename T::Acc>)
    return HalfCombine<T::kType == DT::BFloat16>{};
  else if constexpr (std::is_floating_point_v<S>)
    return FloatCombine<S>{};
  else
    return IntCombine<S>{};
}

// Runs `body` with the typed read/write/combine of `dtype`; nullopt when the
// type has no scatter body.
template <class Body>
std::optional<EpResult<void>> with_scatter_type(DT dtype, Body&& body) {
  std::optional<EpResult<void>> r;
  visit_numeric_type(dtype, [&](auto e) {
    using T = decltype(e);
    using Combine = decltype(combine_of<T>());
    r.emplace(body(Ops<typename T::Stored, Combine>{&T::read, &T::write}, Combine{}));
  });
  return r;
}

class ScatterNDKernel final : public CpuKernel<> {
 public:
  explicit ScatterNDKernel(ScatterReduction r) : reduction_(r) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("ScatterND", in.size(), 3, 3, out.size(), 1));
    const ep::TensorView &data = in[0], &ind = in[1], &upd = in[2];
    const ep::TensorViewMut& y = out[0];
    ScatterReduction red = reduction_;
    auto r = with_scatter_type(data.dtype, [&](auto ops, auto comb) -> EpResult<void> {
      using E = typename decltype(ops)::Elem;
      if (ind.dtype != DT::Int64) return err(kernel_failed("ScatterND: indices must be Int64"));
      if (upd.dtype != data.dtype || y.dtype != data.dtype)
        return err(kernel_failed("ScatterND: data, updates, and output must share a dtype"));
      size_t q = ind.dims.size(), rank = data.dims.size();
      if (q == 0) return err(kernel_failed("ScatterND: indices must have rank at least 1"));
      if (!same_dims(y.dims, data.dims)) return err(kernel_failed("ScatterND: output shape must match data"));
      uint64_t k = ind.dims[q - 1];
      if (k > rank)
        return err(kernel_failed(fmt::format("ScatterND: index tuple length {} exceeds data rank {}", k, rank)));
      std::vector<uint64_t> expected(ind.dims.begin(), ind.dims.end() - 1);
      expected.insert(expected.end(), data.dims.begin() + static_cast<ptrdiff_t>(k), data.dims.end());
      if (!same_dims(upd.dims, expected))
        return err(kernel_failed(fmt::format("ScatterND: updates shape {} must be {}",
                                            dims_text(upd.dims), dims_text(expected))));
      uint64_t n = 1, s = 1;
      for (size_t i = 0; i + 1 < q; ++i) n *= ind.dims[i];
      for (size_t i = k; i < rank; ++i) s *= data.dims[i];
      std::vector<E> w = DOVRA_TRY(ops.read(data));
      std::vector<int64_t> idx = DOVRA_TRY(read_index_input_i64(ind));
      std::vector<E> u = DOVRA_TRY(ops.read(upd));
      std::vector<uint64_t> strides = row_major_strides(data.dims);
      for (uint64_t t = 0; t < n; ++t) {
        uint64_t o = 0;
        for (uint64_t j = 0; j < k; ++j) {
          int64_t v = idx[t * k + j];
          auto pos = wrap_index(v, data.dims[j]);
          if (!pos)
            return err(kernel_failed(
                fmt::format("ScatterND: index {} out of range at tuple dimension {}", v, j)));
          o += *pos * strides[j];
        }
        if (s == 0) continue;  // every tuple is still checked
        const E* src = u.data() + t * s;
        E* dst = w.data() + o;
        if (red == ScatterReduction::None) {
          std::copy(src, src + s, dst);
        } else {
          for (uint64_t e = 0; e < s; ++e) dst[e] = comb.apply(red, dst[e], src[e]);
        }
      }
      return ops.write(y, w);
    });
    if (!r) return err(unsupported_element_type_error("ScatterND", data.dtype));
    return std::move(*r);
  }

 private:
  ScatterReduction reduction_;
};

class ScatterElementsKernel final : public CpuKernel<> {
 public:
  ScatterElementsKernel(int64_t axis, ScatterReduction r) : axis_(axis), reduction_(r) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("ScatterElements", in.size(), 3, 3, out.size(), 1));
    const ep::TensorView &data = in[0], &ind = in[1], &upd = in[2];
    const ep::TensorViewMut& y = out[0];
    ScatterReduction red = reduction_;
    int64_t axis = axis_;
    auto r = with_scatter_type(data.dtype, [&](auto ops, auto comb) -> EpResult<void> {
      using E = typename decltype(ops)::Elem;
      if (ind.dtype != DT::Int64) return err(kernel_failed("ScatterElements: indices must be Int64"));
      if (upd.dtype != data.dtype || y.dtype != data.dtype)
        return err(kernel_failed("ScatterElements: data, updates, and output must share a dtype"));
      size_t rank = data.dims.size();
      if (!same_dims(ind.dims, upd.dims) || ind.dims.size() != rank)
        return err(kernel_failed("ScatterElements: indices and updates must have equal rank and shape"));
      if (!same_dims(y.dims, data.dims))
        return err(kernel_failed("ScatterElements: output shape must match data"));
      uint64_t a = DOVRA_TRY(normalize_axis("ScatterElements", axis, rank));
      for (size_t d = 0; d < rank; ++d)
        if (d != a && ind.dims[d] > data.dims[d])
          return err(kernel_failed(
              fmt::format("ScatterElements: indices dimension {} exceeds data dimension {} at axis {}",
                          ind.dims[d], data.dims[d], d)));
      std::vector<E> w = DOVRA_TRY(ops.read(data));
      std::vector<int64_t> idx = DOVRA_TRY(read_index_input_i64(ind));
      std::vector<E> u = DOVRA_TRY(ops.read(upd));
      std::vector<uint64_t> is = row_major_strides(ind.dims), ds = row_major_strides(data.dims);
      for (uint64_t p = 0; p < idx.size(); ++p) {
        uint64_t o = 0, rem = p;
        for (size_t d = 0; d < rank; ++d) {
          uint64_t c = rem / is[d];
          rem %= is[d];
          if (d == a) {
            auto pos = wrap_index(idx[p], data.dims[a]);
            if (!pos)
              return err(kernel_failed(
                  fmt::format("ScatterElements: index {} out of range at axis {}", idx[p], a)));
            c = *pos;
          }
          o += c * ds[d];
        }
        w[o] = comb.apply(red, w[o], u[p]);
      }
      return ops.write(y, w);
    });
    if (!r) return err(unsupported_element_type_error("ScatterElements", data.dtype));
    return std::move(*r);
  }

 private:
  int64_t axis_;
  ScatterReduction reduction_;
};

}  // namespace

CreateResult create_scatter_nd_kernel(const ir::Node& node, InputShapes) {
  ScatterReduction r = DOVRA_TRY(parse_reduction("ScatterND", node));
  return box_kernel(ScatterNDKernel(r));
}

CreateResult create_scatter_elements_kernel(const ir::Node& node, InputShapes) {
  const int64_t* a = lenient_int_attribute(node, "axis");
  ScatterReduction r = DOVRA_TRY(parse_reduction("ScatterElements", node));
  return box_kernel(ScatterElementsKernel(a != nullptr ? *a : 0, r));
}

}  // namespace dovra::ep_cpu
