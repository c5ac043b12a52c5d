// The error of every binding-registry and release operation. Identities,
// devices and roles appear in their debug forms, counts in decimal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "dovra-memory-api/identities.hpp"
#include "dovra-memory-api/memory_request_error.hpp"
#include "dovra-memory-api/release_vocabulary.hpp"

namespace dovra::memory {

struct BindingRegistryError {
  struct IdentitySpaceExhausted {};
  struct ForeignRegistry { std::string_view subject; };
  struct DeviceMismatch { std::string_view subject; DeviceKey requested, registered; };
  struct UnknownProviderContext { ProviderContextIdentity id; };
  struct ProviderContextInUse { ProviderContextIdentity id; };
  struct UnknownAuthority { AuthorityIdentity id; };
  struct AuthorityInUse { AuthorityIdentity id; };
  struct UnknownMechanism { MechanismIdentity id; };
  struct NoSelectedMechanism { DeviceKey device; };
  struct MechanismNotPermitted {
    MechanismIdentity mechanism;
    MechanismState state = MechanismState::Active;
    std::string_view operation;
  };
  struct LostDevice {
    DeviceKey device;
    std::shared_ptr<const std::string> reason;  // shared, never changed
  };
  struct BindingMismatch { BindingId expected, actual; };
  struct StaleAllocation { AllocationIdentity allocation; };
  struct OutstandingViews { AllocationIdentity allocation; uint64_t views = 0; };
  struct IncompleteRelease {
    AllocationIdentity allocation;
    uint64_t bytes = 0;
    ByteState state = ByteState::Live;
    ReleaseError reason;
  };
  struct QuarantinedAllocations { MechanismIdentity mechanism; uint64_t count = 0; };
  struct ViewOutOfRange { uint64_t start = 0, end = 0, size = 0; };
  struct Poisoned { std::string_view operation; };
  struct ActiveOperations { ProviderContextIdentity provider_context; uint64_t count = 0; };
  struct Memory { MemoryRequestError error; };

  using Variant =
      std::variant<IdentitySpaceExhausted, ForeignRegistry, DeviceMismatch, UnknownProviderContext,
                   ProviderContextInUse, UnknownAuthority, AuthorityInUse, UnknownMechanism,
                   NoSelectedMechanism, MechanismNotPermitted, LostDevice, BindingMismatch,
                   StaleAllocation, OutstandingViews, IncompleteRelease, QuarantinedAllocations,
                   ViewOutOfRange, Poisoned, ActiveOperations, Memory>;
  Variant v;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  BindingRegistryError(T&& x) : v(std::forward<T>(x)) {}
  // A refused memory request travels through registry operations whole.
  BindingRegistryError(MemoryRequestError e) : v(Memory{std::move(e)}) {}

  std::string display() const;
  std::string debug() const;
};

void debug_write(std::string& out, const BindingRegistryError& e);

}  // namespace dovra::memory
