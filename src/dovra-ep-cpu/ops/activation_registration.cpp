// Registration and admission rows of the activation, GELU and unary math
// kernels. Factories read attributes leniently: an attribute of another kind
// than the one expected counts as absent and leaves the default.
#include <fmt/format.h>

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

float float_or(const ir::Node& node, std::string_view name, float fallback) {
  const ir::AttributeValue* a = node.attribute(name);
  const float* v = a != nullptr ? a->as_float() : nullptr;
  return v != nullptr ? *v : fallback;
}

template <ActivationKind kind>
Created create_activation(const ir::Node& node, InputShapes) {
  float alpha = 0.0f, second = 0.0f;
  ActivationKind k = kind;
  switch (kind) {
    case K::Elu: alpha = float_or(node, "alpha", 1.0f); break;
    case K::LeakyRelu: alpha = float_or(node, "alpha", 0.01f); break;
    case K::HardSigmoid:
      alpha = float_or(node, "alpha", 0.2f);
      second = float_or(node, "beta", 0.5f);
      break;
    case K::Selu:
      alpha = float_or(node, "alpha", 1.67326319217681884765625f);
      second = float_or(node, "gamma", 1.05070102214813232421875f);
      break;
    case K::ThresholdedRelu: alpha = float_or(node, "alpha", 1.0f); break;
    case K::Celu:
      alpha = float_or(node, "alpha", 1.0f);
      if (alpha == 0.0f) alpha = 1.0f;  // a zero alpha would divide by zero
      break;
    case K::Swish:
      alpha = float_or(node, "alpha", 1.0f);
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
      std::make_unique<QuickGeluKernel>(float_or(node, "alpha", 1.702f)));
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

#define DOVRA_UNARY_ROW(name) {#name, "", 1, &function_factory<create_unary<U::name>>}

const KernelRow kRows[] = {
    {"Elu", "", 1, &function_factory<create_activation<K::Elu>>},
    {"LeakyRelu", "", 1, &function_factory<create_activation<K::LeakyRelu>>},
    {"HardSigmoid", "", 1, &function_factory<create_activation<K::HardSigmoid>>},
    {"Selu", "", 6, &function_factory<create_activation<K::Selu>>},
    {"ThresholdedRelu", "", 10, &function_factory<create_activation<K::ThresholdedRelu>>},
    {"Celu", "", 12, &function_factory<create_activation<K::Celu>>},
    {"Mish", "", 18, &function_factory<create_activation<K::Mish>>},
    {"Swish", "", 24, &function_factory<create_activation<K::Swish>>},
    {"Silu", "com.microsoft", 1, &function_factory<create_activation<K::Silu>>},
    {"Relu", "", 1, &function_factory<create_relu>},
    {"Gelu", "", 20, &function_factory<create_gelu>},
    {"Gelu", "com.microsoft", 1, &function_factory<create_contrib_gelu>},
    {"QuickGelu", "com.microsoft", 1, &function_factory<create_quick_gelu>},
    {"BiasGelu", "com.microsoft", 1, &function_factory<create_bias_gelu>},
    DOVRA_UNARY_ROW(Abs), DOVRA_UNARY_ROW(Neg), DOVRA_UNARY_ROW(Reciprocal),
    DOVRA_UNARY_ROW(Exp), DOVRA_UNARY_ROW(Log), DOVRA_UNARY_ROW(Sign), DOVRA_UNARY_ROW(Floor),
    DOVRA_UNARY_ROW(Ceil), DOVRA_UNARY_ROW(Round), DOVRA_UNARY_ROW(Sin), DOVRA_UNARY_ROW(Cos),
    DOVRA_UNARY_ROW(Sigmoid), DOVRA_UNARY_ROW(Softplus), DOVRA_UNARY_ROW(Softsign),
    DOVRA_UNARY_ROW(Acos), DOVRA_UNARY_ROW(Acosh), DOVRA_UNARY_ROW(Asin), DOVRA_UNARY_ROW(Asinh),
    DOVRA_UNARY_ROW(Atan), DOVRA_UNARY_ROW(Atanh), DOVRA_UNARY_ROW(Cosh), DOVRA_UNARY_ROW(Sinh),
    DOVRA_UNARY_ROW(Tan),
    {"Sqrt", "", 1, &function_factory<create_sqrt_erf_tanh<SqrtErfTanh::Sqrt>>},
    {"Erf", "", 1, &function_factory<create_sqrt_erf_tanh<SqrtErfTanh::Erf>>},
    {"Tanh", "", 1, &function_factory<create_sqrt_erf_tanh<SqrtErfTanh::Tanh>>},
};
#undef DOVRA_UNARY_ROW

bool float_type(DataType t) {
  return t == DataType::Undefined || t == DataType::Float32 || t == DataType::Float16 ||
         t == DataType::BFloat16 || t == DataType::Float64;
}

// Input 0 must be a float type the kernel reads (Undefined: judged at run
// time).
std::optional<std::string> admit_float_input(const AdmissionInput& in) {
  if (in.types.empty() || float_type(in.types[0])) return std::nullopt;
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

#define DOVRA_FLOAT_ADMISSION(name, domain) {name, domain, &admit_float_input}

const AdmissionRow kAdmissionRows[] = {
    DOVRA_FLOAT_ADMISSION("Elu", ""), DOVRA_FLOAT_ADMISSION("LeakyRelu", ""),
    DOVRA_FLOAT_ADMISSION("HardSigmoid", ""), DOVRA_FLOAT_ADMISSION("Selu", ""),
    DOVRA_FLOAT_ADMISSION("ThresholdedRelu", ""), DOVRA_FLOAT_ADMISSION("Celu", ""),
    DOVRA_FLOAT_ADMISSION("Mish", ""), DOVRA_FLOAT_ADMISSION("Swish", ""),
    DOVRA_FLOAT_ADMISSION("Silu", "com.microsoft"), DOVRA_FLOAT_ADMISSION("Relu", ""),
    DOVRA_FLOAT_ADMISSION("Gelu", ""), DOVRA_FLOAT_ADMISSION("Gelu", "com.microsoft"),
    {"QuickGelu", "com.microsoft", &admit_half_or_single},
    {"BiasGelu", "com.microsoft", &admit_half_or_single},
    DOVRA_FLOAT_ADMISSION("Abs", ""), {"Neg", "", &admit_neg},
    DOVRA_FLOAT_ADMISSION("Reciprocal", ""), DOVRA_FLOAT_ADMISSION("Exp", ""),
    DOVRA_FLOAT_ADMISSION("Log", ""), DOVRA_FLOAT_ADMISSION("Sign", ""),
    DOVRA_FLOAT_ADMISSION("Floor", ""), DOVRA_FLOAT_ADMISSION("Ceil", ""),
    DOVRA_FLOAT_ADMISSION("Round", ""), DOVRA_FLOAT_ADMISSION("Sin", ""),
    DOVRA_FLOAT_ADMISSION("Cos", ""), DOVRA_FLOAT_ADMISSION("Sigmoid", ""),
    DOVRA_FLOAT_ADMISSION("Softplus", ""), DOVRA_FLOAT_ADMISSION("Softsign", ""),
    DOVRA_FLOAT_ADMISSION("Acos", ""), DOVRA_FLOAT_ADMISSION("Acosh", ""),
    DOVRA_FLOAT_ADMISSION("Asin", ""), DOVRA_FLOAT_ADMISSION("Asinh", ""),
    DOVRA_FLOAT_ADMISSION("Atan", ""), DOVRA_FLOAT_ADMISSION("Atanh", ""),
    DOVRA_FLOAT_ADMISSION("Cosh", ""), DOVRA_FLOAT_ADMISSION("Sinh", ""),
    DOVRA_FLOAT_ADMISSION("Tan", ""), DOVRA_FLOAT_ADMISSION("Sqrt", ""),
    DOVRA_FLOAT_ADMISSION("Erf", ""), DOVRA_FLOAT_ADMISSION("Tanh", ""),
};
#undef DOVRA_FLOAT_ADMISSION

}  // namespace

std::span<const KernelRow> activation_family_rows() { return kRows; }
std::span<const AdmissionRow> activation_family_admission_rows() { return kAdmissionRows; }

}  // namespace dovra::ep_cpu
