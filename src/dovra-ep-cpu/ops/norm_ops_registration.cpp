// Registration and admission rows of BatchNormalization,
// InstanceNormalization, GroupNormalization, PRelu and LpNormalization.
#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/ops/norm_ops.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;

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

// PRelu is served from opset 7 on, where its slope broadcasts
// unidirectionally as the kernel does; later versions only add types.
const KernelRow kRows[] = {
    {"BatchNormalization", "", 7, &function_factory<create_batch_norm>},
    {"InstanceNormalization", "", 6, &function_factory<create_instance_norm>},
    {"GroupNormalization", "", 18, &function_factory<create_group_norm<18>>},
    {"GroupNormalization", "", 21, &function_factory<create_group_norm<21>>},
    {"PRelu", "", 7, &function_factory<create_prelu>},
    {"PRelu", "", 16, &function_factory<create_prelu>},
    {"LpNormalization", "", 1, &function_factory<create_lp_norm>},
};

// X's element type; an unknown type (Undefined) is left for the kernel.
template <const char* Name>
std::optional<std::string> admit_float_x(const AdmissionInput& in) {
  if (in.types.empty()) return std::nullopt;
  switch (in.types[0]) {
    case DataType::Undefined: case DataType::Float32: case DataType::Float16:
    case DataType::BFloat16: case DataType::Float64: return std::nullopt;
    default: return unsupported_element_type_text(Name, in.types[0]);
  }
}

constexpr char kBatch[] = "BatchNormalization";
constexpr char kInstance[] = "InstanceNormalization";
constexpr char kGroup[] = "GroupNormalization";
constexpr char kPRelu[] = "PRelu";
constexpr char kLp[] = "LpNormalization";

const AdmissionRow kAdmissionRows[] = {
    {kBatch, "", &admit_float_x<kBatch>},
    {kInstance, "", &admit_float_x<kInstance>},
    {kGroup, "", &admit_float_x<kGroup>},
    {kPRelu, "", &admit_float_x<kPRelu>},
    {kLp, "", &admit_float_x<kLp>},
};

}  // namespace

std::span<const KernelRow> norm_ops_family_rows() { return kRows; }
std::span<const AdmissionRow> norm_ops_family_admission_rows() { return kAdmissionRows; }

}  // namespace dovra::ep_cpu
