#include "dovra-memory-governor/lease_ledger.hpp"

#include "dovra-memory-governor/counters.hpp"
#include "dovra-support/text.hpp"

namespace dovra::memory {

using detail::saturating_add;
using detail::saturating_sub;

namespace {

std::atomic<uint64_t> g_next_serial{1};

}  // namespace

uint64_t next_authority_serial() {
  uint64_t serial = g_next_serial.load(std::memory_order_relaxed);
  do {
    // Serials identify ledgers for the life of the process; a wrap would
    // let two ledgers share one.
    DOVRA_ASSERT(serial != std::numeric_limits<uint64_t>::max(),
                 "memory authority serial space exhausted; refusing to wrap");
  } while (!g_next_serial.compare_exchange_weak(serial, serial + 1, std::memory_order_relaxed));
  return serial;
}

LeaseLedger::LeaseLedger(MemoryAuthorityId id, TierLimits limits)
    : authority_id_(id), limits_(limits) {}

std::shared_ptr<LeaseLedger> LeaseLedger::create(DeviceKey device, TierLimits limits) {
  MemoryAuthorityId id{device, next_authority_serial()};
  return std::shared_ptr<LeaseLedger>(new LeaseLedger(id, limits));
}

std::shared_ptr<LeaseLedger> LeaseLedger::with_limits(TierLimits limits) {
  return create(DeviceKey{MemoryTier::Device, 0}, limits);
}

// Check-then-charge under the tier's claim gate. Releases run without the
// gate, so the compare-and-swap may lose to one; the check is then redone
// against the lower count.
support::Result<void, MemoryRequestError> LeaseLedger::charge_checked(MemoryTier tier,
                                                                      uint64_t bytes,
                                                                      MemoryRole role,
                                                                      bool check_limit) {
  size_t t = tier_index(tier);
  std::lock_guard gate(claim_gates_[t]);
  uint64_t u = used_[t].load(std::memory_order_acquire);
  for (;;) {
    uint64_t after;
    if (__builtin_add_overflow(u, bytes, &after))
      return support::err(MemoryRequestError::invalid_request(
          tier, bytes, "the request overflows the tier's byte counter"));
    if (check_limit) {
      uint64_t growth = mapped_growth_reserved_[t].load(std::memory_order_acquire);
      if (saturating_add(after, growth) > limits_[t])
        return support::err(MemoryRequestError::tier_exhausted(
            tier, bytes, u, limits_[t], saturating_sub(limits_[t], saturating_add(u, growth)),
            role));
    }
    if (used_[t].compare_exchange_weak(u, after, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
      return support::ok;
  }
}

support::Result<void, MemoryRequestError> LeaseLedger::try_reserve(MemoryTier tier, uint64_t bytes,
                                                                   MemoryRole role) {
  return charge_checked(tier, bytes, role, true);
}

void LeaseLedger::release(MemoryTier tier, uint64_t bytes) {
  detail::saturating_fetch_sub(used_[tier_index(tier)], bytes);
}

support::Result<LeaseGuard, MemoryRequestError> LeaseLedger::try_lease(MemoryTier tier,
                                                                       uint64_t bytes,
                                                                       MemoryRole role,
                                                                       uint64_t owner) {
  DOVRA_TRY(charge_checked(tier, bytes, role, true));
  return LeaseGuard::adopt(shared_from_this(), bytes, owner, role, tier);
}

support::Result<LeaseGuard, MemoryRequestError> LeaseLedger::charge(MemoryTier tier,
                                                                    uint64_t bytes,
                                                                    MemoryRole role,
                                                                    uint64_t owner) {
  DOVRA_TRY(charge_checked(tier, bytes, role, false));
  return LeaseGuard::adopt(shared_from_this(), bytes, owner, role, tier);
}

uint64_t LeaseLedger::used(MemoryTier tier) const {
  return used_[tier_index(tier)].load(std::memory_order_acquire);
}

uint64_t LeaseLedger::available(MemoryTier tier) const {
  size_t t = tier_index(tier);
  uint64_t held = saturating_add(used_[t].load(std::memory_order_acquire),
                                 mapped_growth_reserved_[t].load(std::memory_order_acquire));
  return saturating_sub(limits_[t], held);
}

uint64_t LeaseLedger::over_limit(MemoryTier tier) const {
  return saturating_sub(used(tier), limits_[tier_index(tier)]);
}

uint64_t LeaseLedger::mapped_allowance_reserved(MemoryTier tier) const {
  return mapped_allowance_reserved_[tier_index(tier)].load(std::memory_order_acquire);
}

uint64_t LeaseLedger::mapped_growth_reserved(MemoryTier tier) const {
  return mapped_growth_reserved_[tier_index(tier)].load(std::memory_order_acquire);
}

std::optional<TierReservation> LeaseLedger::reserve_growth(MemoryTier tier, uint64_t bytes,
                                                           MemoryRole role) {
  size_t t = tier_index(tier);
  {
    std::lock_guard gate(claim_gates_[t]);
    uint64_t current = mapped_growth_reserved_[t].load(std::memory_order_acquire);
    uint64_t after;
    if (__builtin_add_overflow(current, bytes, &after)) return std::nullopt;
    mapped_growth_reserved_[t].store(after, std::memory_order_release);
  }
  return TierReservation(shared_from_this(), bytes, role, tier);
}

void LeaseLedger::release_growth(MemoryTier tier, uint64_t bytes) {
  size_t t = tier_index(tier);
  std::lock_guard gate(claim_gates_[t]);
  detail::saturating_fetch_sub(mapped_growth_reserved_[t], bytes);
}

namespace {

// Rendered the way a data-less lock is everywhere in debug texts.
struct GateView {
  std::mutex* gate;
};

void debug_write(std::string& out, const GateView& g) {
  bool free = g.gate->try_lock();
  if (free) g.gate->unlock();
  out += free ? "Mutex { data: (), poisoned: false, .. }"
              : "Mutex { data: <locked>, poisoned: false, .. }";
}

template <class T>
std::array<uint64_t, kTierCount> snapshot(const std::array<std::atomic<T>, kTierCount>& a) {
  return {a[0].load(), a[1].load(), a[2].load()};
}

}  // namespace

std::string LeaseLedger::debug() const {
  std::string out;
  std::vector<uint64_t> limits(limits_.begin(), limits_.end());
  auto as_vec = [](std::array<uint64_t, kTierCount> a) {
    return std::vector<uint64_t>(a.begin(), a.end());
  };
  std::vector<GateView> gates{{&claim_gates_[0]}, {&claim_gates_[1]}, {&claim_gates_[2]}};
  support::DebugStruct(out, "LeaseLedger")
      .field("authority_id", authority_id_)
      .field("limits", limits)
      .field("used", as_vec(snapshot(used_)))
      .field("mapped_allowance_reserved", as_vec(snapshot(mapped_allowance_reserved_)))
      .field("mapped_growth_reserved", as_vec(snapshot(mapped_growth_reserved_)))
      .field("claim_gates", gates)
      .finish();
  return out;
}

TierReservation::TierReservation(TierReservation&& other) noexcept
    : bytes_(std::exchange(other.bytes_, 0)),
      ledger_(std::move(other.ledger_)),
      role_(other.role_),
      tier_(other.tier_) {}

TierReservation& TierReservation::operator=(TierReservation&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, 0);
    ledger_ = std::move(other.ledger_);
    role_ = other.role_;
    tier_ = other.tier_;
  }
  return *this;
}

void TierReservation::release() noexcept {
  if (bytes_ != 0 && ledger_) ledger_->release_growth(tier_, bytes_);
  bytes_ = 0;
}

}  // namespace dovra::memory
