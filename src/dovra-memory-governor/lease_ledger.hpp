// The shared accounting state of one authority: per-tier limits and counters.
//
// Check-then-charge on a tier runs under that tier's claim gate so two
// charges never both pass a check only one of them fits; releases are
// lock-free (they run in buffer destructors) and may interleave with a
// charge, which then retries its compare-and-swap. Counters never wrap:
// additions that would overflow are refused, subtractions saturate at 0.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dovra-memory-governor/authority.hpp"
#include "dovra-memory-governor/lease_guard.hpp"

namespace dovra::memory {

class TierReservation;

using TierLimits = std::array<uint64_t, kTierCount>;  // indexed by tier ordinal

class LeaseLedger final : public AccountingAuthority,
                          public std::enable_shared_from_this<LeaseLedger> {
 public:
  // Draws the next process-wide authority serial; every counter starts at 0.
  static std::shared_ptr<LeaseLedger> create(DeviceKey device, TierLimits limits);
  // Device tier, index 0.
  static std::shared_ptr<LeaseLedger> with_limits(TierLimits limits);

  LeaseLedger(const LeaseLedger&) = delete;
  LeaseLedger& operator=(const LeaseLedger&) = delete;

  // AccountingAuthority
  std::string debug() const override;
  MemoryAuthorityId authority_id() const override { return authority_id_; }
  support::Result<void, MemoryRequestError> try_reserve(MemoryTier tier, uint64_t bytes,
                                                        MemoryRole role) override;
  void release(MemoryTier tier, uint64_t bytes) override;

  // A lease of `bytes` if it fits under the tier's limit (less the bytes
  // reserved for mapped growth).
  support::Result<LeaseGuard, MemoryRequestError> try_lease(MemoryTier tier, uint64_t bytes,
                                                            MemoryRole role, uint64_t owner);
  // A lease without a limit check; only a counter overflow is refused.
  support::Result<LeaseGuard, MemoryRequestError> charge(MemoryTier tier, uint64_t bytes,
                                                         MemoryRole role, uint64_t owner);

  uint64_t limit(MemoryTier tier) const { return limits_[tier_index(tier)]; }
  uint64_t used(MemoryTier tier) const;
  // limit − (used + growth reserved), both saturating.
  uint64_t available(MemoryTier tier) const;
  // How far unchecked charges pushed the tier past its limit.
  uint64_t over_limit(MemoryTier tier) const;
  uint64_t mapped_allowance_reserved(MemoryTier tier) const;
  uint64_t mapped_growth_reserved(MemoryTier tier) const;

  // Holds `bytes` of the tier for mapped growth in flight, under the claim
  // gate and without a limit check (the reservation lowers what leases can
  // take). Empty when the counter would overflow.
  std::optional<TierReservation> reserve_growth(MemoryTier tier, uint64_t bytes, MemoryRole role);

 private:
  friend class TierReservation;
  LeaseLedger(MemoryAuthorityId id, TierLimits limits);
  support::Result<void, MemoryRequestError> charge_checked(MemoryTier tier, uint64_t bytes,
                                                           MemoryRole role, bool check_limit);
  void release_growth(MemoryTier tier, uint64_t bytes);

  MemoryAuthorityId authority_id_;
  TierLimits limits_;
  std::array<std::atomic<uint64_t>, kTierCount> used_{};
  std::array<std::atomic<uint64_t>, kTierCount> mapped_allowance_reserved_{};
  std::array<std::atomic<uint64_t>, kTierCount> mapped_growth_reserved_{};
  // Plain mutexes: a holder that failed leaves no half-made change behind
  // (every change is one compare-and-swap), so the gate stays usable.
  mutable std::array<std::mutex, kTierCount> claim_gates_;
};

// Bytes held in a tier's mapped-growth counter while growth is in flight;
// returned under the tier's claim gate when released or destroyed.
class TierReservation {
 public:
  TierReservation(TierReservation&& other) noexcept;
  TierReservation& operator=(TierReservation&& other) noexcept;
  TierReservation(const TierReservation&) = delete;
  TierReservation& operator=(const TierReservation&) = delete;
  ~TierReservation() { release(); }

  uint64_t bytes() const { return bytes_; }
  const std::shared_ptr<LeaseLedger>& ledger() const { return ledger_; }
  const MemoryRole& role() const { return role_; }
  MemoryTier tier() const { return tier_; }

  // Returns the bytes now; the reservation is empty afterwards.
  void release() noexcept;

 private:
  friend class LeaseLedger;
  TierReservation(std::shared_ptr<LeaseLedger> ledger, uint64_t bytes, MemoryRole role,
                  MemoryTier tier)
      : bytes_(bytes), ledger_(std::move(ledger)), role_(role), tier_(tier) {}

  uint64_t bytes_ = 0;
  std::shared_ptr<LeaseLedger> ledger_;
  MemoryRole role_;
  MemoryTier tier_ = MemoryTier::Device;
};

// The process-wide serial counter of authorities: starts at 1, never wraps.
uint64_t next_authority_serial();

}  // namespace dovra::memory
