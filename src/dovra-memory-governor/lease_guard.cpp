#include "dovra-memory-governor/lease_guard.hpp"

#include <algorithm>
#include <utility>

#include "dovra-support/panic.hpp"

namespace dovra::memory {

LeaseGuard::LeaseGuard(std::shared_ptr<AccountingAuthority> authority, uint64_t bytes,
                       uint64_t owner, MemoryRole role, MemoryTier tier)
    : authority_(std::move(authority)), bytes_(bytes), owner_(owner), role_(role), tier_(tier) {}

LeaseGuard LeaseGuard::adopt(std::shared_ptr<AccountingAuthority> authority, uint64_t bytes,
                             uint64_t owner, MemoryRole role, MemoryTier tier) {
  DOVRA_ASSERT(authority != nullptr || bytes == 0, "a lease with bytes needs an authority");
  return LeaseGuard(std::move(authority), bytes, owner, role, tier);
}

// The moved-from lease keeps nothing, so the bytes are returned exactly once.
LeaseGuard::LeaseGuard(LeaseGuard&& other) noexcept
    : authority_(std::move(other.authority_)),
      bytes_(std::exchange(other.bytes_, 0)),
      owner_(other.owner_),
      role_(other.role_),
      tier_(other.tier_) {}

LeaseGuard& LeaseGuard::operator=(LeaseGuard&& other) noexcept {
  if (this != &other) {
    reset();
    authority_ = std::move(other.authority_);
    bytes_ = std::exchange(other.bytes_, 0);
    owner_ = other.owner_;
    role_ = other.role_;
    tier_ = other.tier_;
  }
  return *this;
}

LeaseGuard::~LeaseGuard() { reset(); }

void LeaseGuard::reset() noexcept {
  if (bytes_ != 0 && authority_) authority_->release(tier_, bytes_);
  bytes_ = 0;
  authority_.reset();
}

uint64_t LeaseGuard::release_up_to(uint64_t limit) {
  uint64_t m = std::min(bytes_, limit);
  if (m == 0) return 0;
  authority_->release(tier_, m);
  bytes_ -= m;
  return m;
}

support::Result<LeaseGuard, MemoryRequestError> LeaseGuard::lease_sibling(uint64_t bytes) const {
  DOVRA_ASSERT(authority_ != nullptr, "lease_sibling on an empty lease");
  DOVRA_TRY(authority_->try_reserve(tier_, bytes, role_));
  return LeaseGuard(authority_, bytes, owner_, role_, tier_);
}

support::Result<void, MemoryRequestError> LeaseGuard::absorb_sibling(LeaseGuard sibling) {
  // Pointer identity, not identity equality: bytes may only move between
  // leases whose release reaches the very same counters.
  bool same = sibling.tier_ == tier_ && sibling.role_ == role_ && sibling.owner_ == owner_ &&
              sibling.authority_ != nullptr && sibling.authority_ == authority_;
  if (!same)
    return support::err(MemoryRequestError::invalid_request(
        tier_, sibling.bytes_, "sibling lease belongs to a different owner or accounting authority"));
  uint64_t sum;
  if (__builtin_add_overflow(bytes_, sibling.bytes_, &sum))
    return support::err(MemoryRequestError::invalid_request(
        tier_, sibling.bytes_, "absorbing the sibling lease would overflow the owner lease"));
  bytes_ = sum;
  sibling.bytes_ = 0;
  return support::ok;
}

}  // namespace dovra::memory
