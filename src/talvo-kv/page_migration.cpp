// Moving page payloads between residencies: LRU eviction to host memory,
// bringing pages back to the device, and the migration both go through.
#include <algorithm>
#include <string>

#include "talvo-kv/page_table.hpp"

namespace talvo::kv {

using dovra::support::err;

std::string page_storage_types(const Page& page) {
  if (page.layouts.empty()) return "bookkeeping-only";
  std::string out;
  std::vector<KvStorageKind> seen;
  for (const TensorSlotLayout& l : page.layouts) {
    if (std::find(seen.begin(), seen.end(), l.storage_kind) != seen.end()) continue;
    seen.push_back(l.storage_kind);
    if (!out.empty()) out += ',';
    out += storage_kind_name(l.storage_kind);
  }
  return out;
}

// The live device page with the oldest stamp; ties go to the lowest id.
std::optional<uint32_t> PageTable::lru_device_page(std::optional<uint32_t> excluded) const {
  std::optional<uint32_t> victim;
  uint64_t oldest = 0;
  for (size_t id = 0; id < pages_.size(); ++id) {
    const std::optional<Page>& p = pages_[id];
    if (!p || p->ref_count == 0 || !p->store->residency().is_device()) continue;
    if (excluded && *excluded == id) continue;
    if (!victim || p->last_access < oldest) {
      victim = static_cast<uint32_t>(id);
      oldest = p->last_access;
    }
  }
  return victim;
}

KvResult<uint32_t> PageTable::evict_lru_page(std::optional<uint32_t> excluded) {
  std::optional<uint32_t> victim = lru_device_page(excluded);
  if (!victim) return err(KvError::OutOfMemory{1, 0});
  DOVRA_TRY(migrate_page(*victim, PageResidency::cpu()));
  return *victim;
}

KvResult<void> PageTable::ensure_device_resident(uint32_t id) {
  Page* p = page_mut(id);
  if (p == nullptr) return err(KvError::PageNotFound{id});
  if (!p->store->residency().is_device()) {
    if (capacity_ == 0) return err(KvError::OutOfMemory{1, 0});
    // The page being brought in is never its own victim.
    if (live_device_pages() >= capacity_) DOVRA_TRY(evict_lru_page(id));
    DOVRA_TRY(migrate_page(id, kHomeResidency));
  }
  page_mut(id)->last_access = stamp();
  return dovra::support::ok;
}

KvResult<MigrationOutcome> PageTable::migrate_page(uint32_t id, PageResidency target) {
  Page* p = page_mut(id);
  if (p == nullptr) return err(KvError::PageNotFound{id});
  const PageResidency from = p->store->residency();
  if (from == target) return MigrationOutcome{target, target, 0};
  const uint64_t bytes = factory_->page_bytes(target, p->storage_size);
  // The copy exists beside the old payload until the swap: reserve it for
  // the migration's duration (released on every path when this returns).
  std::optional<dovra::memory::LeaseGuard> transient;
  if (lease_) {
    auto r = lease_->lease_sibling(bytes);
    if (r.is_err()) return err(KvError::MigrationPressure{std::move(r).error()});
    transient = std::move(r).value();
  }
  auto moved = [&]() -> KvResult<std::pair<std::unique_ptr<PageStore>, uint64_t>> {
    DOVRA_TRY(factory_->check_residency(target, p->storage_size));
    std::unique_ptr<PageStore> store = DOVRA_TRY(factory_->allocate_store(target, p->storage_size));
    if (store->residency() != target)
      return err(KvError::PageStoreWrongResidency{target, store->residency()});
    uint64_t copied = DOVRA_TRY(p->store->copy_into(*store));
    return std::pair{std::move(store), copied};
  }();
  if (moved.is_err())
    return err(KvError::StateMigrationFailed{id, page_storage_types(*p), factory_->name(), from,
                                             target, moved.error().display()});
  auto [store, copied] = std::move(moved).value();
  p->store = std::move(store);
  return MigrationOutcome{from, target, copied};
}

}  // namespace talvo::kv
