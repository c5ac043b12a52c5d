// Registration and admission rows of the matmul family.
#include <fmt/format.h>

#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/ops/gemm.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;

// The product's multiply-adds (batch x M x N x K, at least 1), saturating:
// creation-time dims may be far larger than anything that ever runs.
uint64_t matmul_work_hint(const MatMulPlan& plan) {
  uint64_t work = 1;
  for (uint64_t d : plan.out_batch) work = gemm::saturating_mul(work, d);
  for (uint64_t d : {plan.m, plan.n, plan.k}) work = gemm::saturating_mul(work, d);
  return std::max<uint64_t>(work, 1);
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_matmul(const ir::Node&, InputShapes shapes) {
  // Hint: present only when both shapes are known and fit together.
  std::optional<uint64_t> hint;
  if (shapes.size() >= 2)
    if (auto plan = plan_matmul(shapes[0], shapes[1]); plan.is_ok())
      hint = matmul_work_hint(plan.value());
  return std::unique_ptr<ep::Kernel>(std::make_unique<MatMulKernel>(hint));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_gemm(const ir::Node& node, InputShapes) {
  GemmAttributes attrs = DOVRA_TRY(read_gemm_attributes(node));
  return std::unique_ptr<ep::Kernel>(std::make_unique<GemmKernel>(attrs));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_fused_gemm(const ir::Node& node, InputShapes) {
  FusedGemmAttributes attrs = DOVRA_TRY(read_fused_gemm_attributes(node));
  return std::unique_ptr<ep::Kernel>(std::make_unique<FusedGemmKernel>(attrs));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_fused_matmul_bias(const ir::Node&, InputShapes) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<FusedMatMulBiasKernel>());
}


// The family computes in f32 from these storage types; an unknown type
// (Undefined) is left for the kernel to judge when it runs.
std::optional<std::string> refuse_element_types(std::string_view name, const AdmissionInput& in) {
  for (DataType t : in.types) {
    switch (t) {
      case DataType::Undefined: case DataType::Float32: case DataType::Float16:
      case DataType::BFloat16: case DataType::Float64: continue;
      default: return unsupported_element_type_text(name, t);
    }
  }
  return std::nullopt;
}

// An empty shape entry is a scalar or a value whose rank nobody declared;
// the latter is checked by the kernel when it runs, so only a known rank
// other than 2 is refused up front.
bool may_be_matrix(const std::vector<ir::Dim>& shape) { return shape.empty() || shape.size() == 2; }

std::optional<std::string> admit_matmul(const AdmissionInput& in) {
  return refuse_element_types("MatMul", in);
}

std::optional<std::string> admit_fused_matmul_bias(const AdmissionInput& in) {
  return refuse_element_types("FusedMatMulBias", in);
}

std::optional<std::string> admit_gemm(const AdmissionInput& in) {
  if (auto r = refuse_element_types("Gemm", in)) return r;
  if (auto attrs = read_gemm_attributes(in.node); attrs.is_err()) return attrs.error().display();
  if (in.shapes.size() >= 2 && (!may_be_matrix(in.shapes[0]) || !may_be_matrix(in.shapes[1])))
    return fmt::format("Gemm: A and B must be 2-D, got {} and {}", in.shapes[0].size(),
                       in.shapes[1].size());
  return std::nullopt;
}

std::optional<std::string> admit_fused_gemm(const AdmissionInput& in) {
  if (auto r = refuse_element_types("FusedGemm", in)) return r;
  auto attrs = read_fused_gemm_attributes(in.node);
  if (attrs.is_err()) return attrs.error().display();
  const GemmAttributes& g = attrs.value().gemm;
  if ((g.trans_a || g.trans_b) && in.shapes.size() >= 2 &&
      (!may_be_matrix(in.shapes[0]) || !may_be_matrix(in.shapes[1])))
    return fmt::format("FusedGemm: transA and transB need 2-D A and B, got {} and {}",
                       in.shapes[0].size(), in.shapes[1].size());
  return std::nullopt;
}

const FamilyRow kMatmulRegistrationRows[] = {
    {"MatMul", "", 1, &function_factory<create_matmul>, &admit_matmul},
    {"FusedMatMulBias", "com.microsoft", 1, &function_factory<create_fused_matmul_bias>, &admit_fused_matmul_bias},
    {"FusedGemm", "com.microsoft", 1, &function_factory<create_fused_gemm>, &admit_fused_gemm},
    {"Gemm", "", 1, &function_factory<create_gemm>, &admit_gemm},
};

}  // namespace

std::span<const FamilyRow> matmul_family_rows() { return kMatmulRegistrationRows; }

}  // namespace dovra::ep_cpu
