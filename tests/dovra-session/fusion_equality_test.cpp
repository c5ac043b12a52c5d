// Operator fusion in the provider's pass list changes which kernels run,
// never what a model computes: pattern models, their near misses and the
// node test suite give the same outputs with the fusing provider at
// optimization "all" as on the plain CPU provider with no optimization.
#include <gtest/gtest.h>

#include <algorithm>

#include "dovra-ep-api/provider_slot.hpp"
#include "dovra-optimizer/recording_sink.hpp"
#include "dovra-session/fusing_cpu_provider.hpp"
#include "dovra-session/optimizer_cases.hpp"
#include "dovra-tracer/trace_sink.hpp"

namespace dovra::session {
namespace {

namespace oc = dovra::testing::optimizer_cases;

std::shared_ptr<ep::ExecutionProvider> fusing_provider() {
  auto shared = ep::initialize_and_share(std::make_unique<testing::FusingCpuProvider>());
  EXPECT_TRUE(shared);
  return shared ? std::move(shared).value() : nullptr;
}

struct FusionRecord {
  uint64_t nodes_before = UINT64_MAX, nodes_after = UINT64_MAX;
};

// The outcome with the fusing provider at "all", and the "optimize.OpFusion"
// record an enabled global sink saw meanwhile.
oc::Outcome fused_run(const oc::Case& c, FusionRecord& record) {
  auto writer = std::make_shared<optimizer::testing::RecordingWriter>();
  oc::Outcome out;
  {
    optimizer::testing::GlobalRecording recording;
    writer = recording.writer;
    out = oc::run_case(c, "all", fusing_provider());
  }
  auto it = std::find_if(writer->events.begin(), writer->events.end(),
                         [](const tracer::TraceEvent& e) { return e.name == "optimize.OpFusion"; });
  if (it != writer->events.end() && it->args) {
    auto u64 = [&](const char* key) {
      const tracer::FieldValue* v = it->args->get(key);
      return v && v->as_u64() ? *v->as_u64() : UINT64_MAX;
    };
    record = {u64("nodes_before"), u64("nodes_after")};
  }
  return out;
}

struct Expected {
  std::string model;
  uint64_t nodes_before, nodes_after;
  // The fused graph holds FusedAttention, which this provider cannot run
  // yet: its build fails and names the operator.
  bool needs_fused_attention = false;
};

TEST(FusionEquality, PatternModelsKeepTheirOutputsAndFuseExactlyTheirMatches) {
  static const oc::Generated generated = oc::generate("", "optimizer/make_fusion_models.py");
  if (!generated.failure.empty()) GTEST_SKIP() << generated.failure;
  const Expected cases[] = {
      {"layer_norm", 9, 1},
      {"layer_norm_two_subs", 10, 1},
      {"layer_norm_exponent_3", 9, 9},
      {"layer_norm_swapped_div", 9, 9},
      {"layer_norm_inner_axis", 9, 9},
      {"layer_norm_two_element_eps", 9, 9},
      {"layer_norm_variance_escapes", 9, 9},
      {"layer_norm_scale_per_row", 9, 9},
      {"gelu", 5, 1},
      {"gelu_mul_forms", 5, 1},
      {"gelu_halves_another_value", 5, 5},
      {"matmul_bias_relu", 3, 1},
      {"matmul_bias", 3, 2},
      {"matmul_bias_wider_than_product", 3, 3},
      {"matmul_bias_product_escapes", 3, 3},
      {"attention_inner_axis", 5, 5},
      {"attention", 5, 1, true},
      {"encoder_block", 50, 20, true},
      {"mlp", 9, 4},
  };
  ASSERT_EQ(generated.cases.size(), std::size(cases));
  for (const Expected& want : cases) {
    SCOPED_TRACE(want.model);
    ASSERT_TRUE(generated.cases.contains(want.model));
    const oc::Case& c = generated.cases.at(want.model);
    oc::Outcome plain = oc::run_case(c, "");
    ASSERT_EQ(plain.failure, "");
    FusionRecord record;
    oc::Outcome fused = fused_run(c, record);
    EXPECT_EQ(record.nodes_before, want.nodes_before);
    EXPECT_EQ(record.nodes_after, want.nodes_after);
    if (want.needs_fused_attention) {
      EXPECT_NE(fused.failure.find("FusedAttention"), std::string::npos) << fused.failure;
      continue;
    }
    ASSERT_EQ(fused.failure, "");
    EXPECT_EQ(oc::compare(plain, fused), "");
  }
}

TEST(FusionEquality, NodeTestSuiteGivesTheSameOutputsWithFusion) {
  static const oc::Generated generated = oc::generate("node-tests");
  if (!generated.failure.empty()) GTEST_SKIP() << generated.failure;
  size_t compared = 0, fused_models = 0;
  std::vector<std::string> problems;
  for (const auto& [name, c] : generated.cases) {
    oc::Outcome none = oc::run_case(c, "none");
    if (!none.failure.empty()) continue;  // not runnable here: the conformance suite tracks it
    FusionRecord record;
    oc::Outcome fused = fused_run(c, record);
    std::string diff = fused.failure.empty() ? oc::compare(none, fused) : fused.failure;
    if (!diff.empty()) problems.push_back(name + ": " + diff);
    if (record.nodes_after < record.nodes_before) ++fused_models;
    ++compared;
  }
  std::cout << "fusion equality: " << compared << " node test models compared, " << fused_models << " fused, "
            << problems.size() << " differ\n";
  EXPECT_GT(compared, 500u);
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace dovra::session
