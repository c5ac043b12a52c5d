// An executor's artifacts must be made for the device its provider is bound
// to, and each acquisition stamps a generation never seen before.
#include "dovra-session/executor/build/executor_artifacts.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "dovra-session/executor/build/build_executor.hpp"
#include "dovra-session/stub_provider.hpp"

namespace dovra::session {
namespace {

// Bound to `bound`, configures executors for `configured`.
class DeviceProvider final : public testing::StubProvider {
 public:
  DeviceProvider(ir::DeviceId bound, ir::DeviceId configured) : bound_(bound), configured_(configured) {}
  ep::DeviceId device() const override { return bound_; }
  ep::EpResult<ep::ArtifactConfiguration> executor_artifact_configuration(uint64_t) const override {
    return ep::ArtifactConfiguration{0, configured_, false};
  }

 private:
  ir::DeviceId bound_, configured_;
};

ir::DeviceId device(ir::DeviceType type, uint32_t index) { return {type, index}; }

TEST(ExecutorArtifacts, ConfigurationForAnotherDeviceIsRefused) {
  const ir::DeviceType cuda{ir::DeviceType::Kind::Cuda, 0};
  struct Case {
    ir::DeviceId bound, configured;
    bool agree;
  };
  const Case cases[] = {
      {device(ir::DeviceType::cpu(), 0), device(ir::DeviceType::cpu(), 0), true},
      {device(cuda, 0), device(cuda, 1), false},
      {device(cuda, 0), device(ir::DeviceType::cpu(), 0), false},
      // Same kind and index, another custom id.
      {device(ir::DeviceType::custom_kind(7), 2), device(ir::DeviceType::custom_kind(8), 2), false},
      {device(ir::DeviceType::custom_kind(7), 2), device(ir::DeviceType::custom_kind(7), 2), true},
  };
  for (const Case& c : cases) {
    DeviceProvider provider(c.bound, c.configured);
    auto got = acquire_executor_artifacts(provider, 5);
    EXPECT_EQ(static_cast<bool>(got), c.agree);
    if (got) {
      EXPECT_EQ(got->executor, 5u);
      continue;
    }
    EXPECT_EQ(got.error().display(),
              "kernel execution failed: stub_ep returned executor artifact configuration for device " +
                  support::debug_string(c.configured) + ", but the provider is bound to device " +
                  support::debug_string(c.bound) + "; rebuild the provider with one authoritative device")
        << got.error().debug();
  }
  EXPECT_NE(support::debug_string(device(cuda, 1)).find("DeviceId { device_type: Cuda, index: 1 }"),
            std::string::npos)
      << support::debug_string(device(cuda, 1));
}

TEST(ExecutorArtifacts, GenerationsFollowEachOtherAndNeverWrap) {
  DeviceProvider provider(device(ir::DeviceType::cpu(), 0), device(ir::DeviceType::cpu(), 0));
  auto first = acquire_executor_artifacts(provider, 1);
  auto second = acquire_executor_artifacts(provider, 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->generation, first->generation + 1);
  // A refused configuration draws no generation.
  DeviceProvider elsewhere(device(ir::DeviceType::cpu(), 0), device(ir::DeviceType::cpu(), 3));
  ASSERT_FALSE(acquire_executor_artifacts(elsewhere, 1));
  auto third = acquire_executor_artifacts(provider, 1);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->generation, second->generation + 1);

  std::atomic<uint64_t> counter{std::numeric_limits<uint64_t>::max() - 1};
  auto last = draw_artifact_generation(counter);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, std::numeric_limits<uint64_t>::max() - 1);
  auto exhausted = draw_artifact_generation(counter);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().display(),
            "kernel execution failed: executor artifact generation space exhausted; refusing to wrap and create an "
            "ABA collision");
}

TEST(ExecutorArtifacts, ABuildOnAProviderOfTwoDevicesFailsAndBuildsTakeNewGenerations) {
  auto build = [](std::shared_ptr<ep::ExecutionProvider> provider) {
    ir::Graph g;
    g.opset_imports[""] = 13;
    return build_executor_instance({std::move(g), std::make_shared<loader::WeightStore>(), std::move(provider)});
  };
  const ir::DeviceType cuda{ir::DeviceType::Kind::Cuda, 0};
  auto refused = build(std::make_shared<DeviceProvider>(device(cuda, 0), device(cuda, 1)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("rebuild the provider with one authoritative device"), std::string::npos);

  auto cpu = [] {
    return std::make_shared<DeviceProvider>(device(ir::DeviceType::cpu(), 0), device(ir::DeviceType::cpu(), 0));
  };
  auto a = build(cpu());
  auto b = build(cpu());
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_GT(b->identity.artifacts.generation, a->identity.artifacts.generation);
  EXPECT_EQ(a->identity.scope.generation, a->identity.artifacts.generation);
}

}  // namespace
}  // namespace dovra::session
