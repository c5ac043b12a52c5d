// The governed copy-on-write transaction. Before a shared page is copied,
// it predicts which free page the pool will hand out and which device page
// an allocation may evict, reserves from the governor the growth a brand-new
// page would add and the transient bytes of the copies, and snapshots the
// pool state the copy may change. Commit moves the growth into the pool's
// lease; rollback restores the snapshot.
#include "dovra-support/saturating.hpp"
#include "talvo-kv/page_table.hpp"

namespace talvo::kv {

using dovra::support::sat_add;

using dovra::support::err;

KvResult<PageCopyTransaction> PageTable::prepare_page_copy(uint32_t source, PageResidency target) {
  const Page* reused = nullptr;
  auto stack = free_lists_.find(target);
  bool stack_empty = stack == free_lists_.end() || stack->second.empty();
  if (!stack_empty) reused = page(stack->second.back());
  std::optional<uint32_t> victim;
  if (target.is_device() && stack_empty && live_device_pages() >= capacity_)
    victim = lru_device_page(std::nullopt);

  const Page* src = page(source);
  if (src == nullptr) return err(KvError::PageNotFound{source});
  const uint64_t source_bytes = src->store->byte_len();
  uint64_t transient_bytes = source_bytes;
  if (reused) transient_bytes = sat_add(transient_bytes, reused->store->byte_len());
  if (victim) transient_bytes = sat_add(transient_bytes, page(*victim)->store->byte_len());

  PageCopyTransaction tx;
  tx.target = target;
  if (lease_) {
    auto growth = lease_->lease_sibling(reused ? 0 : source_bytes);
    if (growth.is_err()) return err(KvError::MigrationPressure{std::move(growth).error()});
    auto transient = lease_->lease_sibling(transient_bytes);
    if (transient.is_err()) return err(KvError::MigrationPressure{std::move(transient).error()});
    tx.growth = std::move(growth).value();
    tx.transient = std::move(transient).value();
  }
  if (reused) tx.saved_page = reused->clone();
  if (victim) {
    tx.saved_victim_id = *victim;
    tx.saved_victim_store = page(*victim)->store->clone_store();
  }
  tx.saved_free_lists = free_lists_;
  tx.saved_access_clock = access_clock_;
  tx.saved_next_page_id = next_page_id_;
  return tx;
}

KvResult<void> PageTable::commit_page_copy(PageCopyTransaction& tx) {
  if (!tx.growth) return dovra::support::ok;
  dovra::memory::LeaseGuard growth = std::move(*tx.growth);
  tx.growth.reset();
  if (!lease_) return err(KvError::MigrationLeaseInvariant{"governed growth lost its owning pool lease"});
  auto absorbed = lease_->absorb_sibling(std::move(growth));
  if (absorbed.is_err()) return err(KvError::MigrationPressure{std::move(absorbed).error()});
  return dovra::support::ok;
}

KvResult<void> PageTable::rollback_page_copy(PageCopyTransaction& tx, uint32_t handed_out) {
  if (tx.saved_page) {
    if (pages_.size() <= handed_out) pages_.resize(size_t{handed_out} + 1);
    pages_[handed_out] = std::move(*tx.saved_page);
    tx.saved_page.reset();
  } else if (handed_out < pages_.size()) {
    pages_[handed_out].reset();  // created for the copy
  }
  free_lists_ = tx.saved_free_lists;
  access_clock_ = tx.saved_access_clock;
  next_page_id_ = tx.saved_next_page_id;
  if (tx.saved_victim_store) {
    Page* victim = page_mut(tx.saved_victim_id);
    if (victim == nullptr) {
      tx.saved_victim_store.reset();
      return err(KvError::PageNotFound{tx.saved_victim_id});
    }
    victim->store = std::move(tx.saved_victim_store);  // undoes the eviction
  }
  return dovra::support::ok;
}

}  // namespace talvo::kv
