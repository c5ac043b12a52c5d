#include "dovra-memory-governor/memory_governor.hpp"

#include "dovra-support/panic.hpp"

namespace dovra::memory {

LedgerGovernor::LedgerGovernor(std::shared_ptr<LeaseLedger> ledger) : ledger_(std::move(ledger)) {
  DOVRA_ASSERT(ledger_ != nullptr, "a governor needs a ledger");
}

MemoryAuthorityId LedgerGovernor::authority_id() const { return ledger_->authority_id(); }

support::Result<LeaseGuard, MemoryRequestError> LedgerGovernor::try_lease(MemoryTier tier,
                                                                          uint64_t bytes,
                                                                          MemoryRole role,
                                                                          uint64_t owner) const {
  return ledger_->try_lease(tier, bytes, role, owner);
}

support::Result<LeaseGuard, MemoryRequestError> LedgerGovernor::charge(MemoryTier tier,
                                                                       uint64_t bytes,
                                                                       MemoryRole role,
                                                                       uint64_t owner) const {
  return ledger_->charge(tier, bytes, role, owner);
}

uint64_t LedgerGovernor::available(MemoryTier tier) const { return ledger_->available(tier); }
uint64_t LedgerGovernor::over_limit(MemoryTier tier) const { return ledger_->over_limit(tier); }
uint64_t LedgerGovernor::used(MemoryTier tier) const { return ledger_->used(tier); }

}  // namespace dovra::memory
