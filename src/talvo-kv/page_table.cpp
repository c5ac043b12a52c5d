#include "talvo-kv/page_table.hpp"

#include <fmt/format.h>

#include "dovra-support/panic.hpp"
#include "dovra-support/saturating.hpp"

namespace talvo::kv {

using dovra::support::sat_add;
using dovra::support::sat_mul;

using dovra::support::err;

namespace {

uint64_t tensor_bytes(uint64_t page_size, const LayerTensorConfig& layer, KvStorageKind kind) {
  uint64_t rows = sat_mul(page_size, layer.num_kv_heads);
  uint64_t elements = sat_mul(rows, layer.head_dim);
  return kind == KvStorageKind::F32 ? sat_mul(4, elements) : sat_add(elements, sat_mul(4, rows));
}

}  // namespace

PageTable::PageTable(uint64_t page_size, uint64_t page_count,
                     std::optional<PageTensorConfig> tensor_config,
                     std::optional<std::vector<KvStorageKind>> storage_kinds) {
  if (tensor_config) {
    DOVRA_ASSERT(tensor_config->page_size == page_size, "page_size must match tensor config");
    DOVRA_ASSERT(page_size != 0 && tensor_config->num_layers != 0 &&
                     tensor_config->num_kv_heads != 0 && tensor_config->head_dim != 0,
                 "invalid page tensor config");
    layer_configs_.assign(tensor_config->num_layers,
                          {tensor_config->num_kv_heads, tensor_config->head_dim});
  }
  tensor_config_ = tensor_config;
  storage_kinds_ = std::move(storage_kinds);
  page_size_ = page_size;
  build_pages(page_count);
}

PageTable PageTable::with_layer_configs(uint64_t page_size, uint64_t page_count,
                                        KvStorageKind storage_kind,
                                        std::vector<LayerTensorConfig> layer_configs,
                                        std::optional<std::vector<KvStorageKind>> storage_kinds) {
  DOVRA_ASSERT(!layer_configs.empty(), "layer_configs must be non-empty");
  for (const LayerTensorConfig& l : layer_configs)
    DOVRA_ASSERT(l.num_kv_heads != 0 && l.head_dim != 0, "invalid per-layer tensor config");
  PageTable pool;
  pool.tensor_config_ = PageTensorConfig{layer_configs.size(), layer_configs[0].num_kv_heads,
                                         layer_configs[0].head_dim, page_size, storage_kind};
  pool.layer_configs_ = std::move(layer_configs);
  pool.storage_kinds_ = std::move(storage_kinds);
  pool.page_size_ = page_size;
  pool.build_pages(page_count);
  return pool;
}

void PageTable::build_pages(uint64_t page_count) {
  DOVRA_ASSERT(page_size_ != 0, "page_size must be greater than zero");
  DOVRA_ASSERT(page_count <= uint64_t{UINT32_MAX}, "a KV page pool numbers its pages in 32 bits");
  if (storage_kinds_ && !layer_configs_.empty())
    DOVRA_ASSERT(storage_kinds_->size() >= 2 * layer_configs_.size(),
                 "storage kinds must name the key and value tensor of every layer");
  const std::vector<KvStorageKind>* kinds = storage_kinds_ ? &*storage_kinds_ : nullptr;
  pages_.reserve(page_count);
  std::vector<uint32_t>& home = free_lists_[kHomeResidency];
  home.reserve(page_count);
  for (uint64_t id = 0; id < page_count; ++id) {
    pages_.emplace_back(Page::create(static_cast<uint32_t>(id), 0, page_size_, layer_configs_, kinds));
    home.push_back(static_cast<uint32_t>(id));
  }
  next_page_id_ = static_cast<uint32_t>(page_count);
  capacity_ = page_count;
  access_clock_ = 0;
  factory_ = host_page_store_factory();
}

uint64_t PageTable::planned_pool_bytes(uint64_t page_size, uint64_t page_count,
                                       const std::vector<LayerTensorConfig>& layer_configs,
                                       const std::vector<KvStorageKind>* storage_kinds) {
  if (layer_configs.empty() || storage_kinds == nullptr) return 0;
  uint64_t per_page = 0;
  for (size_t l = 0; l < layer_configs.size(); ++l) {
    per_page = sat_add(per_page, tensor_bytes(page_size, layer_configs[l], (*storage_kinds)[2 * l]));
    per_page = sat_add(per_page, tensor_bytes(page_size, layer_configs[l], (*storage_kinds)[2 * l + 1]));
  }
  return sat_mul(per_page, page_count);
}

KvResult<PageTable> PageTable::new_governed(uint64_t page_size, uint64_t page_count,
                                            KvStorageKind storage_kind,
                                            std::vector<LayerTensorConfig> layer_configs,
                                            const dovra::memory::MemoryGovernor& governor,
                                            dovra::memory::MemoryTier tier, uint64_t owner) {
  std::vector<KvStorageKind> kinds = uniform_storage_kinds(storage_kind, layer_configs.size());
  uint64_t planned = planned_pool_bytes(page_size, page_count, layer_configs, &kinds);
  auto lease = governor.try_lease(tier, planned, dovra::memory::MemoryRole::kv_cache(), owner);
  if (lease.is_err()) return err(KvError::PoolNotLeased{std::move(lease).error()});
  PageTable pool = with_layer_configs(page_size, page_count, storage_kind, std::move(layer_configs),
                                      std::move(kinds));
  uint64_t actual = 0;
  for (const std::optional<Page>& p : pool.pages_) actual = sat_add(actual, p->store->byte_len());
  if (actual != planned) return err(KvError::PoolSizeMismatch{planned, actual});
  pool.lease_ = std::move(lease).value();
  return pool;
}

// ---- pages ------------------------------------------------------------------

const Page* PageTable::page(uint32_t id) const {
  return id < pages_.size() && pages_[id] ? &*pages_[id] : nullptr;
}

Page* PageTable::page_mut(uint32_t id) {
  return id < pages_.size() && pages_[id] ? &*pages_[id] : nullptr;
}

std::vector<uint32_t> PageTable::page_ids() const {
  std::vector<uint32_t> ids;
  for (size_t id = 0; id < pages_.size(); ++id)
    if (pages_[id]) ids.push_back(static_cast<uint32_t>(id));
  return ids;
}

uint64_t PageTable::live_device_pages() const {
  uint64_t n = 0;
  for (const std::optional<Page>& p : pages_)
    if (p && p->ref_count > 0 && p->store->residency().is_device()) ++n;
  return n;
}

std::optional<uint32_t> PageTable::pop_free(PageResidency residency) {
  auto it = free_lists_.find(residency);
  if (it == free_lists_.end() || it->second.empty()) return std::nullopt;
  uint32_t id = it->second.back();
  it->second.pop_back();
  return id;
}

uint32_t PageTable::hand_out(uint32_t id) {
  Page& p = *pages_[id];
  p.ref_count = 1;
  p.filled_slots = 0;
  p.store->reset();
  p.last_access = stamp();
  return id;
}

std::optional<uint32_t> PageTable::create_device_page(uint64_t ordinal) {
  uint32_t id = next_page_id_;
  // Once the id space is spent the next id would name a live page; refuse.
  if (page(id) != nullptr) return std::nullopt;
  if (next_page_id_ != UINT32_MAX) ++next_page_id_;
  if (pages_.size() <= id) pages_.resize(size_t{id} + 1);
  const std::vector<KvStorageKind>* kinds = storage_kinds_ ? &*storage_kinds_ : nullptr;
  pages_[id] = Page::create(id, ordinal, page_size_, layer_configs_, kinds);
  pages_[id]->ref_count = 1;
  pages_[id]->last_access = stamp();
  return id;
}

std::optional<uint32_t> PageTable::allocate_page(PageResidency residency) {
  if (!residency.is_device()) {
    std::optional<uint32_t> id = pop_free(residency);
    return id ? std::optional<uint32_t>(hand_out(*id)) : std::nullopt;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (std::optional<uint32_t> id = pop_free(residency)) return hand_out(*id);
    if (live_device_pages() < capacity_) return create_device_page(residency.ordinal);
    // At the cap: one eviction frees a device slot, then one more try.
    if (attempt == 0 && evict_lru_page(std::nullopt).is_err()) return std::nullopt;
  }
  return std::nullopt;
}

bool PageTable::retain_page(uint32_t id) {
  Page* p = page_mut(id);
  if (p == nullptr || p->ref_count == 0) return false;
  if (p->ref_count != UINT32_MAX) ++p->ref_count;
  p->last_access = stamp();
  return true;
}

void PageTable::release_page(uint32_t id) {
  Page* p = page_mut(id);
  if (p == nullptr) return;
  if (p->ref_count == 0)
    dovra::support::panic(fmt::format("KV page {} released without a holder", id));
  if (--p->ref_count > 0) return;
  p->filled_slots = 0;
  p->store->reset();
  free_lists_[p->store->residency()].push_back(id);
}

void PageTable::touch_page(uint32_t id) {
  if (Page* p = page_mut(id)) p->last_access = stamp();
}

uint64_t PageTable::free_page_count(PageResidency residency) const {
  auto it = free_lists_.find(residency);
  return it == free_lists_.end() ? 0 : it->second.size();
}

// ---- sequence records -------------------------------------------------------

SequenceRecord* PageTable::record(uint64_t seq) {
  auto it = sequences_.find(seq);
  return it == sequences_.end() ? nullptr : &it->second;
}

const SequenceRecord* PageTable::record(uint64_t seq) const {
  auto it = sequences_.find(seq);
  return it == sequences_.end() ? nullptr : &it->second;
}

void PageTable::register_sequence(uint64_t seq) { sequences_[seq] = SequenceRecord{}; }

std::optional<std::vector<uint32_t>> PageTable::remove_sequence(uint64_t seq) {
  auto it = sequences_.find(seq);
  if (it == sequences_.end()) return std::nullopt;
  std::vector<uint32_t> pages = std::move(it->second.pages);
  sequences_.erase(it);
  return pages;
}

const std::vector<uint32_t>* PageTable::sequence_pages(uint64_t seq) const {
  const SequenceRecord* r = record(seq);
  return r ? &r->pages : nullptr;
}

std::vector<uint32_t>* PageTable::sequence_pages_mut(uint64_t seq) {
  SequenceRecord* r = record(seq);
  return r ? &r->pages : nullptr;
}

void PageTable::push_sequence_page(uint64_t seq, uint32_t id) {
  if (SequenceRecord* r = record(seq)) r->pages.push_back(id);
}

void PageTable::replace_sequence_page(uint64_t seq, size_t index, uint32_t id) {
  SequenceRecord* r = record(seq);
  if (r && index < r->pages.size()) r->pages[index] = id;
}

void PageTable::set_sequence_length(uint64_t seq, uint64_t value) {
  if (SequenceRecord* r = record(seq)) r->length = value;
}

void PageTable::set_retained_start(uint64_t seq, uint64_t value) {
  if (SequenceRecord* r = record(seq)) r->retained_start = value;
}

void PageTable::set_sink_len(uint64_t seq, uint64_t value) {
  if (SequenceRecord* r = record(seq)) r->sink_len = value;
}

std::optional<uint64_t> PageTable::sequence_length(uint64_t seq) const {
  const SequenceRecord* r = record(seq);
  return r ? std::optional<uint64_t>(r->length) : std::nullopt;
}

std::optional<uint64_t> PageTable::retained_start(uint64_t seq) const {
  const SequenceRecord* r = record(seq);
  return r ? std::optional<uint64_t>(r->retained_start) : std::nullopt;
}

std::optional<uint64_t> PageTable::sink_len(uint64_t seq) const {
  const SequenceRecord* r = record(seq);
  return r ? std::optional<uint64_t>(r->sink_len) : std::nullopt;
}

}  // namespace talvo::kv
