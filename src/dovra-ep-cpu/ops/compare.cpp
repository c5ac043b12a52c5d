#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/ops/compare.hpp"

#include <fmt/format.h>

#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/compare/binary_broadcast.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using support::err;

// The f32 flat loops run on the vector body.
struct F32CompareLoop {
  CompareOp op;
  template <class Combine>
  void operator()(const float* left, const float* right, uint64_t right_step, uint8_t* out,
                  uint64_t n, Combine&) const {
    f32_compare(op, left, right, right_step, out, n);
  }
};

template <CompareOp Op, DataType DT>
auto predicate() {
  using T = typename ElementType<DT>::Stored;
  return [](T x, T y) -> uint8_t {
    if constexpr (DT == DataType::Float16) return compare_half<Op, kF16NanLimit>(x, y);
    else if constexpr (DT == DataType::BFloat16) return compare_half<Op, kBF16NanLimit>(x, y);
    else return compare_values<Op>(x, y);
  };
}

// One comparison body: the operand type test, both inputs read, the two
// passes, and the Bool result written in one last step.
template <CompareOp Op, DataType DT>
ep::EpResult<void> compare_typed(std::string_view name, std::span<const ep::TensorView> inputs,
                                 const ep::TensorViewMut& output) {
  using T = typename ElementType<DT>::Stored;
  if (inputs[1].dtype != DT)
    return err(ep::EpError::kernel_failed(mixed_operand_type_text(name, inputs[1].dtype, DT)));
  Operand<T> a = DOVRA_TRY(read_operand<T>(inputs[0], DT));
  Operand<T> b = DOVRA_TRY(read_operand<T>(inputs[1], DT));
  std::vector<uint8_t> result;
  if constexpr (DT == DataType::Float32) {
    result = DOVRA_TRY(broadcast_binary<uint8_t>(a.values, inputs[0].dims, b.values, inputs[1].dims,
                                                 output.dims, KeepValue{}, predicate<Op, DT>(),
                                                 F32CompareLoop{Op}));
  } else {
    result = DOVRA_TRY(broadcast_binary<uint8_t>(a.values, inputs[0].dims, b.values, inputs[1].dims,
                                                 output.dims, KeepValue{}, predicate<Op, DT>()));
  }
  return write_output_bytes(output, result);
}

template <CompareOp Op>
std::optional<ep::EpResult<void>> dispatch(std::string_view name,
                                           std::span<const ep::TensorView> inputs,
                                           const ep::TensorViewMut& output) {
  std::optional<ep::EpResult<void>> r;
  visit_numeric_type(inputs[0].dtype, [&](auto dt) {
    r.emplace(compare_typed<Op, decltype(dt)::kType>(name, inputs, output));
  });
  return r;
}

// Equal on Bool: any non-zero byte is true on both sides.
ep::EpResult<void> equal_bool(std::span<const ep::TensorView> inputs,
                              const ep::TensorViewMut& output) {
  if (inputs[1].dtype != DataType::Bool)
    return err(ep::EpError::kernel_failed(
        mixed_operand_type_text("Equal", inputs[1].dtype, DataType::Bool)));
  Operand<uint8_t> a = DOVRA_TRY(read_operand<uint8_t>(inputs[0], DataType::Bool));
  Operand<uint8_t> b = DOVRA_TRY(read_operand<uint8_t>(inputs[1], DataType::Bool));
  auto truth = [](uint8_t x) -> uint8_t { return x != 0 ? 1 : 0; };
  auto same = [](uint8_t l, uint8_t y) -> uint8_t { return l == (y != 0 ? 1 : 0) ? 1 : 0; };
  std::vector<uint8_t> result = DOVRA_TRY(broadcast_binary<uint8_t>(
      a.values, inputs[0].dims, b.values, inputs[1].dims, output.dims, truth, same));
  return write_output_bytes(output, result);
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_equal(const ir::Node&, InputShapes) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<EqualKernel>());
}

template <ComparisonKind Kind>
ep::EpResult<std::unique_ptr<ep::Kernel>> create_comparison(const ir::Node&, InputShapes) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<ComparisonKernel>(Kind));
}


bool is_numeric(DataType t) {
  return visit_numeric_type(t, [](auto) {});
}

// Input 0's type decides the body; a type no body takes is refused up front.
template <bool kBoolToo>
std::optional<std::string> admit_compare(const AdmissionInput& in) {
  if (in.types.empty()) return std::nullopt;
  DataType t = in.types[0];
  if (t == DataType::Undefined || is_numeric(t) || (kBoolToo && t == DataType::Bool))
    return std::nullopt;
  return unsupported_element_type_text(in.node.op_type, t);
}

const FamilyRow kCompareRows[] = {
    {"Equal", "", 1, &function_factory<create_equal>, &admit_compare<true>},
    {"Greater", "", 1, &function_factory<create_comparison<ComparisonKind::Greater>>, &admit_compare<false>},
    {"GreaterOrEqual", "", 1, &function_factory<create_comparison<ComparisonKind::GreaterOrEqual>>, &admit_compare<false>},
    {"Less", "", 1, &function_factory<create_comparison<ComparisonKind::Less>>, &admit_compare<false>},
    {"LessOrEqual", "", 1, &function_factory<create_comparison<ComparisonKind::LessOrEqual>>, &admit_compare<false>},
};

}  // namespace

ep::EpResult<void> EqualKernel::execute(std::span<const ep::TensorView> inputs,
                                        std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("Equal", inputs.size(), 2, 2, outputs.size(), 1));
  if (outputs[0].dtype != DataType::Bool)
    return err(ep::EpError::kernel_failed(fmt::format(
        "Equal: requires a Bool output, got {}. WHY: ONNX Equal produces boolean truth values. "
        "HOW: declare the output tensor as Bool.",
        ir::data_type_name(outputs[0].dtype))));
  if (inputs[0].dtype == DataType::Bool) return equal_bool(inputs, outputs[0]);
  if (auto r = dispatch<CompareOp::Equal>("Equal", inputs, outputs[0])) return std::move(*r);
  return err(unsupported_element_type_error("Equal", inputs[0].dtype));
}

ep::EpResult<void> ComparisonKernel::execute(std::span<const ep::TensorView> inputs,
                                             std::span<ep::TensorViewMut> outputs) const {
  std::string_view name = comparison_kind_name(kind_);
  DOVRA_TRY(check_arity(name, inputs.size(), 2, 2, outputs.size(), 1));
  if (outputs[0].dtype != DataType::Bool)
    return err(ep::EpError::kernel_failed(fmt::format(
        "{}: requires a Bool output, got {}. WHY: ONNX comparisons produce boolean truth values. "
        "HOW: declare the output tensor as Bool.",
        name, ir::data_type_name(outputs[0].dtype))));
  std::optional<ep::EpResult<void>> r;
  switch (kind_) {
    case ComparisonKind::Greater: r = dispatch<CompareOp::Greater>(name, inputs, outputs[0]); break;
    case ComparisonKind::GreaterOrEqual:
      r = dispatch<CompareOp::GreaterOrEqual>(name, inputs, outputs[0]);
      break;
    case ComparisonKind::Less: r = dispatch<CompareOp::Less>(name, inputs, outputs[0]); break;
    case ComparisonKind::LessOrEqual:
      r = dispatch<CompareOp::LessOrEqual>(name, inputs, outputs[0]);
      break;
  }
  if (r) return std::move(*r);
  return err(unsupported_element_type_error(name, inputs[0].dtype));
}

std::span<const FamilyRow> compare_family_rows() { return kCompareRows; }

}  // namespace dovra::ep_cpu
