// Factories, registration and admission rows of the quantisation family.
#include <fmt/format.h>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/ops/quantization.hpp"
#include "dovra-ep-cpu/element_types.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;

// Attributes of the later Q/DQ versions this provider does not honour, with
// the value that changes nothing.
struct UnhonouredAttribute {
  std::string_view name;
  int64_t neutral;
};
constexpr UnhonouredAttribute kUnhonoured[] = {{"output_dtype", 0}, {"saturate", 1}, {"precision", 0}};

// "QuantizeLinear node 'q1'", or the operator alone for an unnamed node.
std::string node_label(std::string_view op, const ir::Node& node) {
  return node.name.empty() ? std::string(op) : fmt::format("{} node '{}'", op, node.name);
}

ep::EpResult<QuantAttributes> read_quant_attributes(std::string_view op, const ir::Node& node) {
  for (const UnhonouredAttribute& a : kUnhonoured) {
    auto it = node.attributes.find(std::string(a.name));
    if (it == node.attributes.end()) continue;
    const int64_t* v = lenient_int_attribute(node, a.name);
    if (v != nullptr && *v == a.neutral) continue;
    return support::err(ep::EpError::kernel_failed(fmt::format(
        "{}: attribute '{}'{} is not supported", node_label(op, node), a.name,
        v != nullptr ? fmt::format(" = {}", *v) : std::string(" of another kind"))));
  }
  QuantAttributes attrs;
  attrs.axis = lenient_int_attribute(node, "axis", 1);
  if (const int64_t* b = lenient_int_attribute(node, "block_size"); b != nullptr && *b > 0) {
    attrs.blocked = true;
    attrs.block_size = *b;
  }
  return attrs;
}

bool integer_type(DataType t) {
  return t == DataType::Uint8 || t == DataType::Int8 || t == DataType::Int32;
}

std::string refused_type(std::string_view op, const ir::Node& node, size_t input, DataType t) {
  return fmt::format(
      "{}: input {} has element type {}; supported are Uint8, Int8 and Int32 quantized values "
      "with Float32, Float16 and BFloat16 scales",
      node_label(op, node), input, ir::data_type_name(t));
}

DataType type_at(const AdmissionInput& in, size_t i) {
  return i < in.types.size() ? in.types[i] : DataType::Undefined;
}

// `quantized`: input 0 holds the integers (DequantizeLinear), else the floats.
std::optional<std::string> admit_qdq(std::string_view op, const AdmissionInput& in, bool quantized) {
  if (auto a = read_quant_attributes(op, in.node); a.is_err()) return a.error().display();
  for (size_t i = 0; i < 3; ++i) {
    const DataType t = type_at(in, i);
    if (t == DataType::Undefined) continue;
    const bool integer_slot = quantized ? i != 1 : i == 2;
    if (!(integer_slot ? integer_type(t) : is_half_or_single(t))) return refused_type(op, in.node, i, t);
  }
  const DataType x = type_at(in, 0), zp = type_at(in, 2);
  if (quantized && x != DataType::Undefined && zp != DataType::Undefined && x != zp)
    return fmt::format("{}: zero_point dtype {} must match input dtype {}",
                       node_label("DequantizeLinear", in.node), ir::data_type_name(zp),
                       ir::data_type_name(x));
  return std::nullopt;
}

std::optional<std::string> admit_quantize_linear(const AdmissionInput& in) {
  return admit_qdq("QuantizeLinear", in, false);
}
std::optional<std::string> admit_dequantize_linear(const AdmissionInput& in) {
  return admit_qdq("DequantizeLinear", in, true);
}

}  // namespace

CreateResult create_quantize_linear_kernel(const ir::Node& node, InputShapes) {
  return box_kernel(QuantizeLinearKernel(DOVRA_TRY(read_quant_attributes("QuantizeLinear", node))));
}

CreateResult create_dequantize_linear_kernel(const ir::Node& node, InputShapes) {
  return box_kernel(DequantizeLinearKernel(DOVRA_TRY(read_quant_attributes("DequantizeLinear", node))));
}

CreateResult create_dynamic_quantize_linear_kernel(const ir::Node&, InputShapes) {
  return box_kernel(DynamicQuantizeLinearKernel());
}

CreateResult create_qlinear_matmul_kernel(const ir::Node&, InputShapes) {
  return box_kernel(QLinearMatMulKernel());
}

std::optional<std::string> admit_qlinear_matmul(const AdmissionInput& in);

namespace {

#define DOVRA_QDQ_ROWS(version)                                                              \
  {"QuantizeLinear", "", version, &function_factory<create_quantize_linear_kernel>,          \
   &admit_quantize_linear},                                                                   \
  {"DequantizeLinear", "", version, &function_factory<create_dequantize_linear_kernel>,      \
   &admit_dequantize_linear}

const FamilyRow kQuantizationRegistrationRows[] = {
    DOVRA_QDQ_ROWS(10), DOVRA_QDQ_ROWS(13), DOVRA_QDQ_ROWS(19),
    DOVRA_QDQ_ROWS(21), DOVRA_QDQ_ROWS(23), DOVRA_QDQ_ROWS(25),
    {"DynamicQuantizeLinear", "", 11, &function_factory<create_dynamic_quantize_linear_kernel>},
    {"QLinearMatMul", "", 10, &function_factory<create_qlinear_matmul_kernel>, &admit_qlinear_matmul},
};

#undef DOVRA_QDQ_ROWS

}  // namespace

std::span<const FamilyRow> quantization_family_rows() { return kQuantizationRegistrationRows; }

}  // namespace dovra::ep_cpu
