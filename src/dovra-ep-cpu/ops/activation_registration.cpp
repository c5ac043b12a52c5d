// Registration and admission rows of the activation, GELU and unary math
// kernels. Factories read attributes leniently: an attribute of another kind
// than the one expected counts as absent and leaves the default.
#include <fmt/format.h>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/ops/activation.hpp"
#include "dovra-ep-cpu/ops/gelu.hpp"
#include "dovra-ep-cpu/ops/unary_math.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using K = ActivationKind;
using U = UnaryMathKind;
using Created = ep::EpResult<std::unique_ptr<ep::Kernel>>;

template <ActivationKind kind>
Created create_activation(const ir::Node& node, InputShapes) {
  float alpha = 0.0f, second = 0.0f;
  ActivationKind k = kind;
  switch (kind) {
    case K::Elu: alpha = lenient_float_attribute(node, "alpha", 1.0f); break;
    case K::LeakyRelu: alpha = lenient_float_attribute(node, "alpha", 0.01f); break;
    case K::HardSigmoid:
      alpha = lenient_float_attribute(node, "alpha", 0.2f);
      second = lenient_float_attribute(node, "beta", 0.5f);
      break;
    case K::Selu:
      alpha = lenient_float_attribute(node, "alpha", 1.67326319217681884765625f);
      second = lenient_float_attribute(node, "gamma", 1.05070102214813232421875f);
      break;
    case K::ThresholdedRelu: alpha = lenient_float_attribute(node, "alpha", 1.0f); break;
    case K::Celu:
      alpha = lenient_float_attribute(node, "alpha", 1.0f);
      if (alpha == 0.0f) alpha = 1.0f;  // a zero alpha would divide by zero
      break;
    case K::Swish:
      alpha = lenient_float_attribute(node, "alpha", 1.0f);
      if (alpha == 1.0f) k = K::Silu;
      break;
    case K::Silu: case K::Mish: break;
  }
  return std::unique_ptr<ep::Kernel>(std::make_unique<ActivationKernel>(k, alpha, second));
}

Created create_relu(const ir::Node&, InputShapes shapes) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<ReluKernel>(first_input_element_hint(shapes)));
}

Created create_gelu(const ir::Node& node, InputShapes shapes) {
  const ir::AttributeValue* a = node.attribute("approximate");
  bool tanh = a != nullptr && a->as_str() == std::optional<std::string_view>("tanh");
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<GeluKernel>(tanh, first_input_element_hint(shapes)));
}

Created create_contrib_gelu(const ir::Node&, InputShapes shapes) {
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<ContribGeluKernel>(first_input_element_hint(shapes)));
}

Created create_quick_gelu(const ir::Node& node, InputShapes) {
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<QuickGeluKernel>(lenient_float_attribute(node, "alpha", 1.702f)));
}

Created create_bias_gelu(const ir::Node&, InputShapes) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<BiasGeluKernel>());
}

template <UnaryMathKind kind>
Created create_unary(const ir::Node&, InputShapes) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<UnaryMathKernel>(kind));
}

template <SqrtErfTanh op>
Created create_sqrt_erf_tanh(const ir::Node&, InputShapes shapes) {
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<SqrtErfTanhKernel>(op, largest_input_element_hint(shapes)));
}


bool float_or_unknown_type(DataType t) {
  return t == DataType::Undefined || t == DataType::Float32 || t == DataType::Float16 ||
         t == DataType::BFloat16 || t == DataType::Float64;
}

// Input 0 must be a float type the kernel reads (Undefined: judged at run
// time).
std::optional<std::string> admit_float_input(const AdmissionInput& in) {
  if (in.types.empty() || float_or_unknown_type(in.types[0])) return std::nullopt;
  return unsupported_element_type_text(in.node.op_type, in.types[0]);
}

std::optional<std::string> admit_neg(const AdmissionInput& in) {
  if (!in.types.empty() && (in.types[0] == DataType::Int32 || in.types[0] == DataType::Int64))
    return std::nullopt;
  return admit_float_input(in);
}

// QuickGelu and BiasGelu compute Float16, BFloat16 and Float32 only.
std::optional<std::string> admit_half_or_single(const AdmissionInput& in) {
  for (DataType t : in.types) {
    if (t == DataType::Undefined || t == DataType::Float32 || t == DataType::Float16 ||
        t == DataType::BFloat16)
      continue;
    return fmt::format("{}: unsupported dtype {}; expected Float16, BFloat16, or Float32",
                       in.node.op_type, ir::data_type_name(t));
  }
  return std::nullopt;
}

// Every row checks its input types up front; the unary rows share one
// kernel and one check.
#define DOVRA_UNARY_ROW(name) {#name, "", 1, &function_factory<create_unary<U::name>>, &admit_float_input}
#define DOVRA_ACTIVATION_ROW(name, domain, since) \
  {#name, domain, since, &function_factory<create_activation<K::name>>, &admit_float_input}

const FamilyRow kActivationRegistrationRows[] = {
    DOVRA_ACTIVATION_ROW(Elu, "", 1), DOVRA_ACTIVATION_ROW(LeakyRelu, "", 1),
    DOVRA_ACTIVATION_ROW(HardSigmoid, "", 1), DOVRA_ACTIVATION_ROW(Selu, "", 6),
    DOVRA_ACTIVATION_ROW(ThresholdedRelu, "", 10), DOVRA_ACTIVATION_ROW(Celu, "", 12),
    DOVRA_ACTIVATION_ROW(Mish, "", 18), DOVRA_ACTIVATION_ROW(Swish, "", 24),
    DOVRA_ACTIVATION_ROW(Silu, "com.microsoft", 1),
    {"Relu", "", 1, &function_factory<create_relu>, &admit_float_input},
    {"Gelu", "", 20, &function_factory<create_gelu>, &admit_float_input},
    {"Gelu", "com.microsoft", 1, &function_factory<create_contrib_gelu>, &admit_float_input},
    {"QuickGelu", "com.microsoft", 1, &function_factory<create_quick_gelu>, &admit_half_or_single},
    {"BiasGelu", "com.microsoft", 1, &function_factory<create_bias_gelu>, &admit_half_or_single},
    DOVRA_UNARY_ROW(Abs),
    {"Neg", "", 1, &function_factory<create_unary<U::Neg>>, &admit_neg},
    DOVRA_UNARY_ROW(Reciprocal), DOVRA_UNARY_ROW(Exp), DOVRA_UNARY_ROW(Log), DOVRA_UNARY_ROW(Sign),
    DOVRA_UNARY_ROW(Floor), DOVRA_UNARY_ROW(Ceil), DOVRA_UNARY_ROW(Round), DOVRA_UNARY_ROW(Sin),
    DOVRA_UNARY_ROW(Cos), DOVRA_UNARY_ROW(Sigmoid), DOVRA_UNARY_ROW(Softplus),
    DOVRA_UNARY_ROW(Softsign), DOVRA_UNARY_ROW(Acos), DOVRA_UNARY_ROW(Acosh), DOVRA_UNARY_ROW(Asin),
    DOVRA_UNARY_ROW(Asinh), DOVRA_UNARY_ROW(Atan), DOVRA_UNARY_ROW(Atanh), DOVRA_UNARY_ROW(Cosh),
    DOVRA_UNARY_ROW(Sinh), DOVRA_UNARY_ROW(Tan),
    {"Sqrt", "", 1, &function_factory<create_sqrt_erf_tanh<SqrtErfTanh::Sqrt>>, &admit_float_input},
    {"Erf", "", 1, &function_factory<create_sqrt_erf_tanh<SqrtErfTanh::Erf>>, &admit_float_input},
    {"Tanh", "", 1, &function_factory<create_sqrt_erf_tanh<SqrtErfTanh::Tanh>>, &admit_float_input},
};
#undef DOVRA_ACTIVATION_ROW
#undef DOVRA_UNARY_ROW

}  // namespace

std::span<const FamilyRow> activation_family_rows() { return kActivationRegistrationRows; }

}  // namespace dovra::ep_cpu
