// One lease: bytes charged to a tier of an authority, returned when the
// lease is destroyed. Moving a lease moves the accounting with it; the
// moved-from lease is empty and returns nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "dovra-memory-api/memory_kinds.hpp"
#include "dovra-memory-api/memory_request_error.hpp"
#include "dovra-memory-governor/authority.hpp"
#include "dovra-support/result.hpp"

namespace dovra::memory {

class LeaseGuard {
 public:
  // An empty lease: no authority, no bytes.
  LeaseGuard() = default;
  // Takes over `bytes` that the caller has already charged to `authority`.
  static LeaseGuard adopt(std::shared_ptr<AccountingAuthority> authority, uint64_t bytes,
                          uint64_t owner, MemoryRole role, MemoryTier tier);

  LeaseGuard(LeaseGuard&& other) noexcept;
  LeaseGuard& operator=(LeaseGuard&& other) noexcept;
  LeaseGuard(const LeaseGuard&) = delete;
  LeaseGuard& operator=(const LeaseGuard&) = delete;
  ~LeaseGuard();

  uint64_t bytes() const { return bytes_; }
  uint64_t owner() const { return owner_; }
  const MemoryRole& role() const { return role_; }
  MemoryTier tier() const { return tier_; }
  const std::shared_ptr<AccountingAuthority>& authority() const { return authority_; }

  // Gives back min(bytes, limit) and returns that amount.
  uint64_t release_up_to(uint64_t limit);

  // A new lease of `bytes` on the same authority, tier, role and owner; the
  // authority's refusal comes back unchanged.
  support::Result<LeaseGuard, MemoryRequestError> lease_sibling(uint64_t bytes) const;

  // Takes over the sibling's bytes when it has the same tier, role, owner
  // and the very same authority object. On refusal this lease is unchanged
  // and the sibling is dropped normally, returning its bytes.
  support::Result<void, MemoryRequestError> absorb_sibling(LeaseGuard sibling);

 private:
  LeaseGuard(std::shared_ptr<AccountingAuthority> authority, uint64_t bytes, uint64_t owner,
             MemoryRole role, MemoryTier tier);
  void reset() noexcept;

  std::shared_ptr<AccountingAuthority> authority_;
  uint64_t bytes_ = 0;
  uint64_t owner_ = 0;
  MemoryRole role_;
  MemoryTier tier_ = MemoryTier::Device;
};

}  // namespace dovra::memory
