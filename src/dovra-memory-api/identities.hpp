// Identities of bindings, mechanisms, provider contexts, authorities and
// allocations. Holders treat them as opaque tokens and only compare them;
// the binding registry issues them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "dovra-memory-api/memory_kinds.hpp"

namespace dovra::memory {

// 128 bits compared and hashed as a whole; written opaque(high, low).
struct OpaqueIdentity {
  uint64_t high = 0;
  uint64_t low = 0;
  friend bool operator==(const OpaqueIdentity&, const OpaqueIdentity&) = default;
};

// Distinct wrapper types so one kind of identity cannot stand for another.
struct BindingId {
  OpaqueIdentity value;
  friend bool operator==(const BindingId&, const BindingId&) = default;
};
struct MechanismIdentity {
  OpaqueIdentity value;
  friend bool operator==(const MechanismIdentity&, const MechanismIdentity&) = default;
};
struct ProviderContextIdentity {
  OpaqueIdentity value;
  friend bool operator==(const ProviderContextIdentity&, const ProviderContextIdentity&) = default;
};
struct AuthorityIdentity {
  OpaqueIdentity value;
  friend bool operator==(const AuthorityIdentity&, const AuthorityIdentity&) = default;
};

struct BindingGeneration {
  uint64_t value = 0;
  friend bool operator==(const BindingGeneration&, const BindingGeneration&) = default;
};
struct AllocationGeneration {
  uint64_t value = 0;
  friend bool operator==(const AllocationGeneration&, const AllocationGeneration&) = default;
};

// One binding of memory to a device and its machinery; equal only when all
// six fields are.
struct BindingIdentity {
  BindingId id;
  BindingGeneration generation;
  DeviceKey device;
  MechanismIdentity mechanism;
  ProviderContextIdentity provider_context;
  AuthorityIdentity authority;
  friend bool operator==(const BindingIdentity&, const BindingIdentity&) = default;
};

// The key under which an allocation's record is found.
struct AllocationIdentity {
  BindingIdentity binding;
  AllocationGeneration generation;
  friend bool operator==(const AllocationIdentity&, const AllocationIdentity&) = default;
  std::string debug() const;
};

void debug_write(std::string& out, const OpaqueIdentity& v);
void debug_write(std::string& out, const BindingId& v);
void debug_write(std::string& out, const MechanismIdentity& v);
void debug_write(std::string& out, const ProviderContextIdentity& v);
void debug_write(std::string& out, const AuthorityIdentity& v);
void debug_write(std::string& out, const BindingGeneration& v);
void debug_write(std::string& out, const AllocationGeneration& v);
void debug_write(std::string& out, const BindingIdentity& v);
void debug_write(std::string& out, const AllocationIdentity& v);

size_t hash_value(const OpaqueIdentity& v);
size_t hash_value(const BindingIdentity& v);
size_t hash_value(const AllocationIdentity& v);

}  // namespace dovra::memory

template <>
struct std::hash<dovra::memory::OpaqueIdentity> {
  size_t operator()(const dovra::memory::OpaqueIdentity& v) const noexcept {
    return dovra::memory::hash_value(v);
  }
};
template <>
struct std::hash<dovra::memory::BindingIdentity> {
  size_t operator()(const dovra::memory::BindingIdentity& v) const noexcept {
    return dovra::memory::hash_value(v);
  }
};
template <>
struct std::hash<dovra::memory::AllocationIdentity> {
  size_t operator()(const dovra::memory::AllocationIdentity& v) const noexcept {
    return dovra::memory::hash_value(v);
  }
};
