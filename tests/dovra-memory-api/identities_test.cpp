#include <gtest/gtest.h>

#include <unordered_set>

#include "dovra-memory-api/identities.hpp"
#include "dovra-support/text.hpp"

namespace dovra::memory {
namespace {

BindingIdentity binding(uint64_t generation = 2) {
  return {BindingId{{1, 3}}, BindingGeneration{generation}, DeviceKey{MemoryTier::Device, 0},
          MechanismIdentity{{1, 4}}, ProviderContextIdentity{{1, 5}}, AuthorityIdentity{{1, 6}}};
}

TEST(Identities, DebugForms) {
  EXPECT_EQ(support::debug_string(OpaqueIdentity{1, 3}), "opaque(1, 3)");
  EXPECT_EQ(support::debug_string(BindingId{{1, 3}}), "BindingId(opaque(1, 3))");
  EXPECT_EQ(support::debug_string(BindingGeneration{2}), "BindingGeneration(2)");
  EXPECT_EQ((AllocationIdentity{binding(), AllocationGeneration{9}}).debug(),
            "AllocationIdentity { binding: BindingIdentity { id: BindingId(opaque(1, 3)), "
            "generation: BindingGeneration(2), device: DeviceKey { tier: Device, index: 0 }, "
            "mechanism: MechanismIdentity(opaque(1, 4)), provider_context: "
            "ProviderContextIdentity(opaque(1, 5)), authority: AuthorityIdentity(opaque(1, 6)) }, "
            "generation: AllocationGeneration(9) }");
}

TEST(Identities, EveryFieldTakesPartInTheKey) {
  std::unordered_set<BindingIdentity> bindings{binding(2), binding(3)};
  EXPECT_EQ(bindings.size(), 2u);  // differ only in generation
  BindingIdentity other_device = binding();
  other_device.device.index = 1;
  EXPECT_NE(other_device, binding());

  std::unordered_set<AllocationIdentity> allocations{{binding(), AllocationGeneration{1}},
                                                     {binding(), AllocationGeneration{2}},
                                                     {binding(), AllocationGeneration{1}}};
  EXPECT_EQ(allocations.size(), 2u);
  // Halves are not interchangeable.
  EXPECT_NE((OpaqueIdentity{1, 3}), (OpaqueIdentity{3, 1}));
}

}  // namespace
}  // namespace dovra::memory
