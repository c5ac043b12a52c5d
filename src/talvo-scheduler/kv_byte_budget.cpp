#include "talvo-scheduler/kv_byte_budget.hpp"

#include <algorithm>

namespace talvo::scheduler {

using dovra::support::err;

KvByteBudget::KvByteBudget(uint64_t limit) : state_(std::make_shared<State>()) {
  state_->limit = limit;
}

void KvByteBudget::set_ceiling_source(std::shared_ptr<const KvCeilingSource> source) {
  ceiling_ = std::move(source);
}

std::optional<uint64_t> KvByteBudget::read_ceiling() const {
  if (!ceiling_) return std::nullopt;
  return ceiling_->ceiling();
}

uint64_t KvByteBudget::effective(uint64_t limit, std::optional<uint64_t> ceiling) const {
  return ceiling ? std::min(limit, *ceiling) : limit;
}

namespace {

uint64_t free_of(uint64_t limit, uint64_t used) { return used > limit ? 0 : limit - used; }

}  // namespace

dovra::support::Result<void, BudgetRefusal> KvByteBudget::reserve_exact(uint64_t bytes) {
  std::optional<uint64_t> ceiling = read_ceiling();
  std::lock_guard guard(state_->mutex);
  uint64_t limit = effective(state_->limit, ceiling);
  uint64_t free = free_of(limit, state_->used);
  if (bytes > free) return err(BudgetRefusal{bytes, state_->used, limit, free, bytes - free});
  state_->used += bytes;
  return dovra::support::ok;
}

dovra::support::Result<BudgetGrant, BudgetRefusal> KvByteBudget::reserve_up_to(uint64_t want,
                                                                              uint64_t minimum,
                                                                              uint64_t granularity) {
  std::optional<uint64_t> ceiling = read_ceiling();
  std::lock_guard guard(state_->mutex);
  uint64_t limit = effective(state_->limit, ceiling);
  uint64_t free = free_of(limit, state_->used);
  uint64_t grant = want;
  if (want > free) grant = granularity == 0 ? 0 : free - free % granularity;
  if (grant < minimum)
    return err(BudgetRefusal{want, state_->used, limit, free, minimum > free ? minimum - free : 0});
  state_->used += grant;  // grant <= free <= limit - used: cannot overflow
  return BudgetGrant{grant, free};
}

void KvByteBudget::release(uint64_t bytes) {
  std::lock_guard guard(state_->mutex);
  state_->used = bytes > state_->used ? 0 : state_->used - bytes;
}

uint64_t KvByteBudget::effective_limit() const {
  std::optional<uint64_t> ceiling = read_ceiling();
  std::lock_guard guard(state_->mutex);
  return effective(state_->limit, ceiling);
}

BudgetSnapshot KvByteBudget::snapshot() const {
  std::optional<uint64_t> ceiling = read_ceiling();
  std::lock_guard guard(state_->mutex);
  uint64_t limit = effective(state_->limit, ceiling);
  return {limit, state_->used, free_of(limit, state_->used)};
}

}  // namespace talvo::scheduler
