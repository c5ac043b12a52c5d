// ArgMax and ArgMin: choose the element type's body, read input 0 in its own
// type (Float16 and BFloat16 widened exactly, which keeps their order), and
// write the positions as Int64.
#include <cstring>

#include <fmt/format.h>

#include "dovra-ep-api/device_buffer.hpp"
#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/reduce/arg_reduce.hpp"
#include "dovra-ep-cpu/ops/reduce.hpp"
#include "dovra-ep-cpu/tensor_walk.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;

// Input 0's elements of T in logical order: in place when the view is
// contiguous host memory, else gathered into a list of its own.
template <class T>
struct TypedElements {
  std::vector<T> owned;
  std::span<const T> values;
};

template <class T>
ep::EpResult<TypedElements<T>> read_elements(const ep::TensorView& x) {
  TypedElements<T> e;
  if (x.is_contiguous() && ep::is_host_visible(x.device.device_type)) {
    DOVRA_TRY(x.check_raw_layout());
    checked_view_elements(x, sizeof(T));
    e.values = x.contiguous_span<T>();
    return e;
  }
  std::vector<uint8_t> bytes = DOVRA_TRY(read_input_bytes(x));
  e.owned.resize(bytes.size() / sizeof(T));
  if (!bytes.empty()) std::memcpy(e.owned.data(), bytes.data(), bytes.size());
  e.values = e.owned;
  return e;
}

struct ArgGeometry {
  uint64_t outer = 1, f = 1, inner = 1;
};

ep::EpResult<ArgGeometry> arg_geometry(std::string_view name, const ep::TensorView& x,
                                       int64_t axis) {
  const std::optional<uint64_t> r = support::normalize_axis(axis, x.dims.size());
  if (!r)
    return support::err(ep::EpError::kernel_failed(fmt::format("{}: axis out of range", name)));
  ArgGeometry g;
  g.f = x.dims[*r];
  if (g.f == 0)
    return support::err(
        ep::EpError::kernel_failed(fmt::format("{}: reduced axis must be non-empty", name)));
  for (uint64_t i = 0; i < *r; ++i) g.outer *= x.dims[i];
  for (uint64_t i = *r + 1; i < x.dims.size(); ++i) g.inner *= x.dims[i];
  return g;
}

ep::EpResult<void> store_positions(const ep::TensorViewMut& out, std::span<const int64_t> pos) {
  std::vector<uint8_t> bytes(pos.size() * 8);
  if (!pos.empty()) std::memcpy(bytes.data(), pos.data(), bytes.size());
  return write_output_bytes(out, bytes);
}

template <class T>
ep::EpResult<void> arg_typed(const ArgReduceSettings& s, std::string_view name,
                             const ep::TensorView& x, const ep::TensorViewMut& out,
                             std::span<const T> values) {
  ArgGeometry g = DOVRA_TRY(arg_geometry(name, x, s.axis));
  std::vector<int64_t> pos(g.outer * g.inner);
  arg_reduce<T>(values.data(), g.outer, g.f, g.inner, {s.select_min, s.select_last_index},
                pos.data());
  return store_positions(out, pos);
}

template <class T>
ep::EpResult<void> arg_native(const ArgReduceSettings& s, std::string_view name,
                              const ep::TensorView& x, const ep::TensorViewMut& out) {
  TypedElements<T> e = DOVRA_TRY(read_elements<T>(x));
  return arg_typed<T>(s, name, x, out, e.values);
}

}  // namespace

ArgReduceSettings read_arg_reduce_settings(const ir::Node& node, bool select_min) {
  ArgReduceSettings s;
  s.select_min = select_min;
  if (const ir::AttributeValue* v = node.attribute("axis"))
    if (const auto* i = v->as_int()) s.axis = *i;
  if (const ir::AttributeValue* v = node.attribute("keepdims"))
    if (const auto* i = v->as_int()) s.keepdims = *i != 0;
  if (const ir::AttributeValue* v = node.attribute("select_last_index"))
    if (const auto* i = v->as_int()) s.select_last_index = *i != 0;
  return s;
}

ep::EpResult<void> ArgReduceKernel::execute(std::span<const ep::TensorView> inputs,
                                            std::span<ep::TensorViewMut> outputs) const {
  const std::string_view name = settings_.select_min ? "ArgMin" : "ArgMax";
  DOVRA_TRY(check_arity(name, inputs.size(), 1, 1, outputs.size(), 1));
  const ep::TensorViewMut& out = outputs[0];
  if (out.dtype != DataType::Int64)
    return support::err(ep::EpError::kernel_failed(fmt::format("{}: output must be Int64", name)));
  const ep::TensorView& x = inputs[0];
  std::optional<ep::EpResult<void>> r;
  visit_numeric_type(x.dtype, [&](auto e) {
    using E = decltype(e);
    using Stored = typename E::Stored;
    if constexpr (std::is_same_v<Stored, typename E::Acc>) {
      r.emplace(arg_native<Stored>(settings_, name, x, out));
    } else {
      // The half types: exact widening keeps the order of the encoded numbers.
      r.emplace([&]() -> ep::EpResult<void> {
        F32Input wide = DOVRA_TRY(kernel_input_as_f32(name, x));
        return arg_typed<float>(settings_, name, x, out, wide.values());
      }());
    }
  });
  if (r) return std::move(*r);
  return support::err(unsupported_element_type_error(name, x.dtype));
}

}  // namespace dovra::ep_cpu
