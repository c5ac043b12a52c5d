// The normalisation family's factories and rows: the channel-wise
// normalisations, PRelu and LpNormalization, then the layer normalisations
// and FastGelu.
#include <fmt/format.h>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/ops/channel_norm.hpp"
#include "dovra-ep-cpu/ops/normalization.hpp"
#include "dovra-ep-cpu/ops/normalization_common.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using namespace norm_detail;

constexpr float kNormalizationRegistrationDefaultEpsilon = 1e-5f;
constexpr float kSkipLayerNormEpsilon = 1e-12f;

template <class K>
ep::EpResult<std::unique_ptr<ep::Kernel>> boxed(K kernel) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<K>(std::move(kernel)));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_layer_norm(const ir::Node& node, InputShapes) {
  return boxed(LayerNormKernel(lenient_int_attribute(node, "axis", -1),
                               lenient_float_attribute(node, "epsilon", kNormalizationRegistrationDefaultEpsilon)));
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
  return boxed(RmsNormKernel(lenient_int_attribute(node, "axis", -1),
                             lenient_float_attribute(node, "epsilon", kNormalizationRegistrationDefaultEpsilon)));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_simplified_layer_norm(const ir::Node& node,
                                                                       InputShapes) {
  return boxed(SimplifiedLayerNormKernel(lenient_int_attribute(node, "axis", -1),
                                         lenient_float_attribute(node, "epsilon", kNormalizationRegistrationDefaultEpsilon)));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_skip_layer_norm(const ir::Node& node,
                                                                 InputShapes) {
  return boxed(SkipLayerNormalizationKernel(lenient_float_attribute(node, "epsilon", kSkipLayerNormEpsilon)));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_skip_simplified_layer_norm(const ir::Node& node,
                                                                            InputShapes) {
  return boxed(SkipSimplifiedLayerNormKernel(lenient_float_attribute(node, "epsilon", kNormalizationRegistrationDefaultEpsilon)));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_fast_gelu(const ir::Node&, InputShapes) {
  return boxed(FastGeluKernel());
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_batch_norm(const ir::Node& node, InputShapes) {
  return BatchNormalizationKernel::create(node);
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_instance_norm(const ir::Node& node, InputShapes) {
  float epsilon = kDefaultNormEpsilon;
  if (const ir::AttributeValue* v = node.attribute("epsilon"))
    if (const float* f = v->as_float()) epsilon = *f;
  return std::unique_ptr<ep::Kernel>(std::make_unique<InstanceNormalizationKernel>(epsilon));
}

template <uint64_t SinceVersion>
ep::EpResult<std::unique_ptr<ep::Kernel>> create_group_norm(const ir::Node& node, InputShapes) {
  return GroupNormalizationKernel::create(node, SinceVersion);
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_prelu(const ir::Node&, InputShapes) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<PReluKernel>());
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_lp_norm(const ir::Node& node, InputShapes) {
  return LpNormalizationKernel::create(node);
}


// The first input type the operator cannot read, as its refusal text; an
// unknown type (Undefined) is left for the kernel to judge when it runs.
std::optional<std::string> refuse_input_types(const AdmissionInput& in, bool allow_f64) {
  for (DataType t : in.types) {
    switch (t) {
      case DataType::Undefined: case DataType::Float32: case DataType::Float16:
      case DataType::BFloat16: continue;
      case DataType::Float64: if (allow_f64) continue; [[fallthrough]];
      default: return unsupported_element_type_text(in.node.op_type, t);
    }
  }
  return std::nullopt;
}

// Input 0's element type only; an unknown type (Undefined) is left for the
// kernel.
std::optional<std::string> admit_float_x(const AdmissionInput& in) {
  if (in.types.empty()) return std::nullopt;
  switch (in.types[0]) {
    case DataType::Undefined: case DataType::Float32: case DataType::Float16:
    case DataType::BFloat16: case DataType::Float64: return std::nullopt;
    default: return unsupported_element_type_text(in.node.op_type, in.types[0]);
  }
}

// Every input, Float64 included.
std::optional<std::string> admit_float_inputs(const AdmissionInput& in) {
  return refuse_input_types(in, true);
}
// Every input, f32 and the half types only.
std::optional<std::string> admit_f32_half_inputs(const AdmissionInput& in) {
  return refuse_input_types(in, false);
}
std::optional<std::string> admit_rms_norm(const AdmissionInput& in) {
  if (auto r = rms_stash_type_refusal(in.node)) return r;
  return admit_float_inputs(in);
}

// PRelu is served from opset 7 on, where its slope broadcasts
// unidirectionally as the kernel does; later versions only add types.
const FamilyRow kNormalizationRegistrationRows[] = {
    {"BatchNormalization", "", 7, &function_factory<create_batch_norm>, &admit_float_x},
    {"InstanceNormalization", "", 6, &function_factory<create_instance_norm>, &admit_float_x},
    {"GroupNormalization", "", 18, &function_factory<create_group_norm<18>>, &admit_float_x},
    {"GroupNormalization", "", 21, &function_factory<create_group_norm<21>>, &admit_float_x},
    {"PRelu", "", 7, &function_factory<create_prelu>, &admit_float_x},
    {"PRelu", "", 16, &function_factory<create_prelu>, &admit_float_x},
    {"LpNormalization", "", 1, &function_factory<create_lp_norm>, &admit_float_x},
    {"LayerNormalization", "", 1, &function_factory<create_layer_norm>, &admit_float_inputs},
    {"LayerNormalization", "com.microsoft", 1, &function_factory<create_layer_norm>,
     &admit_float_inputs},
    {"RMSNormalization", "", 23, &function_factory<create_rms_norm>, &admit_rms_norm},
    {"SimplifiedLayerNormalization", "com.microsoft", 1,
     &function_factory<create_simplified_layer_norm>, &admit_float_inputs},
    {"SimplifiedLayerNormalization", "", 1, &function_factory<create_simplified_layer_norm>,
     &admit_float_inputs},
    {"SkipLayerNormalization", "com.microsoft", 1, &function_factory<create_skip_layer_norm>,
     &admit_f32_half_inputs},
    {"SkipSimplifiedLayerNormalization", "com.microsoft", 1,
     &function_factory<create_skip_simplified_layer_norm>, &admit_float_inputs},
    {"FastGelu", "com.microsoft", 1, &function_factory<create_fast_gelu>, &admit_f32_half_inputs},
};

}  // namespace

std::span<const FamilyRow> normalization_family_rows() { return kNormalizationRegistrationRows; }

}  // namespace dovra::ep_cpu
