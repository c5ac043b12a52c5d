// The resource governor: turns the operator's memory limits for "vram",
// "host RAM" and "disk spill" into byte budgets and derives how many bytes
// the KV cache may use (the VRAM budget when it resolved, else the host
// RAM budget, less the fixed reservations, holding at least one KV page).
// It creates the KV byte budget the scheduler reserves against and reports
// each tier's budget and headroom.
//
// Locks: the governor's mutex serialises snapshots and is taken before the
// budget's own mutex. Capacity providers are called under it and must not
// call back into the governor.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dovra-support/result.hpp"
#include "talvo-scheduler/kv_byte_budget.hpp"

namespace talvo::scheduler {

struct ResourceLimit {
  struct Bytes {
    uint64_t bytes = 0;
  };
  struct Fraction {
    float fraction = 0;  // of the measured capacity; finite, in [0, 1]
  };
  struct Auto {};  // the tier's default fraction
  std::variant<Bytes, Fraction, Auto> v;
};

// Measures one tier; either figure may be unknown.
class CapacityProvider {
 public:
  virtual ~CapacityProvider() = default;
  virtual std::optional<uint64_t> measure_total() const = 0;
  virtual std::optional<uint64_t> measure_available() const = 0;
};

struct ResourceLimits {
  ResourceLimit vram{ResourceLimit::Auto{}};
  ResourceLimit host_ram{ResourceLimit::Auto{}};
  std::optional<ResourceLimit> disk_spill;  // absent: disk spill disabled
};

struct CapacityProviders {
  std::shared_ptr<const CapacityProvider> vram;
  std::shared_ptr<const CapacityProvider> host_ram;
  std::shared_ptr<const CapacityProvider> disk_spill;  // may be empty
};

// Bytes that stay resident beside the KV cache; an absent part counts 0.
struct FixedReservations {
  std::optional<uint64_t> activations_bytes;
  std::optional<uint64_t> runtime_overhead_bytes;
  uint64_t model_weights_bytes = 0;
};

struct KvPageCost {
  std::optional<uint64_t> page_size_bytes;  // one page over all layers; absent: unknown
  uint64_t tokens_per_page = 0;
  bool geometry_required = false;
};

struct ResolvedTiers {
  std::optional<uint64_t> vram_bytes;
  std::optional<uint64_t> disk_spill_bytes;
  uint64_t host_ram_bytes = 0;
};

struct KvBudgetDerivation {
  uint64_t kv_budget_bytes = 0;
  uint64_t pages = 0;
  uint64_t tokens = 0;
  uint64_t fixed_bytes = 0;  // the fixed reservations actually charged
  bool fixed_applied = false;
};

// A tier's use by others and what is left of its budget.
struct TierUsage {
  uint64_t external_usage = 0;  // total − min(total, available), 0 when unmeasured
  uint64_t budget = 0;
  uint64_t headroom = 0;        // budget − external usage, saturating
};

struct GovernorSnapshot {
  ResolvedTiers tiers;
  FixedReservations fixed;
  bool disk_present = false;
  TierUsage disk;
  ResourceLimits limits;
  KvBudgetDerivation kv;
  BudgetSnapshot kv_budget;
  TierUsage host;
};

struct GovernorError {
  struct CannotSatisfyLoweredLimit {
    uint64_t requested_bytes = 0;
    uint64_t minimum_bytes = 0;
    std::string reason;
  };
  struct InvalidFraction {
    std::string tier;
    std::string fraction;
  };
  struct MissingDiskCapacityProvider {};
  struct UnmeasuredCapacity {
    std::string tier;
  };
  struct UnknownKvGeometry {
    uint64_t tokens_per_page = 0;
  };
  struct BudgetArithmeticOverflow {
    std::string operation;
    std::string reason;
  };
  struct InvalidHostRequest {
    std::string reason;
  };
  struct HostQuotaDenied {
    uint64_t requested_bytes = 0;
    uint64_t reclaimable_budget_bytes = 0;
  };
  struct HostMailboxBackpressure {
    uint64_t capacity = 0;
  };
  struct HostPressureTimeout {
    uint64_t request_id = 0;
  };
  struct HostReconfigurationInvalidated {
    uint64_t request_id = 0;
    uint64_t stale_generation = 0;
    uint64_t current_generation = 0;
  };
  struct HostLedgerInvariant {
    std::string operation;
    std::string reason;
  };
  std::variant<CannotSatisfyLoweredLimit, InvalidFraction, MissingDiskCapacityProvider,
               UnmeasuredCapacity, UnknownKvGeometry, BudgetArithmeticOverflow, InvalidHostRequest,
               HostQuotaDenied, HostMailboxBackpressure, HostPressureTimeout,
               HostReconfigurationInvalidated, HostLedgerInvariant>
      v;

  std::string display() const;
  std::string debug() const;
};

void debug_write(std::string& out, const GovernorError& e);

template <class T>
using GovernorResult = dovra::support::Result<T, GovernorError>;

inline constexpr std::string_view kVramTier = "vram";
inline constexpr std::string_view kHostRamTier = "host RAM";
inline constexpr std::string_view kDiskSpillTier = "disk spill";

// A limit in bytes; absent when it is a fraction of a capacity that could
// not be measured.
GovernorResult<std::optional<uint64_t>> resolve_limit(const ResourceLimit& limit,
                                                      const CapacityProvider& provider,
                                                      std::string_view tier);

class ResourceGovernor {
 public:
  static GovernorResult<ResourceGovernor> create(ResourceLimits limits, CapacityProviders providers,
                                                 FixedReservations fixed, KvPageCost cost);

  // A copy of the governor's budget handle (sharing its state).
  KvByteBudget kv_budget() const { return budget_; }
  GovernorSnapshot snapshot() const;

  const ResolvedTiers& tiers() const { return tiers_; }
  const KvBudgetDerivation& derivation() const { return derivation_; }
  const ResourceLimits& limits() const { return limits_; }
  const FixedReservations& fixed() const { return fixed_; }
  const KvPageCost& page_cost() const { return cost_; }

 private:
  ResourceGovernor(ResourceLimits limits, CapacityProviders providers, FixedReservations fixed,
                   KvPageCost cost, ResolvedTiers tiers, KvBudgetDerivation derivation);

  FixedReservations fixed_;
  KvPageCost cost_;
  CapacityProviders providers_;
  KvByteBudget budget_;
  std::unique_ptr<std::mutex> snapshot_mutex_ = std::make_unique<std::mutex>();
  ResolvedTiers tiers_;
  ResourceLimits limits_;
  KvBudgetDerivation derivation_;
};

// The KV budget of a ceiling `ceiling` (the resolved VRAM, else host RAM
// bytes) under the fixed reservations and page cost; emits the warnings.
GovernorResult<KvBudgetDerivation> derive_kv_budget(uint64_t ceiling, const FixedReservations& fixed,
                                                    const KvPageCost& cost);

}  // namespace talvo::scheduler
