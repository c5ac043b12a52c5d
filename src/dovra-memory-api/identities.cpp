#include "dovra-memory-api/identities.hpp"

#include <fmt/format.h>

#include "dovra-support/text.hpp"

namespace dovra::memory {
namespace {

size_t mix(size_t seed, uint64_t v) {
  return seed ^ (std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

size_t mix(size_t seed, const OpaqueIdentity& v) { return mix(mix(seed, v.high), v.low); }

}  // namespace

void debug_write(std::string& out, const OpaqueIdentity& v) {
  fmt::format_to(std::back_inserter(out), "opaque({}, {})", v.high, v.low);
}
void debug_write(std::string& out, const BindingId& v) {
  support::DebugTuple(out, "BindingId").field(v.value).finish();
}
void debug_write(std::string& out, const MechanismIdentity& v) {
  support::DebugTuple(out, "MechanismIdentity").field(v.value).finish();
}
void debug_write(std::string& out, const ProviderContextIdentity& v) {
  support::DebugTuple(out, "ProviderContextIdentity").field(v.value).finish();
}
void debug_write(std::string& out, const AuthorityIdentity& v) {
  support::DebugTuple(out, "AuthorityIdentity").field(v.value).finish();
}
void debug_write(std::string& out, const BindingGeneration& v) {
  support::DebugTuple(out, "BindingGeneration").field(v.value).finish();
}
void debug_write(std::string& out, const AllocationGeneration& v) {
  support::DebugTuple(out, "AllocationGeneration").field(v.value).finish();
}

void debug_write(std::string& out, const BindingIdentity& v) {
  support::DebugStruct(out, "BindingIdentity")
      .field("id", v.id)
      .field("generation", v.generation)
      .field("device", v.device)
      .field("mechanism", v.mechanism)
      .field("provider_context", v.provider_context)
      .field("authority", v.authority)
      .finish();
}

void debug_write(std::string& out, const AllocationIdentity& v) {
  support::DebugStruct(out, "AllocationIdentity")
      .field("binding", v.binding)
      .field("generation", v.generation)
      .finish();
}

std::string AllocationIdentity::debug() const { return support::debug_string(*this); }

size_t hash_value(const OpaqueIdentity& v) { return mix(0, v); }

size_t hash_value(const BindingIdentity& v) {
  size_t h = mix(0, v.id.value);
  h = mix(h, v.generation.value);
  h = mix(h, std::hash<DeviceKey>{}(v.device));
  h = mix(h, v.mechanism.value);
  h = mix(h, v.provider_context.value);
  return mix(h, v.authority.value);
}

size_t hash_value(const AllocationIdentity& v) {
  return mix(hash_value(v.binding), v.generation.value);
}

}  // namespace dovra::memory
