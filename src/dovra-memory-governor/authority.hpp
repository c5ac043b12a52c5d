// The identity of one accounting authority and the interface through which a
// lease returns its bytes to the authority that charged them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dovra-memory-api/memory_kinds.hpp"
#include "dovra-memory-api/memory_request_error.hpp"
#include "dovra-support/result.hpp"

namespace dovra::memory {

// Identifies one ledger for the life of the process: serials never repeat.
struct MemoryAuthorityId {
  DeviceKey device;
  uint64_t serial = 0;

  friend bool operator==(const MemoryAuthorityId&, const MemoryAuthorityId&) = default;
  std::string debug() const;
};

void debug_write(std::string& out, const MemoryAuthorityId& id);

// What a lease holds on to. `release` never fails and takes no lock: it runs
// in the destructors of governed buffers all over the system.
class AccountingAuthority {
 public:
  virtual ~AccountingAuthority() = default;
  virtual std::string debug() const = 0;
  virtual MemoryAuthorityId authority_id() const = 0;
  // The limit-checked charge; no lease object is made.
  virtual support::Result<void, MemoryRequestError> try_reserve(MemoryTier tier, uint64_t bytes,
                                                                MemoryRole role) = 0;
  virtual void release(MemoryTier tier, uint64_t bytes) = 0;
};

}  // namespace dovra::memory

template <>
struct std::hash<dovra::memory::MemoryAuthorityId> {
  size_t operator()(const dovra::memory::MemoryAuthorityId& id) const noexcept {
    return std::hash<dovra::memory::DeviceKey>{}(id.device) * 31 + id.serial;
  }
};
