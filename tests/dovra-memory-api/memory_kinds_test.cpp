#include <gtest/gtest.h>

#include <unordered_set>

#include "dovra-memory-api/memory_kinds.hpp"
#include "dovra-support/text.hpp"

namespace dovra::memory {
namespace {

TEST(MemoryKinds, TierWordsAndDebugNames) {
  struct Row {
    MemoryTier tier;
    const char* word;
    const char* debug;
  };
  for (Row r : {Row{MemoryTier::Device, "device", "Device"}, Row{MemoryTier::Host, "host", "Host"},
                Row{MemoryTier::Disk, "disk", "Disk"}}) {
    EXPECT_EQ(tier_word(r.tier), r.word);
    EXPECT_EQ(support::debug_string(r.tier), r.debug);
  }
}

TEST(MemoryKinds, DeviceKeyDebugAndIdentity) {
  EXPECT_EQ(DeviceKey{}.debug(), "DeviceKey { tier: Device, index: 0 }");
  EXPECT_EQ((DeviceKey{MemoryTier::Host, 3}).debug(), "DeviceKey { tier: Host, index: 3 }");
  // Both fields take part in equality and hashing.
  std::unordered_set<DeviceKey> keys{{MemoryTier::Device, 0}, {MemoryTier::Host, 0},
                                     {MemoryTier::Device, 1}};
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_NE((DeviceKey{MemoryTier::Device, 0}), (DeviceKey{MemoryTier::Host, 0}));
}

TEST(MemoryKinds, RoleDebugForms) {
  EXPECT_EQ(MemoryRole::kv_cache().debug(), "KvCache");
  EXPECT_EQ(MemoryRole::workspace(true).debug(), "Workspace { step_scoped: true }");
  EXPECT_EQ(MemoryRole::workspace(false).debug(), "Workspace { step_scoped: false }");
  EXPECT_EQ(MemoryRole::weights().debug(), "Weights");
  EXPECT_EQ(MemoryRole::activation().debug(), "Activation");
}

TEST(MemoryKinds, RolesCompareVariantAndWorkspaceFlag) {
  EXPECT_EQ(MemoryRole::workspace(true), MemoryRole::workspace(true));
  EXPECT_NE(MemoryRole::workspace(true), MemoryRole::workspace(false));
  EXPECT_NE(MemoryRole::weights(), MemoryRole::activation());
  EXPECT_EQ(MemoryRole::kv_cache().v.index(), 0u);  // declared order
  EXPECT_EQ(MemoryRole::activation().v.index(), 3u);
}

}  // namespace
}  // namespace dovra::memory
