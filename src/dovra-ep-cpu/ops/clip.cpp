// Clip on twelve element types. Float32, Float16 and BFloat16 resolve their
// bounds in f32 (a bound input of any numeric type is accepted and
// converted) and run in f32, straight from input to output memory when both
// share one dense layout; the other nine types clamp in their own type, with
// bound inputs of that same type and attribute bounds converted to it.
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/ops/clip.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/clip/clip.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/ops/activation_fast_path.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;

// The one element of a bound tensor of any shape.
template <class T, class Read>
ep::EpResult<T> read_scalar_bound(std::string_view label, const ep::TensorView& view, Read read) {
  std::vector<T> values = DOVRA_TRY(read(view));
  if (values.size() != 1) return support::err(kernel_failed(fmt::format("{} must be a scalar", label)));
  return values[0];
}

template <class E>
ep::EpResult<typename E::Stored> read_typed_bound(std::string_view label,
                                                  const ep::TensorView& view) {
  return read_scalar_bound<typename E::Stored>(label, view, &E::read);
}

// An attribute bound in the element type: integers truncate toward zero and
// saturate, NaN giving 0; Float64 widens exactly.
template <class T>
T convert_attribute_bound(float f) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(f);
  } else {
    if (std::isnan(f)) return T(0);
    const double d = std::trunc(static_cast<double>(f));
    // Both limits are powers of two (or zero), so exact as doubles.
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi_excl = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
    if (d < lo) return std::numeric_limits<T>::min();
    if (d >= hi_excl) return std::numeric_limits<T>::max();
    return static_cast<T>(d);
  }
}

template <class E, class T = typename E::Stored>
ep::EpResult<std::optional<T>> typed_bound(std::span<const ep::TensorView> inputs, size_t index,
                                           std::string_view label, std::optional<float> attr) {
  if (optional_input_present(inputs, index)) {
    const ep::TensorView& b = inputs[index];
    if (b.dtype != E::kType)
      return support::err(kernel_failed(mixed_operand_type_text("Clip", b.dtype, E::kType)));
    T v = DOVRA_TRY(read_typed_bound<E>(label, b));
    return std::optional<T>(v);
  }
  if (attr) return std::optional<T>(convert_attribute_bound<T>(*attr));
  return std::optional<T>();
}

// The clamp of one element type with bounds of that type.
template <class E, class T = typename E::Stored>
ep::EpResult<void> clip_typed(std::optional<float> min, std::optional<float> max,
                              std::span<const ep::TensorView> inputs,
                              const ep::TensorViewMut& out) {
  constexpr DataType t = E::kType;
  if (out.dtype != t)
    return support::err(kernel_failed(fmt::format("Clip: output dtype {} must match input dtype {}",
                                         ir::data_type_name(out.dtype), ir::data_type_name(t))));
  std::optional<T> lower = DOVRA_TRY(typed_bound<E>(inputs, 1, "Clip min", min));
  std::optional<T> upper = DOVRA_TRY(typed_bound<E>(inputs, 2, "Clip max", max));
  if (lower && upper && *lower > *upper)
    return support::err(kernel_failed("Clip: min must not exceed max"));
  std::vector<T> values = DOVRA_TRY(E::read(inputs[0]));
  clip_in_place<T>(values, lower, upper);
  return E::write(out, values);
}

void clip_slice_op(const UnaryF32Op& op, std::span<const float> src, std::span<float> dst) {
  clip_f32_slice(src, dst, op.p0, op.p1);
}

float clip_single_op(const UnaryF32Op& op, float x) { return clip_f32_value(x, op.p0, op.p1); }

// Float32, Float16 and BFloat16: bounds in f32, the same rule on every
// layout, so a strided input gives what its contiguous copy gives.
ep::EpResult<void> clip_float(std::optional<float> min, std::optional<float> max,
                              std::span<const ep::TensorView> inputs,
                              const ep::TensorViewMut& out) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  float lower = min.value_or(-inf), upper = max.value_or(inf);
  if (optional_input_present(inputs, 1)) lower = DOVRA_TRY(read_clip_bound(inputs[1]));
  if (optional_input_present(inputs, 2)) upper = DOVRA_TRY(read_clip_bound(inputs[2]));
  if (upper < lower) return support::err(kernel_failed("Clip: min must not exceed max"));
  const UnaryF32Op op{&clip_slice_op, &clip_single_op, lower, upper};
  if (dense_unary_fast_path(op, inputs[0], out)) return support::ok;
  const ep::TensorView& x = inputs[0];
  if (out.dtype != x.dtype)
    return support::err(kernel_failed(fmt::format("Clip: output dtype {} must match input dtype {}",
                                         ir::data_type_name(out.dtype),
                                         ir::data_type_name(x.dtype))));
  F32Input wide = DOVRA_TRY(kernel_input_as_f32("Clip", x));
  std::vector<float> result(wide.size());
  clip_f32_slice(wide.values(), result, lower, upper);
  return write_output_from_f32("Clip", out, result);
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_clip(const ir::Node& node, InputShapes) {
  return ClipKernel::create(node);
}


std::optional<std::string> admit_clip(const AdmissionInput& in) {
  if (in.types.empty()) return std::nullopt;
  switch (in.types[0]) {
    case DataType::Undefined: case DataType::Float32: case DataType::Float16:
    case DataType::BFloat16: case DataType::Float64: case DataType::Int8: case DataType::Uint8:
    case DataType::Int16: case DataType::Uint16: case DataType::Int32: case DataType::Uint32:
    case DataType::Int64: case DataType::Uint64:
      return std::nullopt;
    default: return unsupported_element_type_text("Clip", in.types[0]);
  }
}

const FamilyRow kClipRows[] = {
    {"Clip", "", 1, &function_factory<create_clip>, &admit_clip},
};

}  // namespace

std::unique_ptr<ep::Kernel> ClipKernel::create(const ir::Node& node) {
  auto float_attr = [&](std::string_view name) -> std::optional<float> {
    if (const ir::AttributeValue* v = node.attribute(name))
      if (const float* f = v->as_float()) return *f;
    return std::nullopt;
  };
  return std::make_unique<ClipKernel>(float_attr("min"), float_attr("max"));
}

ep::EpResult<float> read_clip_bound(const ep::TensorView& bound) {
  constexpr std::string_view label = "Clip bound";
  std::optional<ep::EpResult<float>> r;
  visit_element_type<DataType::Float32, DataType::Float64, DataType::Float16, DataType::BFloat16>(
      bound.dtype, [&](auto e) {
        using E = decltype(e);
        r.emplace([&]() -> ep::EpResult<float> {
          typename E::Stored v = DOVRA_TRY(read_typed_bound<E>(label, bound));
          return static_cast<float>(E::widen(v));
        }());
      });
  if (r) return std::move(*r);
  if (auto v = read_typed_bound<ElementType<DataType::Int64>>(label, bound); v.is_ok())
    return static_cast<float>(v.value());
  if (auto v = read_typed_bound<ElementType<DataType::Int32>>(label, bound); v.is_ok())
    return static_cast<float>(v.value());
  return support::err(kernel_failed("Clip: unsupported bound dtype for fast path"));
}

ep::EpResult<void> ClipKernel::execute(std::span<const ep::TensorView> inputs,
                                       std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("Clip", inputs.size(), 1, 3, outputs.size(), 1));
  const ep::TensorViewMut& out = outputs[0];
  std::optional<ep::EpResult<void>> r;
  visit_numeric_type(inputs[0].dtype, [&](auto e) {
    using E = decltype(e);
    // The f32-computing types share one body; the others clamp in their own type.
    if constexpr (std::is_same_v<typename E::Acc, float>)
      r.emplace(clip_float(min_, max_, inputs, out));
    else
      r.emplace(clip_typed<E>(min_, max_, inputs, out));
  });
  if (r) return std::move(*r);
  return support::err(unsupported_element_type_error("Clip", inputs[0].dtype));
}

std::span<const FamilyRow> clip_family_rows() { return kClipRows; }

}  // namespace dovra::ep_cpu
