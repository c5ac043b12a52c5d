// The shared KV byte budget the request scheduler reserves against.
//
// Copies of a budget share one state (a limit fixed at creation and the
// bytes in use) behind one mutex, so a reservation's check and its update
// are one step for every holder. A copy may carry a live ceiling source
// that lowers the effective limit; it is asked before the mutex is taken.
// The mutex has no poisoned state: a holder that failed leaves the two
// counts as they stand, and later users go on with them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "dovra-support/result.hpp"

namespace talvo::scheduler {

class KvCeilingSource {
 public:
  virtual ~KvCeilingSource() = default;
  virtual uint64_t ceiling() const = 0;
};

// Why a reservation was refused, with the budget as it stood.
struct BudgetRefusal {
  uint64_t requested = 0;
  uint64_t used = 0;
  uint64_t limit = 0;  // the effective limit
  uint64_t free = 0;
  uint64_t shortfall = 0;
};

struct BudgetGrant {
  uint64_t granted = 0;
  uint64_t free_before = 0;
};

struct BudgetSnapshot {
  uint64_t limit = 0;  // the effective limit
  uint64_t used = 0;
  uint64_t free = 0;
};

class KvByteBudget {
 public:
  explicit KvByteBudget(uint64_t limit);

  // This copy consults `source` on every operation from now on.
  void set_ceiling_source(std::shared_ptr<const KvCeilingSource> source);
  const std::shared_ptr<const KvCeilingSource>& ceiling_source() const { return ceiling_; }

  // All of `bytes`, or nothing.
  dovra::support::Result<void, BudgetRefusal> reserve_exact(uint64_t bytes);
  // `want` when it fits; else the free bytes rounded down to `granularity`
  // (0 for a zero granularity), refused below `minimum`.
  dovra::support::Result<BudgetGrant, BudgetRefusal> reserve_up_to(uint64_t want, uint64_t minimum,
                                                                   uint64_t granularity);
  // Saturates at 0.
  void release(uint64_t bytes);
  uint64_t effective_limit() const;
  BudgetSnapshot snapshot() const;

 private:
  struct State {
    std::mutex mutex;
    uint64_t limit = 0;
    uint64_t used = 0;
  };
  uint64_t effective(uint64_t limit, std::optional<uint64_t> ceiling) const;
  std::optional<uint64_t> read_ceiling() const;

  std::shared_ptr<State> state_;
  std::shared_ptr<const KvCeilingSource> ceiling_;
};

}  // namespace talvo::scheduler
