// The debug forms messages print for state updates and runtime roles, and
// the listing of the companion ports of ownership levels.
#include <gtest/gtest.h>

#include "dovra-support/text.hpp"
#include "talvo-metadata/state_updates.hpp"
#include "talvo-metadata/tensor_contract.hpp"
#include "talvo-metadata/workflow_inputs.hpp"

namespace talvo::metadata {
namespace {

TEST(DebugTexts, StateUpdates) {
  using dovra::support::debug_string;
  EXPECT_EQ(debug_string(StateUpdate{state_update::Append{}}), "Append");
  EXPECT_EQ(debug_string(StateUpdate{state_update::Replace{}}), "Replace");
  EXPECT_EQ(debug_string(StateUpdate{state_update::IndexedScatter{"cache_lengths", "package.capacity",
                                                                  {{"decoder", "write\"idx"}}, {}}}),
            "IndexedScatter { write_indices: \"cache_lengths\", capacity: \"package.capacity\", "
            "write_indices_ports: {\"decoder\": \"write\\\"idx\"}, kv_length_ports: {} }");
  EXPECT_EQ(debug_string(std::optional<StateUpdate>(state_update::Append{})), "Some(Append)");
}

TEST(DebugTexts, RuntimeRoles) {
  const std::vector<std::string_view> want = {
      "PromptText",    "PromptTokens",    "NegativePromptText", "NegativePromptTokens", "Media",
      "MaxIterations", "MaxOutputTokens", "EosTokenIds",        "EosTokenLengths",      "Seed",
      "GuidanceScale", "Width",           "Height",             "DenoisingStrength",    "SamplingTemperature",
      "SamplingTopK",  "SamplingTopP",    "SamplingMinP",       "Constraint",           "SessionId",
      "RowSelection",  "AdapterSegments", "AdapterCounts",      "AdapterScales",        "AdapterActive"};
  ASSERT_EQ(want.size(), std::size(kRuntimeInputRoleNames));
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(runtime_input_role_display(static_cast<RuntimeInputRole>(i)), want[i]) << kRuntimeInputRoleNames[i];
}

TEST(DebugTexts, OwnershipLevelPorts) {
  EXPECT_TRUE(ownership_level_ports(std::nullopt).empty());
  EXPECT_TRUE(ownership_level_ports(std::vector<OwnershipLevel>{}).empty());
  const std::optional<std::vector<OwnershipLevel>> levels =
      std::vector<OwnershipLevel>{{"tok_off", "tok_own", std::nullopt}, {"seq_off", "seq_own", OwnershipExtent::Produced}};
  const std::vector<OwnershipLevelPort> want = {
      {"offsets", 0, "tok_off"}, {"owner", 0, "tok_own"}, {"offsets", 1, "seq_off"}, {"owner", 1, "seq_own"}};
  EXPECT_EQ(ownership_level_ports(levels), want);
}

}  // namespace
}  // namespace talvo::metadata
