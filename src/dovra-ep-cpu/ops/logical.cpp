#include "dovra-ep-cpu/ops/logical.hpp"

#include <fmt/format.h>

#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/compare/binary_broadcast.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using support::err;

std::string_view logical_kind_name(LogicalKind kind) {
  static constexpr std::string_view kNames[] = {"And", "Or", "Xor"};
  return kNames[static_cast<uint8_t>(kind)];
}

template <LogicalKind Kind>
ep::EpResult<std::vector<uint8_t>> combine(std::span<const uint8_t> a, std::span<const uint64_t> a_dims,
                                           std::span<const uint8_t> b,
                                           std::span<const uint64_t> b_dims,
                                           std::span<const uint64_t> out_dims) {
  return broadcast_binary<uint8_t>(
      a, a_dims, b, b_dims, out_dims, [](uint8_t x) { return truth_byte(x); },
      [](uint8_t left, uint8_t x) { return logical_combine<Kind>(left, x); });
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_not(const ir::Node&, InputShapes) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<NotKernel>());
}

template <LogicalKind Kind>
ep::EpResult<std::unique_ptr<ep::Kernel>> create_logical(const ir::Node&, InputShapes) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<LogicalKernel>(Kind));
}


// Bool only: any other known input type can never run.
std::optional<std::string> admit_logical(const AdmissionInput& in) {
  for (DataType t : in.types)
    if (t != DataType::Undefined && t != DataType::Bool)
      return unsupported_element_type_text(in.node.op_type, t);
  return std::nullopt;
}

const FamilyRow kLogicalRows[] = {
    {"And", "", 7, &function_factory<create_logical<LogicalKind::And>>, &admit_logical},
    {"Or", "", 7, &function_factory<create_logical<LogicalKind::Or>>, &admit_logical},
    {"Xor", "", 7, &function_factory<create_logical<LogicalKind::Xor>>, &admit_logical},
    {"Not", "", 1, &function_factory<create_not>, &admit_logical},
};

}  // namespace

ep::EpResult<void> LogicalKernel::execute(std::span<const ep::TensorView> inputs,
                                          std::span<ep::TensorViewMut> outputs) const {
  std::string_view name = logical_kind_name(kind_);
  DOVRA_TRY(check_arity(name, inputs.size(), 2, 2, outputs.size(), 1));
  DataType t0 = inputs[0].dtype, t1 = inputs[1].dtype, to = outputs[0].dtype;
  if (t0 != DataType::Bool || t1 != DataType::Bool || to != DataType::Bool)
    return err(ep::EpError::kernel_failed(fmt::format(
        "{}: requires Bool inputs and output, got inputs {}/{} and output {}. WHY: ONNX logical "
        "ops are defined only on booleans. HOW: feed Bool tensors.",
        name, ir::data_type_name(t0), ir::data_type_name(t1), ir::data_type_name(to))));
  Operand<uint8_t> a = DOVRA_TRY(read_operand<uint8_t>(inputs[0], DataType::Bool));
  Operand<uint8_t> b = DOVRA_TRY(read_operand<uint8_t>(inputs[1], DataType::Bool));
  std::span<const uint8_t> as = a.values, bs = b.values;
  ep::EpResult<std::vector<uint8_t>> result = std::vector<uint8_t>{};
  switch (kind_) {
    case LogicalKind::And:
      result = combine<LogicalKind::And>(as, inputs[0].dims, bs, inputs[1].dims, outputs[0].dims);
      break;
    case LogicalKind::Or:
      result = combine<LogicalKind::Or>(as, inputs[0].dims, bs, inputs[1].dims, outputs[0].dims);
      break;
    case LogicalKind::Xor:
      result = combine<LogicalKind::Xor>(as, inputs[0].dims, bs, inputs[1].dims, outputs[0].dims);
      break;
  }
  if (result.is_err()) return err(std::move(result).error());
  return write_output_bytes(outputs[0], result.value());
}

ep::EpResult<void> NotKernel::execute(std::span<const ep::TensorView> inputs,
                                      std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("Not", inputs.size(), 1, 1, outputs.size(), 1));
  if (inputs[0].dtype != DataType::Bool || outputs[0].dtype != DataType::Bool)
    return err(ep::EpError::kernel_failed(fmt::format(
        "Not: requires Bool input and output, got input {} / output {}. WHY: `Not` is a logical "
        "op defined only on booleans. HOW: feed a Bool tensor.",
        ir::data_type_name(inputs[0].dtype), ir::data_type_name(outputs[0].dtype))));
  std::vector<uint8_t> bytes = DOVRA_TRY(read_input_bytes(inputs[0]));
  logical_not_bytes(bytes.data(), bytes.data(), bytes.size());
  return write_output_bytes(outputs[0], bytes);
}

std::span<const FamilyRow> logical_family_rows() { return kLogicalRows; }

}  // namespace dovra::ep_cpu
