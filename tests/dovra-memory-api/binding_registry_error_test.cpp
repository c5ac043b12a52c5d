#include <gtest/gtest.h>

#include <set>

#include "dovra-memory-api/binding_registry_error.hpp"
#include "dovra-support/result.hpp"

namespace dovra::memory {
namespace {

const AllocationIdentity kAlloc{
    {BindingId{{1, 3}}, BindingGeneration{2}, DeviceKey{}, MechanismIdentity{{1, 4}},
     ProviderContextIdentity{{1, 5}}, AuthorityIdentity{{1, 6}}},
    AllocationGeneration{1}};

TEST(ReleaseVocabulary, ReleaseErrorTexts) {
  using K = ReleaseError::Kind;
  struct Row {
    ReleaseError e;
    const char* text;
    const char* debug;
  };
  const Row rows[] = {
      {{K::Abandoned}, "a prepared release request was abandoned", "Abandoned"},
      {{K::DroppedWithoutRelease}, "an owning allocation was dropped without explicit release",
       "DroppedWithoutRelease"},
      {ReleaseError::queue_refused(QueueRefusal::Full),
       "the deferred release queue refused the request (full)", "QueueRefused(Full)"},
      {ReleaseError::queue_refused(QueueRefusal::RefusalDeviceLost),
       "the deferred release queue refused the request (device lost)",
       "QueueRefused(RefusalDeviceLost)"},
      {{K::ContextLost}, "the device or provider context was lost", "ContextLost"},
      {{K::MechanismTerminated}, "the mechanism was already terminated", "MechanismTerminated"},
      {{K::PartialRelease}, "the allocator released only part of the allocation",
       "PartialRelease"},
      {{K::RefusedAfterRetire}, "the allocator refused after the record was retired",
       "RefusedAfterRetire"},
      {{K::MechanismPoisoned}, "mechanism state was poisoned", "MechanismPoisoned"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.e.display(), r.text);
    EXPECT_EQ(r.e.debug(), r.debug);
  }
  EXPECT_EQ(display_word(ByteState::PartiallyUnmapped), "partially unmapped");
  EXPECT_EQ(display_word(ByteState::BytesDeviceLost), "device lost");
  EXPECT_EQ(display_word(QueueRefusal::Closed), "closed");
  EXPECT_EQ(display_word(MechanismState::DeviceLost), "DeviceLost");
}

TEST(BindingRegistryError, DisplayTexts) {
  using E = BindingRegistryError;
  const std::string alloc = kAlloc.debug();
  struct Row {
    E error;
    std::string text;
  };
  const Row rows[] = {
      {E::IdentitySpaceExhausted{}, "binding identity space is exhausted"},
      {E::ForeignRegistry{"mechanism"}, "the mechanism belongs to another binding registry"},
      {E::DeviceMismatch{"mechanism", {MemoryTier::Device, 1}, {MemoryTier::Device, 0}},
       "cannot register mechanism for DeviceKey { tier: Device, index: 1 }; its registered device "
       "is DeviceKey { tier: Device, index: 0 }"},
      {E::UnknownProviderContext{{{0, 7}}},
       "provider context ProviderContextIdentity(opaque(0, 7)) is not registered"},
      {E::ProviderContextInUse{{{0, 7}}},
       "provider context ProviderContextIdentity(opaque(0, 7)) still has a registered mechanism"},
      {E::UnknownAuthority{{{2, 2}}}, "authority AuthorityIdentity(opaque(2, 2)) is not registered"},
      {E::AuthorityInUse{{{2, 2}}},
       "authority AuthorityIdentity(opaque(2, 2)) still has a registered mechanism"},
      {E::UnknownMechanism{{{1, 4}}}, "mechanism MechanismIdentity(opaque(1, 4)) is not registered"},
      {E::NoSelectedMechanism{{MemoryTier::Host, 0}},
       "device DeviceKey { tier: Host, index: 0 } has no selected memory mechanism"},
      {E::MechanismNotPermitted{{{1, 4}}, MechanismState::Retired, "allocation"},
       "mechanism MechanismIdentity(opaque(1, 4)) is Retired; allocation is not permitted"},
      {E::LostDevice{{}, std::make_shared<const std::string>("driver reset")},
       "device DeviceKey { tier: Device, index: 0 } was lost: driver reset"},
      {E::BindingMismatch{{{1, 3}}, {{1, 8}}},
       "binding mismatch: expected BindingId(opaque(1, 3)), but metadata belongs to "
       "BindingId(opaque(1, 8))"},
      {E::StaleAllocation{kAlloc},
       "allocation metadata " + alloc + " is stale or was already explicitly released"},
      {E::OutstandingViews{kAlloc, 2},
       "allocation " + alloc +
           " still has 2 outstanding view(s); physical release is not permitted while a borrowed "
           "view or alias may still be used"},
      {E::IncompleteRelease{kAlloc, 4096, ByteState::Quarantined,
                            {ReleaseError::Kind::DroppedWithoutRelease}},
       "release of allocation " + alloc +
           " left 4096 byte(s) in the quarantined state: an owning allocation was dropped "
           "without explicit release"},
      {E::IncompleteRelease{kAlloc, 1, ByteState::Queued,
                            ReleaseError::queue_refused(QueueRefusal::Full)},
       "release of allocation " + alloc +
           " left 1 byte(s) in the queued state: the deferred release queue refused the request "
           "(full)"},
      {E::QuarantinedAllocations{{{1, 4}}, 3},
       "mechanism MechanismIdentity(opaque(1, 4)) still owns 3 quarantined allocation(s); "
       "removal would lose ownership that was deliberately retained"},
      {E::ViewOutOfRange{10, 20, 15}, "view range 10..20 exceeds allocation size 15"},
      {E::Poisoned{"registering a mechanism"},
       "binding registry lock was poisoned while registering a mechanism"},
      {E::ActiveOperations{{{0, 7}}, 2},
       "provider context ProviderContextIdentity(opaque(0, 7)) still has 2 active mechanism "
       "operation(s)"},
      {MemoryRequestError::invalid_request(MemoryTier::Host, 3, "no"),
       "cannot reserve 3 bytes of host memory: no"},
  };
  std::set<size_t> covered;
  for (const Row& r : rows) {
    covered.insert(r.error.v.index());
    EXPECT_EQ(r.error.display(), r.text);
  }
  EXPECT_EQ(covered.size(), std::variant_size_v<E::Variant>);  // every variant has a row
  EXPECT_EQ(covered.size(), 20u);
}

TEST(BindingRegistryError, DebugForms) {
  using E = BindingRegistryError;
  EXPECT_EQ(E(E::IdentitySpaceExhausted{}).debug(), "IdentitySpaceExhausted");
  EXPECT_EQ(E(E::UnknownMechanism{{{1, 4}}}).debug(),
            "UnknownMechanism(MechanismIdentity(opaque(1, 4)))");
  EXPECT_EQ(E(E::ViewOutOfRange{1, 2, 3}).debug(), "ViewOutOfRange { start: 1, end: 2, size: 3 }");
  EXPECT_EQ(E(E::LostDevice{{}, std::make_shared<const std::string>("x")}).debug(),
            "LostDevice { device: DeviceKey { tier: Device, index: 0 }, reason: \"x\" }");
  EXPECT_EQ(E(MemoryRequestError::invalid_request(MemoryTier::Disk, 1, "r")).debug(),
            "Memory(InvalidRequest { tier: \"disk\", requested: 1, reason: \"r\" })");
}

support::Result<void, BindingRegistryError> charge_through(
    support::Result<void, MemoryRequestError> r) {
  DOVRA_TRY(std::move(r));
  return support::ok;
}

TEST(BindingRegistryError, MemoryErrorsConvertWhole) {
  auto r = charge_through(support::err(MemoryRequestError::allocation_failed(MemoryTier::Host, 8, "z")));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().display(), "cannot allocate 8 bytes of host memory: z");
}

}  // namespace
}  // namespace dovra::memory
