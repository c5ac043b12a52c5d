// The KV page pool: fixed-size pages of `page_size` token slots for every
// layer, handed out by 32-bit id and shared by holder counts.
//
// Free pages wait on one stack per residency (last freed, first reused); the
// number of live device pages is capped at `capacity`, and a device request
// at the cap evicts the least recently used live device page to host memory.
// The pool also keeps four small records per sequence (page list, length,
// retained start, sink length) whose meaning the paged cache gives them.
//
// A pool built without storage kinds is bookkeeping-only: pages carry no
// payload. A governed pool holds a lease from the memory governor covering
// its bytes; migrations and copy-on-write growth reserve beside it.
//
// No locks: every operation needs the pool exclusively.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "dovra-memory-governor/memory_governor.hpp"
#include "talvo-kv/kv_error.hpp"
#include "talvo-kv/page.hpp"

namespace talvo::kv {

struct PageTensorConfig {
  uint64_t num_layers = 0;
  uint64_t num_kv_heads = 0;
  uint64_t head_dim = 0;
  uint64_t page_size = 0;
  KvStorageKind storage_kind = KvStorageKind::F32;
};

struct MigrationOutcome {
  PageResidency from;
  PageResidency to;
  uint64_t bytes_copied = 0;
};

struct SequenceRecord {
  std::vector<uint32_t> pages;  // entry k holds storage slots k·P .. (k+1)·P − 1
  uint64_t length = 0;
  uint64_t retained_start = 0;
  uint64_t sink_len = 0;
};

using FreeLists = std::map<PageResidency, std::vector<uint32_t>>;

// What a copy-on-write may change, saved before it so a failed copy can be
// undone, with the governor reservations that cover it (see page_copy.cpp).
struct PageCopyTransaction {
  PageResidency target;
  std::optional<Page> saved_page;
  std::optional<dovra::memory::LeaseGuard> growth;
  std::optional<dovra::memory::LeaseGuard> transient;
  uint32_t saved_victim_id = 0;
  std::unique_ptr<PageStore> saved_victim_store;  // empty: no victim predicted
  FreeLists saved_free_lists;
  uint64_t saved_access_clock = 0;
  uint32_t saved_next_page_id = 0;
};

class PageTable {
 public:
  // With a tensor config, every layer gets its heads and head width.
  PageTable(uint64_t page_size, uint64_t page_count, std::optional<PageTensorConfig> tensor_config,
            std::optional<std::vector<KvStorageKind>> storage_kinds);
  static PageTable with_layer_configs(uint64_t page_size, uint64_t page_count,
                                      KvStorageKind storage_kind,
                                      std::vector<LayerTensorConfig> layer_configs,
                                      std::optional<std::vector<KvStorageKind>> storage_kinds);
  // Leases the planned bytes (memory kind KvCache) before building the pool.
  static KvResult<PageTable> new_governed(uint64_t page_size, uint64_t page_count,
                                          KvStorageKind storage_kind,
                                          std::vector<LayerTensorConfig> layer_configs,
                                          const dovra::memory::MemoryGovernor& governor,
                                          dovra::memory::MemoryTier tier, uint64_t owner);
  // 0 without layers or storage kinds; saturating.
  static uint64_t planned_pool_bytes(uint64_t page_size, uint64_t page_count,
                                     const std::vector<LayerTensorConfig>& layer_configs,
                                     const std::vector<KvStorageKind>* storage_kinds);

  PageTable(PageTable&&) = default;
  PageTable& operator=(PageTable&&) = default;

  // ---- pages ----
  // A page with one holder at `residency`, or none. Only device requests
  // create pages (up to the cap, evicting once when at it).
  std::optional<uint32_t> allocate_page(PageResidency residency);
  // False for an unknown or a free page: a free page has no holder to share.
  bool retain_page(uint32_t id);
  // Drops one holder; the last one frees the page. Releasing a free page is
  // an internal fault (it would put the page on a free stack twice).
  void release_page(uint32_t id);
  void touch_page(uint32_t id);
  KvResult<void> ensure_device_resident(uint32_t id);
  KvResult<uint32_t> evict_lru_page(std::optional<uint32_t> excluded);
  KvResult<MigrationOutcome> migrate_page(uint32_t id, PageResidency target);
  uint64_t free_page_count(PageResidency residency) const;

  const Page* page(uint32_t id) const;
  Page* page_mut(uint32_t id);
  uint64_t page_size() const { return page_size_; }
  const std::vector<LayerTensorConfig>& layer_configs() const { return layer_configs_; }
  const std::optional<PageTensorConfig>& tensor_config() const { return tensor_config_; }
  // Whether pages carry key and value tensors: a tensor config alone,
  // without storage kinds, gives pages without payload.
  bool has_tensor_storage() const {
    return tensor_config_.has_value() && storage_kinds_.has_value() && !layer_configs_.empty();
  }
  const std::optional<dovra::memory::LeaseGuard>& lease() const { return lease_; }
  const std::shared_ptr<const PageStoreFactory>& store_factory() const { return factory_; }
  uint64_t capacity() const { return capacity_; }
  uint32_t next_page_id() const { return next_page_id_; }
  uint64_t access_clock() const { return access_clock_; }
  const FreeLists& free_lists() const { return free_lists_; }
  // Every page id that exists, ascending.
  std::vector<uint32_t> page_ids() const;

  // ---- sequence records ----
  // Replaces any records of `seq` (an old page list is dropped unreleased).
  void register_sequence(uint64_t seq);
  // Removes the records and hands back the page list; the caller releases.
  std::optional<std::vector<uint32_t>> remove_sequence(uint64_t seq);
  const std::vector<uint32_t>* sequence_pages(uint64_t seq) const;
  // The list itself, for the paged cache's windowing and rewinds.
  std::vector<uint32_t>* sequence_pages_mut(uint64_t seq);
  void push_sequence_page(uint64_t seq, uint32_t id);
  void replace_sequence_page(uint64_t seq, size_t index, uint32_t id);
  void set_sequence_length(uint64_t seq, uint64_t value);
  void set_retained_start(uint64_t seq, uint64_t value);
  void set_sink_len(uint64_t seq, uint64_t value);
  std::optional<uint64_t> sequence_length(uint64_t seq) const;
  std::optional<uint64_t> retained_start(uint64_t seq) const;
  std::optional<uint64_t> sink_len(uint64_t seq) const;

  // ---- governed page copy (copy-on-write) ----
  KvResult<PageCopyTransaction> prepare_page_copy(uint32_t source, PageResidency target);
  KvResult<void> commit_page_copy(PageCopyTransaction& tx);
  KvResult<void> rollback_page_copy(PageCopyTransaction& tx, uint32_t handed_out);

 private:
  PageTable() = default;
  void build_pages(uint64_t page_count);
  uint64_t stamp() { return ++access_clock_; }
  uint64_t live_device_pages() const;
  std::optional<uint32_t> lru_device_page(std::optional<uint32_t> excluded) const;
  std::optional<uint32_t> pop_free(PageResidency residency);
  uint32_t hand_out(uint32_t id);
  std::optional<uint32_t> create_device_page(uint64_t ordinal);
  SequenceRecord* record(uint64_t seq);
  const SequenceRecord* record(uint64_t seq) const;

  std::vector<LayerTensorConfig> layer_configs_;
  std::optional<std::vector<KvStorageKind>> storage_kinds_;
  std::optional<dovra::memory::LeaseGuard> lease_;
  std::optional<PageTensorConfig> tensor_config_;
  std::unordered_map<uint64_t, SequenceRecord> sequences_;
  // Indexed by page id; ids are dense, so a scan visits them in order.
  std::vector<std::optional<Page>> pages_;
  FreeLists free_lists_;
  std::shared_ptr<const PageStoreFactory> factory_;
  uint64_t page_size_ = 0;
  uint64_t access_clock_ = 0;
  uint64_t capacity_ = 0;
  uint32_t next_page_id_ = 0;
};

// The names of the page's tensor kinds, each once in order of first
// appearance, joined by ","; "bookkeeping-only" for a page without tensors.
std::string page_storage_types(const Page& page);

}  // namespace talvo::kv
