// The governor interface the engine, scheduler, KV cache, providers and the
// session hold, and the governor of one ledger.
//
// A plain request never blocks: it fits under the tier's limit and is
// charged at once, or fails at once saying how much was asked, used and left.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dovra-memory-governor/lease_ledger.hpp"

namespace dovra::memory {

class MemoryGovernor {
 public:
  virtual ~MemoryGovernor() = default;
  virtual MemoryAuthorityId authority_id() const = 0;
  virtual support::Result<LeaseGuard, MemoryRequestError> try_lease(MemoryTier tier, uint64_t bytes,
                                                                    MemoryRole role,
                                                                    uint64_t owner) const = 0;
  // Charges without a limit check (only a counter overflow is refused).
  virtual support::Result<LeaseGuard, MemoryRequestError> charge(MemoryTier tier, uint64_t bytes,
                                                                 MemoryRole role,
                                                                 uint64_t owner) const = 0;
  virtual uint64_t available(MemoryTier tier) const = 0;
  virtual uint64_t over_limit(MemoryTier tier) const = 0;
  virtual uint64_t used(MemoryTier tier) const = 0;
};

// The governor of one authority.
class LedgerGovernor final : public MemoryGovernor {
 public:
  explicit LedgerGovernor(std::shared_ptr<LeaseLedger> ledger);

  const std::shared_ptr<LeaseLedger>& ledger() const { return ledger_; }

  MemoryAuthorityId authority_id() const override;
  support::Result<LeaseGuard, MemoryRequestError> try_lease(MemoryTier tier, uint64_t bytes,
                                                            MemoryRole role,
                                                            uint64_t owner) const override;
  support::Result<LeaseGuard, MemoryRequestError> charge(MemoryTier tier, uint64_t bytes,
                                                         MemoryRole role,
                                                         uint64_t owner) const override;
  uint64_t available(MemoryTier tier) const override;
  uint64_t over_limit(MemoryTier tier) const override;
  uint64_t used(MemoryTier tier) const override;

 private:
  std::shared_ptr<LeaseLedger> ledger_;
};

}  // namespace dovra::memory
