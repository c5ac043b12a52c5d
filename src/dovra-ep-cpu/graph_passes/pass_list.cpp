#include <cstdlib>
#include <cstring>

#include "dovra-ep-cpu/graph_passes/cpu_passes.hpp"
#include "dovra-ep-cpu/kernel_registry.hpp"
#include "dovra-optimizer/fusion/op_fusion.hpp"

namespace dovra::ep_cpu::graph_passes {
namespace {

// On only for exactly "1"; read on every call so the next build sees a change.
bool switch_on(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Operator fusion without the patterns whose fused operator this provider
// has no kernel for: a fused node it cannot run would fail the build of a
// model that runs unfused.
optimizer::OpFusion runnable_op_fusion(const KernelRegistry& registry) {
  const optimizer::OpFusion all = optimizer::OpFusion::with_default_patterns();
  std::vector<optimizer::FusionPattern> kept;
  for (const optimizer::FusionPattern& p : all.patterns())
    if (registry.first_since_version(p.fused_op_type(), "com.microsoft")) kept.push_back(p);
  return optimizer::OpFusion(std::move(kept));
}

}  // namespace

std::vector<std::shared_ptr<GraphPass>> cpu_graph_passes(const KernelRegistry& registry) {
  std::vector<std::shared_ptr<GraphPass>> passes;
  passes.push_back(std::make_shared<CpuSiluFusion>());
  if (switch_on("TALVO_PROJECTION_FUSION")) passes.push_back(std::make_shared<CpuProjectionFusion>(true));
  passes.push_back(std::make_shared<optimizer::OpFusion>(runnable_op_fusion(registry)));
  if (switch_on("DOVRA_SIBLING_MERGE")) passes.push_back(std::make_shared<CpuSiblingProjectionMerge>());
  passes.push_back(std::make_shared<CpuMatMulNBitsBiasFusion>());
  passes.push_back(std::make_shared<CpuConvBatchNormActivationFusion>());
  return passes;
}

}  // namespace dovra::ep_cpu::graph_passes
