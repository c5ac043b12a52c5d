#include "dovra-memory-governor/memory_ledger.hpp"

#include "dovra-memory-governor/counters.hpp"
#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"

namespace dovra::memory {

std::shared_ptr<LedgerGovernor> create_device_authority(DeviceKey device, TierLimits limits) {
  return std::make_shared<LedgerGovernor>(LeaseLedger::create(device, limits));
}

std::shared_ptr<LedgerGovernor> create_process_authority(uint64_t host_limit, uint64_t disk_limit) {
  return std::make_shared<LedgerGovernor>(
      LeaseLedger::create(DeviceKey{MemoryTier::Host, 0}, {0, host_limit, disk_limit}));
}

// The authority behind KV-pool leases: charges and returns go to the tier's
// ledger, and the pool counter follows them. Leases of one pool share this
// object, so splitting and absorbing siblings keep working.
class KvPoolAccounting final : public AccountingAuthority {
 public:
  KvPoolAccounting(std::shared_ptr<LeaseLedger> device, std::shared_ptr<LeaseLedger> process)
      : device_(std::move(device)), process_(std::move(process)) {}

  std::string debug() const override {
    std::string out;
    support::DebugStruct(out, "KvPoolAccounting")
        .field("device", support::RawText{device_->debug()})
        .field("process", support::RawText{process_->debug()})
        .field("kv_pool_bytes", counter_->load())
        .finish();
    return out;
  }
  MemoryAuthorityId authority_id() const override { return device_->authority_id(); }
  support::Result<void, MemoryRequestError> try_reserve(MemoryTier tier, uint64_t bytes,
                                                        MemoryRole role) override {
    DOVRA_TRY(ledger(tier).try_reserve(tier, bytes, role));
    // Each tier's counter is bounded, but their sum need not be.
    uint64_t current = counter_->load(std::memory_order_relaxed);
    while (!counter_->compare_exchange_weak(current, detail::saturating_add(current, bytes),
                                            std::memory_order_acq_rel)) {
    }
    return support::ok;
  }
  void release(MemoryTier tier, uint64_t bytes) override {
    ledger(tier).release(tier, bytes);
    detail::saturating_fetch_sub(*counter_, bytes);
  }

  const std::shared_ptr<std::atomic<uint64_t>>& counter() const { return counter_; }

 private:
  LeaseLedger& ledger(MemoryTier tier) const {
    return tier == MemoryTier::Device ? *device_ : *process_;
  }

  std::shared_ptr<LeaseLedger> device_;
  std::shared_ptr<LeaseLedger> process_;
  std::shared_ptr<std::atomic<uint64_t>> counter_ = std::make_shared<std::atomic<uint64_t>>(0);
};

MemoryLedger::MemoryLedger(std::shared_ptr<LedgerGovernor> device,
                           std::shared_ptr<LedgerGovernor> process)
    : device_(std::move(device)), process_(std::move(process)) {
  DOVRA_ASSERT(device_ && process_, "a memory ledger needs a device and a process authority");
  kv_pool_ = std::make_shared<KvPoolAccounting>(device_->ledger(), process_->ledger());
}

const LedgerGovernor& MemoryLedger::route(MemoryTier tier) const {
  return tier == MemoryTier::Device ? *device_ : *process_;
}

MemoryAuthorityId MemoryLedger::authority_id() const { return device_->authority_id(); }

support::Result<LeaseGuard, MemoryRequestError> MemoryLedger::try_lease(MemoryTier tier,
                                                                        uint64_t bytes,
                                                                        MemoryRole role,
                                                                        uint64_t owner) const {
  if (role != MemoryRole::kv_cache()) return route(tier).try_lease(tier, bytes, role, owner);
  DOVRA_TRY(kv_pool_->try_reserve(tier, bytes, role));
  return LeaseGuard::adopt(kv_pool_, bytes, owner, role, tier);
}

support::Result<LeaseGuard, MemoryRequestError> MemoryLedger::charge(MemoryTier tier,
                                                                     uint64_t bytes,
                                                                     MemoryRole role,
                                                                     uint64_t owner) const {
  return route(tier).charge(tier, bytes, role, owner);
}

uint64_t MemoryLedger::available(MemoryTier tier) const { return route(tier).available(tier); }
uint64_t MemoryLedger::over_limit(MemoryTier tier) const { return route(tier).over_limit(tier); }
uint64_t MemoryLedger::used(MemoryTier tier) const { return route(tier).used(tier); }

support::Result<void, MemoryRequestError> MemoryLedger::charge_fixed_reservation(MemoryRole role,
                                                                                 uint64_t bytes) {
  fixed_.push_back(DOVRA_TRY(device_->try_lease(MemoryTier::Device, bytes, role, 0)));
  return support::ok;
}

uint64_t MemoryLedger::fixed_reservation_bytes() const {
  uint64_t total = 0;
  for (const LeaseGuard& l : fixed_) total = detail::saturating_add(total, l.bytes());
  return total;
}

uint64_t MemoryLedger::kv_pool_bytes() const {
  return kv_pool_->counter()->load(std::memory_order_acquire);
}

std::shared_ptr<const std::atomic<uint64_t>> MemoryLedger::kv_pool_counter() const {
  return kv_pool_->counter();
}

}  // namespace dovra::memory
