// The memory authorities of one loaded model and the ledger the engine keeps
// over them.
//
// A device authority accounts for one device domain; the process authority
// for this process's host memory and disk. The ledger routes every request
// by tier (device to the device authority, host and disk to the process
// authority), holds the model's fixed reservations for its whole life, and
// counts the bytes that KV page pools hold through it, which admission reads
// back as headroom the pools already own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "dovra-memory-governor/memory_governor.hpp"

namespace dovra::memory {

// A device domain's authority with per-tier limits (the engine sets only the
// device limit).
std::shared_ptr<LedgerGovernor> create_device_authority(DeviceKey device, TierLimits limits);

// The process authority: host and disk limits, no device bytes.
std::shared_ptr<LedgerGovernor> create_process_authority(uint64_t host_limit, uint64_t disk_limit);

class KvPoolAccounting;

class MemoryLedger final : public MemoryGovernor {
 public:
  MemoryLedger(std::shared_ptr<LedgerGovernor> device, std::shared_ptr<LedgerGovernor> process);

  const std::shared_ptr<LedgerGovernor>& device() const { return device_; }
  const std::shared_ptr<LedgerGovernor>& process() const { return process_; }

  // The device authority's identity: the ledger stands for the device.
  MemoryAuthorityId authority_id() const override;
  // KV-cache leases are charged through the ledger's pool accounting, so
  // their bytes (and those of their siblings) show in `kv_pool_bytes` until
  // they are returned.
  support::Result<LeaseGuard, MemoryRequestError> try_lease(MemoryTier tier, uint64_t bytes,
                                                            MemoryRole role,
                                                            uint64_t owner) const override;
  support::Result<LeaseGuard, MemoryRequestError> charge(MemoryTier tier, uint64_t bytes,
                                                         MemoryRole role,
                                                         uint64_t owner) const override;
  uint64_t available(MemoryTier tier) const override;
  uint64_t over_limit(MemoryTier tier) const override;
  uint64_t used(MemoryTier tier) const override;

  // Charges `bytes` of the device tier for `role` (the weights of a model)
  // under the limit and keeps the lease for the ledger's life. Callers
  // serialise this (the engine holds the ledger behind its plan mutex).
  support::Result<void, MemoryRequestError> charge_fixed_reservation(MemoryRole role,
                                                                     uint64_t bytes);
  uint64_t fixed_reservation_bytes() const;

  // Bytes KV page pools hold through this ledger now; 0 at creation.
  uint64_t kv_pool_bytes() const;
  // The counter itself, for readers that outlive a borrow of the ledger.
  std::shared_ptr<const std::atomic<uint64_t>> kv_pool_counter() const;

 private:
  const LedgerGovernor& route(MemoryTier tier) const;

  std::shared_ptr<LedgerGovernor> device_;
  std::shared_ptr<LedgerGovernor> process_;
  std::shared_ptr<KvPoolAccounting> kv_pool_;
  std::vector<LeaseGuard> fixed_;
};

}  // namespace dovra::memory
