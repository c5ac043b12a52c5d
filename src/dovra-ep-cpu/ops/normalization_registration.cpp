// Registration and admission rows of the normalisation family.
#include <fmt/format.h>

#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/ops/normalization.hpp"
#include "dovra-ep-cpu/ops/normalization_common.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using namespace norm_detail;

constexpr float kDefaultEpsilon = 1e-5f;
constexpr float kSkipLayerNormEpsilon = 1e-12f;

template <class K>
ep::EpResult<std::unique_ptr<ep::Kernel>> boxed(K kernel) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<K>(std::move(kernel)));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_layer_norm(const ir::Node& node, InputShapes) {
  return boxed(LayerNormKernel(int_attr_or(node, "axis", -1),
                               float_attr_or(node, "epsilon", kDefaultEpsilon)));
}

// Only f32 statistics are computed; a node asking for another stash type
// would get other numerics than it asked for.
std::optional<std::string> rms_stash_type_refusal(const ir::Node& node) {
  const ir::AttributeValue* a = node.attribute("stash_type");
  const int64_t* v = a != nullptr ? a->as_int() : nullptr;
  if (v == nullptr || *v == 1) return std::nullopt;
  return fmt::format("RMSNormalization: stash_type {} unsupported (only 1 = float)", *v);
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_rms_norm(const ir::Node& node, InputShapes) {
  if (auto refusal = rms_stash_type_refusal(node))
    return support::err(ep::EpError::kernel_failed(std::move(*refusal)));
  return boxed(RmsNormKernel(int_attr_or(node, "axis", -1),
                             float_attr_or(node, "epsilon", kDefaultEpsilon)));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_simplified_layer_norm(const ir::Node& node,
                                                                       InputShapes) {
  return boxed(SimplifiedLayerNormKernel(int_attr_or(node, "axis", -1),
                                         float_attr_or(node, "epsilon", kDefaultEpsilon)));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_skip_layer_norm(const ir::Node& node,
                                                                 InputShapes) {
  return boxed(SkipLayerNormalizationKernel(float_attr_or(node, "epsilon", kSkipLayerNormEpsilon)));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_skip_simplified_layer_norm(const ir::Node& node,
                                                                            InputShapes) {
  return boxed(SkipSimplifiedLayerNormKernel(float_attr_or(node, "epsilon", kDefaultEpsilon)));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_fast_gelu(const ir::Node&, InputShapes) {
  return boxed(FastGeluKernel());
}

const KernelRow kRows[] = {
    {"LayerNormalization", "", 1, &function_factory<create_layer_norm>},
    {"LayerNormalization", "com.microsoft", 1, &function_factory<create_layer_norm>},
    {"RMSNormalization", "", 23, &function_factory<create_rms_norm>},
    {"SimplifiedLayerNormalization", "com.microsoft", 1,
     &function_factory<create_simplified_layer_norm>},
    {"SimplifiedLayerNormalization", "", 1, &function_factory<create_simplified_layer_norm>},
    {"SkipLayerNormalization", "com.microsoft", 1, &function_factory<create_skip_layer_norm>},
    {"SkipSimplifiedLayerNormalization", "com.microsoft", 1,
     &function_factory<create_skip_simplified_layer_norm>},
    {"FastGelu", "com.microsoft", 1, &function_factory<create_fast_gelu>},
};

// The first input type the operator cannot read, as its refusal text; an
// unknown type (Undefined) is left for the kernel to judge when it runs.
std::optional<std::string> refuse_input_types(std::string_view op, const AdmissionInput& in,
                                              bool allow_f64) {
  for (DataType t : in.types) {
    switch (t) {
      case DataType::Undefined: case DataType::Float32: case DataType::Float16:
      case DataType::BFloat16: continue;
      case DataType::Float64: if (allow_f64) continue; [[fallthrough]];
      default: return unsupported_element_type_text(op, t);
    }
  }
  return std::nullopt;
}

std::optional<std::string> admit_layer_norm(const AdmissionInput& in) {
  return refuse_input_types("LayerNormalization", in, true);
}
std::optional<std::string> admit_rms_norm(const AdmissionInput& in) {
  if (auto r = rms_stash_type_refusal(in.node)) return r;
  return refuse_input_types("RMSNormalization", in, true);
}
std::optional<std::string> admit_simplified_layer_norm(const AdmissionInput& in) {
  return refuse_input_types("SimplifiedLayerNormalization", in, true);
}
std::optional<std::string> admit_skip_layer_norm(const AdmissionInput& in) {
  return refuse_input_types("SkipLayerNormalization", in, false);
}
std::optional<std::string> admit_skip_simplified_layer_norm(const AdmissionInput& in) {
  return refuse_input_types("SkipSimplifiedLayerNormalization", in, true);
}
std::optional<std::string> admit_fast_gelu(const AdmissionInput& in) {
  return refuse_input_types("FastGelu", in, false);
}

const AdmissionRow kAdmissionRows[] = {
    {"LayerNormalization", "", &admit_layer_norm},
    {"LayerNormalization", "com.microsoft", &admit_layer_norm},
    {"RMSNormalization", "", &admit_rms_norm},
    {"SimplifiedLayerNormalization", "com.microsoft", &admit_simplified_layer_norm},
    {"SimplifiedLayerNormalization", "", &admit_simplified_layer_norm},
    {"SkipLayerNormalization", "com.microsoft", &admit_skip_layer_norm},
    {"SkipSimplifiedLayerNormalization", "com.microsoft", &admit_skip_simplified_layer_norm},
    {"FastGelu", "com.microsoft", &admit_fast_gelu},
};

}  // namespace

std::span<const KernelRow> normalization_family_rows() { return kRows; }
std::span<const AdmissionRow> normalization_family_admission_rows() { return kAdmissionRows; }

}  // namespace dovra::ep_cpu
