// The provider's pass list: its order, the two exact-"1" switches read on
// every call, and operator fusion limited to fused operators it can run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dovra-ep-cpu/cpu_ep.hpp"
#include "dovra-ep-cpu/graph_passes/cpu_passes.hpp"
#include "dovra-optimizer/fusion/op_fusion.hpp"
#include "scoped_env.hpp"

namespace dovra::ep_cpu::graph_passes {
namespace {

using dovra::testing::ScopedEnv;

std::vector<std::string> names(const std::vector<std::shared_ptr<GraphPass>>& passes) {
  std::vector<std::string> out;
  for (const auto& p : passes) out.emplace_back(p->name());
  return out;
}

TEST(CpuPassList, SwitchesAddTheirPassOnlyForExactlyOne) {
  const auto provider = cpu_provider_new();
  const std::vector<std::string> base{"CpuSiluFusion", "OpFusion", "CpuMatMulNBitsBiasFusion",
                                      "CpuConvBatchNormActivationFusion"};
  struct Case {
    const char *projection, *sibling;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {nullptr, nullptr, base},
      {"1", "1",
       {"CpuSiluFusion", "CpuProjectionFusion", "OpFusion", "CpuSiblingProjectionMerge", "CpuMatMulNBitsBiasFusion",
        "CpuConvBatchNormActivationFusion"}},
      {"1", nullptr,
       {"CpuSiluFusion", "CpuProjectionFusion", "OpFusion", "CpuMatMulNBitsBiasFusion",
        "CpuConvBatchNormActivationFusion"}},
      {nullptr, "1",
       {"CpuSiluFusion", "OpFusion", "CpuSiblingProjectionMerge", "CpuMatMulNBitsBiasFusion",
        "CpuConvBatchNormActivationFusion"}},
      {"", "0", base},     {" 1", "1 ", base},  {"1\n", "01", base},
      {"true", "\xff", base}, {"01", "\x31\x80", base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.projection ? c.projection : "(unset)") + " / " + (c.sibling ? c.sibling : "(unset)"));
    ScopedEnv projection("TALVO_PROJECTION_FUSION", c.projection);
    ScopedEnv sibling("DOVRA_SIBLING_MERGE", c.sibling);
    EXPECT_EQ(names(provider->graph_passes()), c.want);
  }
}

TEST(CpuPassList, ListIsBuiltFreshOnEveryCall) {
  const auto provider = cpu_provider_new();
  auto first = provider->graph_passes();
  auto second = provider->graph_passes();
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) EXPECT_NE(first[i].get(), second[i].get());
}

std::vector<std::string> fused_ops(const std::vector<std::shared_ptr<GraphPass>>& passes) {
  for (const auto& p : passes)
    if (auto* fusion = dynamic_cast<const optimizer::OpFusion*>(p.get())) {
      std::vector<std::string> out;
      for (const auto& pattern : fusion->patterns()) out.push_back(pattern.fused_op_type());
      return out;
    }
  ADD_FAILURE() << "no OpFusion in the list";
  return {};
}

TEST(CpuPassList, OperatorFusionOnlyProducesOperatorsTheProviderRuns) {
  const auto provider = cpu_provider_new();
  const optimizer::OpFusion all = optimizer::OpFusion::with_default_patterns();
  std::vector<std::string> want;
  for (const auto& pattern : all.patterns())
    if (provider->registry().first_since_version(pattern.fused_op_type(), "com.microsoft"))
      want.push_back(pattern.fused_op_type());
  EXPECT_EQ(fused_ops(provider->graph_passes()), want);
  // Today that leaves out attention, whose fused kernel does not exist yet.
  const bool attention = provider->registry().first_since_version("FusedAttention", "com.microsoft").has_value();
  EXPECT_EQ(std::count(want.begin(), want.end(), "FusedAttention"), attention ? 1 : 0);
  EXPECT_TRUE(std::count(want.begin(), want.end(), "FusedMatMulBias"));
  EXPECT_EQ(fused_ops(cpu_graph_passes(KernelRegistry())), std::vector<std::string>{});
}

}  // namespace
}  // namespace dovra::ep_cpu::graph_passes
