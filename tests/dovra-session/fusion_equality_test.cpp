// The CPU provider's graph passes change which kernels run, never what a
// model computes: pattern models, their near misses and the node test suite
// give the same outputs on the CPU provider at optimization "all" as on the
// same provider without graph passes and with no optimization.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dovra-ep-api/provider_slot.hpp"
#include "dovra-optimizer/recording_sink.hpp"
#include "dovra-session/passless_cpu_provider.hpp"
#include "dovra-session/optimizer_cases.hpp"
#include "dovra-tracer/trace_sink.hpp"
#include "scoped_env.hpp"

namespace dovra::session {
namespace {

namespace oc = dovra::testing::optimizer_cases;

std::shared_ptr<ep::ExecutionProvider> passless_provider() {
  auto shared = ep::initialize_and_share(std::make_unique<testing::PasslessCpuProvider>());
  EXPECT_TRUE(shared);
  return shared ? std::move(shared).value() : nullptr;
}

struct FusionRecord {
  uint64_t nodes_before = UINT64_MAX, nodes_after = UINT64_MAX;
};

// The outcome on the CPU provider at "all", and the "optimize.<pass>" record
// an enabled global sink saw meanwhile.
oc::Outcome fused_run(const oc::Case& c, FusionRecord& record, const std::string& pass = "OpFusion") {
  auto writer = std::make_shared<optimizer::testing::RecordingWriter>();
  oc::Outcome out;
  {
    optimizer::testing::GlobalRecording recording;
    writer = recording.writer;
    out = oc::run_case(c, "all");
  }
  auto it = std::find_if(writer->events.begin(), writer->events.end(),
                         [&](const tracer::TraceEvent& e) { return e.name == "optimize." + pass; });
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
      {"attention", 5, 1},
      {"encoder_block", 50, 20},
      {"mlp", 9, 4},
  };
  ASSERT_EQ(generated.cases.size(), std::size(cases));
  for (const Expected& want : cases) {
    SCOPED_TRACE(want.model);
    ASSERT_TRUE(generated.cases.contains(want.model));
    const oc::Case& c = generated.cases.at(want.model);
    oc::Outcome plain = oc::run_case(c, "", passless_provider());
    ASSERT_EQ(plain.failure, "");
    FusionRecord record;
    oc::Outcome fused = fused_run(c, record);
    EXPECT_EQ(record.nodes_before, want.nodes_before);
    EXPECT_EQ(record.nodes_after, want.nodes_after);
    ASSERT_EQ(fused.failure, "");
    EXPECT_EQ(oc::compare(plain, fused), "");
  }
}

using dovra::testing::ScopedEnv;

// Float32 outputs equal within f32 rounding of a changed summation order
// (folded constants regroup every product): 1e-4 of the output's largest
// magnitude, at least 1e-4.
std::string compare_within_rounding(const oc::Outcome& plain, const oc::Outcome& fused) {
  if (plain.output_names != fused.output_names || plain.outputs.size() != fused.outputs.size())
    return "output names or order differ";
  for (size_t i = 0; i < plain.outputs.size(); ++i) {
    const session::Tensor &a = plain.outputs[i], &b = fused.outputs[i];
    if (a.dtype() != ir::DataType::Float32 || a.dtype() != b.dtype() || a.shape() != b.shape())
      return plain.output_names[i] + ": type or shape differs";
    std::vector<float> x(a.host_bytes().size() / 4), y(x.size());
    std::memcpy(x.data(), a.host_bytes().data(), x.size() * 4);
    std::memcpy(y.data(), b.host_bytes().data(), y.size() * 4);
    float scale = 1.0f;
    for (float v : x) scale = std::max(scale, std::abs(v));
    for (size_t j = 0; j < x.size(); ++j)
      if (!(std::abs(x[j] - y[j]) <= 1e-4f * scale))
        return plain.output_names[i] + "[" + std::to_string(j) + "]: " + std::to_string(x[j]) + " vs " +
               std::to_string(y[j]);
  }
  return "";
}

TEST(FusionEquality, CpuPassModelsKeepTheirOutputsAndRewriteExactlyTheirMatches) {
  static const oc::Generated generated = oc::generate("", "optimizer/make_cpu_pass_models.py");
  if (!generated.failure.empty()) GTEST_SKIP() << generated.failure;
  struct Expected {
    std::string model;
    const char* switch_on;  // set to "1" for the case, or null
    std::string pass;
    uint64_t nodes_before, nodes_after;
  };
  const Expected cases[] = {
      {"decoder_mlp_4bit", nullptr, "CpuSiluFusion", 7, 6},
      {"decoder_mlp_4bit", nullptr, "CpuMatMulNBitsBiasFusion", 6, 5},
      {"decoder_mlp_4bit", "TALVO_PROJECTION_FUSION", "CpuProjectionFusion", 6, 6},
      {"decoder_mlp_4bit", "TALVO_PROJECTION_FUSION", "CpuMatMulNBitsBiasFusion", 6, 5},
      {"decoder_mlp_4bit_prefill", "TALVO_PROJECTION_FUSION", "CpuProjectionFusion", 6, 6},
      {"decoder_mlp_4bit_silu_escapes", "TALVO_PROJECTION_FUSION", "CpuSiluFusion", 7, 7},
      {"decoder_mlp_4bit_silu_escapes", "TALVO_PROJECTION_FUSION", "CpuMatMulNBitsBiasFusion", 7, 6},
      {"decoder_mlp_4bit_up_escapes", "TALVO_PROJECTION_FUSION", "CpuProjectionFusion", 6, 6},
      {"cnn_conv_bn_relu", nullptr, "CpuConvBatchNormActivationFusion", 9, 3},
      {"cnn_bn_output_escapes", nullptr, "CpuConvBatchNormActivationFusion", 9, 4},
      {"cnn_bn_read_twice", nullptr, "CpuConvBatchNormActivationFusion", 10, 5},
      {"sibling_projections", nullptr, "OpFusion", 9, 6},
      {"sibling_projections", "DOVRA_SIBLING_MERGE", "CpuSiblingProjectionMerge", 6, 5},
  };
  for (const Expected& want : cases) {
    SCOPED_TRACE(want.model + " " + want.pass);
    ASSERT_TRUE(generated.cases.contains(want.model));
    const oc::Case& c = generated.cases.at(want.model);
    ScopedEnv projection("TALVO_PROJECTION_FUSION", nullptr), sibling("DOVRA_SIBLING_MERGE", nullptr);
    ScopedEnv on(want.switch_on ? want.switch_on : "DOVRA_UNUSED_SWITCH", want.switch_on ? "1" : nullptr);
    oc::Outcome plain = oc::run_case(c, "", passless_provider());
    ASSERT_EQ(plain.failure, "");
    FusionRecord record;
    oc::Outcome fused = fused_run(c, record, want.pass);
    ASSERT_EQ(fused.failure, "");
    EXPECT_EQ(record.nodes_before, want.nodes_before);
    EXPECT_EQ(record.nodes_after, want.nodes_after);
    EXPECT_EQ(compare_within_rounding(plain, fused), "");
  }
}

TEST(FusionEquality, NodeTestSuiteGivesTheSameOutputsWithFusion) {
  static const oc::Generated generated = oc::generate("node-tests");
  if (!generated.failure.empty()) GTEST_SKIP() << generated.failure;
  size_t compared = 0, fused_models = 0;
  std::vector<std::string> problems;
  for (const auto& [name, c] : generated.cases) {
    oc::Outcome none = oc::run_case(c, "none", passless_provider());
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
