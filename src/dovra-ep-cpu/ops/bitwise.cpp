#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/ops/bitwise.hpp"

#include <fmt/format.h>

#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/compare/binary_broadcast.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using support::err;

std::string_view bitwise_kind_name(BitwiseKind kind) {
  static constexpr std::string_view kNames[] = {"BitwiseAnd", "BitwiseOr", "BitwiseXor"};
  return kNames[static_cast<uint8_t>(kind)];
}

// The shared two-operand shape: operand type, output type, read, combine,
// and the typed write of the result.
template <DataType DT, class OutputError, class Combine>
ep::EpResult<void> combine_typed(std::string_view name, std::span<const ep::TensorView> inputs,
                                 const ep::TensorViewMut& output, OutputError output_error,
                                 Combine combine) {
  using Io = ElementType<DT>;
  using T = typename Io::Stored;
  if (inputs[1].dtype != DT)
    return err(ep::EpError::kernel_failed(mixed_operand_type_text(name, inputs[1].dtype, DT)));
  if (output.dtype != DT) return err(ep::EpError::kernel_failed(output_error()));
  Operand<T> a = DOVRA_TRY(read_operand<T>(inputs[0], DT));
  Operand<T> b = DOVRA_TRY(read_operand<T>(inputs[1], DT));
  std::vector<T> result = DOVRA_TRY(broadcast_binary<T>(a.values, inputs[0].dims, b.values,
                                                        inputs[1].dims, output.dims, KeepValue{},
                                                        combine));
  return Io::write(output, result);
}

template <BitwiseKind Kind>
ep::EpResult<std::unique_ptr<ep::Kernel>> create_bitwise(const ir::Node&, InputShapes) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<BitwiseKernel>(Kind));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_bitwise_not(const ir::Node&, InputShapes) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<BitwiseNotKernel>());
}


std::optional<std::string> admit_integer(const AdmissionInput& in) {
  if (in.types.empty() || in.types[0] == DataType::Undefined) return std::nullopt;
  if (visit_integer_type(in.types[0], [](auto) {})) return std::nullopt;
  return unsupported_element_type_text(in.node.op_type, in.types[0]);
}

std::optional<std::string> admit_bitshift(const AdmissionInput& in) {
  if (auto k = create_bitshift_kernel(in.node, {}); k.is_err()) return k.error().display();
  if (in.types.empty() || in.types[0] == DataType::Undefined) return std::nullopt;
  if (visit_unsigned_type(in.types[0], [](auto) {})) return std::nullopt;
  return unsupported_element_type_text("BitShift", in.types[0]);
}

const FamilyRow kBitwiseRows[] = {
    {"BitShift", "", 11, &function_factory<create_bitshift_kernel>, &admit_bitshift},
    {"BitwiseAnd", "", 18, &function_factory<create_bitwise<BitwiseKind::BitwiseAnd>>, &admit_integer},
    {"BitwiseOr", "", 18, &function_factory<create_bitwise<BitwiseKind::BitwiseOr>>, &admit_integer},
    {"BitwiseXor", "", 18, &function_factory<create_bitwise<BitwiseKind::BitwiseXor>>, &admit_integer},
    {"BitwiseNot", "", 18, &function_factory<create_bitwise_not>, &admit_integer},
};

}  // namespace

ep::EpResult<std::unique_ptr<ep::Kernel>> create_bitshift_kernel(
    const ir::Node& node, std::span<const std::vector<uint64_t>>) {
  const ir::AttributeValue* a = node.attribute("direction");
  std::optional<std::string_view> text = a != nullptr ? a->as_str() : std::nullopt;
  if (!text) return err(ep::EpError::kernel_failed("BitShift: direction attribute is required"));
  ShiftDirection dir;
  if (*text == "LEFT") dir = ShiftDirection::Left;
  else if (*text == "RIGHT") dir = ShiftDirection::Right;
  else return err(ep::EpError::kernel_failed("BitShift: direction attribute must be LEFT or RIGHT"));
  return std::unique_ptr<ep::Kernel>(std::make_unique<BitShiftKernel>(dir));
}

ep::EpResult<void> BitwiseKernel::execute(std::span<const ep::TensorView> inputs,
                                          std::span<ep::TensorViewMut> outputs) const {
  std::string_view name = bitwise_kind_name(kind_);
  DOVRA_TRY(check_arity(name, inputs.size(), 2, 2, outputs.size(), 1));
  DataType t = inputs[0].dtype;
  auto output_error = [&] {
    return fmt::format("{}: output dtype {} must match input dtype {}", name,
                       ir::data_type_name(outputs[0].dtype), ir::data_type_name(t));
  };
  std::optional<ep::EpResult<void>> r;
  visit_integer_type(t, [&](auto dt) {
    constexpr DataType DT = decltype(dt)::kType;
    using T = typename ElementType<DT>::Stored;
    auto run = [&](auto combine) {
      r.emplace(combine_typed<DT>(name, inputs, outputs[0], output_error, combine));
    };
    switch (kind_) {
      case BitwiseKind::BitwiseAnd:
        return run([](T x, T y) { return bitwise_combine<BitwiseKind::BitwiseAnd>(x, y); });
      case BitwiseKind::BitwiseOr:
        return run([](T x, T y) { return bitwise_combine<BitwiseKind::BitwiseOr>(x, y); });
      case BitwiseKind::BitwiseXor:
        return run([](T x, T y) { return bitwise_combine<BitwiseKind::BitwiseXor>(x, y); });
    }
  });
  if (r) return std::move(*r);
  return err(unsupported_element_type_error(name, t));
}

ep::EpResult<void> BitwiseNotKernel::execute(std::span<const ep::TensorView> inputs,
                                             std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("BitwiseNot", inputs.size(), 1, 1, outputs.size(), 1));
  DataType t = inputs[0].dtype;
  std::optional<ep::EpResult<void>> r;
  visit_integer_type(t, [&](auto dt) {
    r.emplace([&]() -> ep::EpResult<void> {
      constexpr DataType DT = decltype(dt)::kType;
      using Io = ElementType<DT>;
      if (outputs[0].dtype != DT)
        return err(ep::EpError::kernel_failed(
            fmt::format("BitwiseNot: output dtype {} must match input dtype {}",
                        ir::data_type_name(outputs[0].dtype), ir::data_type_name(DT))));
      auto values = DOVRA_TRY(Io::read(inputs[0]));
      for (auto& v : values) v = bitwise_complement(v);  // in place in the accessor's copy
      return Io::write(outputs[0], values);
    }());
  });
  if (r) return std::move(*r);
  return err(unsupported_element_type_error("BitwiseNot", t));
}

ep::EpResult<void> BitShiftKernel::execute(std::span<const ep::TensorView> inputs,
                                           std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("BitShift", inputs.size(), 2, 2, outputs.size(), 1));
  DataType t = inputs[0].dtype;
  std::optional<ep::EpResult<void>> r;
  visit_unsigned_type(t, [&](auto dt) {
    constexpr DataType DT = decltype(dt)::kType;
    using T = typename ElementType<DT>::Stored;
    auto output_error = [] { return std::string("BitShift: output dtype must match input dtype"); };
    if (direction_ == ShiftDirection::Left)
      r.emplace(combine_typed<DT>("BitShift", inputs, outputs[0], output_error,
                                  [](T x, T s) { return shift_value<ShiftDirection::Left>(x, s); }));
    else
      r.emplace(combine_typed<DT>("BitShift", inputs, outputs[0], output_error,
                                  [](T x, T s) { return shift_value<ShiftDirection::Right>(x, s); }));
  });
  if (r) return std::move(*r);
  return err(unsupported_element_type_error("BitShift", t));
}

std::span<const FamilyRow> bitwise_family_rows() { return kBitwiseRows; }

}  // namespace dovra::ep_cpu
