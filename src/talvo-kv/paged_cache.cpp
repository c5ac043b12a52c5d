#include "talvo-kv/paged_cache.hpp"

#include <algorithm>

#include "dovra-support/saturating.hpp"

namespace talvo::kv {

using dovra::support::sat_mul;
using dovra::support::checked_add;
using dovra::support::kU64Max;

using dovra::support::err;
using dovra::support::ok;

PagedKvCache::PagedKvCache(uint64_t page_size, uint64_t page_count)
    : pool_(page_size, page_count, std::nullopt, std::nullopt) {}

PagedKvCache::PagedKvCache(PageTable pool) : pool_(std::move(pool)) {}

KvResult<PagedKvCache> PagedKvCache::new_governed(uint64_t page_size, uint64_t page_count,
                                                  KvStorageKind storage_kind,
                                                  std::vector<LayerTensorConfig> layer_configs,
                                                  const dovra::memory::MemoryGovernor& governor,
                                                  dovra::memory::MemoryTier tier, uint64_t owner) {
  return PagedKvCache(DOVRA_TRY(PageTable::new_governed(page_size, page_count, storage_kind,
                                                        std::move(layer_configs), governor, tier,
                                                        owner)));
}

uint64_t PagedKvCache::create_sequence() {
  uint64_t seq = next_sequence_id_++;
  pool_.register_sequence(seq);
  return seq;
}

void PagedKvCache::free_sequence(uint64_t seq) {
  if (std::optional<std::vector<uint32_t>> pages = pool_.remove_sequence(seq))
    for (uint32_t id : *pages) pool_.release_page(id);
}

KvResult<PagedKvCache::Bookkeeping> PagedKvCache::bookkeeping(uint64_t seq) const {
  std::optional<uint64_t> length = pool_.sequence_length(seq);
  std::optional<uint64_t> retained = pool_.retained_start(seq);
  std::optional<uint64_t> sink = pool_.sink_len(seq);
  if (!length || !retained || !sink) return err(KvError::SequenceNotFound{seq});
  return Bookkeeping{*length, *retained, *sink};
}

namespace {

uint64_t storage_index(uint64_t position, uint64_t retained_start, uint64_t sink_len) {
  return position < sink_len ? position : position + sink_len - retained_start;
}

}  // namespace

// The page at `index` of the sequence, ready to be written: a new page at
// the end of the list, the page itself when this sequence holds it alone,
// or a private copy when others share it.
KvResult<uint32_t> PagedKvCache::writable_page(uint64_t seq, uint64_t index) {
  const std::vector<uint32_t>* pages = pool_.sequence_pages(seq);
  if (pages == nullptr) return err(KvError::SequenceNotFound{seq});
  const uint64_t P = pool_.page_size();
  if (index == pages->size()) {
    std::optional<uint32_t> id = pool_.allocate_page(kHomeResidency);
    if (!id) return err(KvError::OutOfMemory{1, pool_.free_page_count(kHomeResidency)});
    pool_.push_sequence_page(seq, *id);
    return *id;
  }
  if (index > pages->size())
    return err(KvError::InvalidPosition{sat_mul(index, P), sat_mul(pages->size(), P)});
  uint32_t id = (*pages)[index];
  const Page* page = pool_.page(id);
  if (page == nullptr) return err(KvError::PageNotFound{id});
  if (page->ref_count >= 2) return copy_on_write(seq, index, id);
  DOVRA_TRY(pool_.ensure_device_resident(id));
  return id;
}

KvResult<uint32_t> PagedKvCache::copy_on_write(uint64_t seq, uint64_t index, uint32_t shared) {
  PageCopyTransaction tx = DOVRA_TRY(pool_.prepare_page_copy(shared, kHomeResidency));
  std::optional<uint32_t> fresh = pool_.allocate_page(kHomeResidency);
  if (!fresh) return err(KvError::OutOfMemory{1, pool_.free_page_count(kHomeResidency)});
  // Look both pages up after the allocation: creating a page may move them.
  const Page& source = *pool_.page(shared);
  Page& copy = *pool_.page_mut(*fresh);
  KvResult<uint64_t> copied = source.store->copy_into(*copy.store);
  if (copied.is_err()) {
    (void)pool_.rollback_page_copy(tx, *fresh);
    return err(std::move(copied).error());
  }
  copy.filled_slots = source.filled_slots;
  KvResult<void> committed = pool_.commit_page_copy(tx);
  if (committed.is_err()) {
    (void)pool_.rollback_page_copy(tx, *fresh);
    return err(std::move(committed).error());
  }
  pool_.replace_sequence_page(seq, index, *fresh);
  pool_.release_page(shared);
  return *fresh;
}

KvResult<void> PagedKvCache::check_token_slices(std::span<const LayerKvSlices> layers) const {
  if (!pool_.has_tensor_storage()) return err(KvError::TensorStorageNotConfigured{});
  const std::vector<LayerTensorConfig>& configs = pool_.layer_configs();
  if (layers.size() != configs.size())
    return err(KvError::InvalidTensorShape{"wrong number of layers"});
  for (size_t l = 0; l < layers.size(); ++l) {
    uint64_t width = sat_mul(configs[l].num_kv_heads, configs[l].head_dim);
    if (layers[l].key.size() != width || layers[l].value.size() != width)
      return err(KvError::InvalidTensorShape{"layer key/value length must be num_kv_heads * head_dim"});
  }
  return ok;
}

KvResult<void> PagedKvCache::write_token(uint64_t seq, uint64_t position,
                                         std::span<const LayerKvSlices> layers) {
  DOVRA_TRY(check_token_slices(layers));
  Bookkeeping b = DOVRA_TRY(bookkeeping(seq));
  if (b.sink_len <= position && position < b.retained_start)
    return err(KvError::PositionEvicted{position, b.retained_start});
  if (position > b.length) return err(KvError::InvalidPosition{position, b.length});
  const uint64_t P = pool_.page_size();
  const uint64_t index = storage_index(position, b.retained_start, b.sink_len);
  const uint64_t slot = index % P;
  uint32_t id = DOVRA_TRY(writable_page(seq, index / P));
  DOVRA_TRY(pool_.ensure_device_resident(id));
  Page* page = pool_.page_mut(id);
  if (page == nullptr) return err(KvError::PageNotFound{id});
  const std::vector<LayerTensorConfig>& configs = pool_.layer_configs();
  for (size_t l = 0; l < layers.size(); ++l) {
    const uint64_t D = configs[l].head_dim;
    for (uint64_t h = 0; h < configs[l].num_kv_heads; ++h) {
      DOVRA_TRY(write_head_row(*page, 2 * l, h, slot, layers[l].key.subspan(h * D, D)));
      DOVRA_TRY(write_head_row(*page, 2 * l + 1, h, slot, layers[l].value.subspan(h * D, D)));
    }
  }
  page->filled_slots = std::max(page->filled_slots, slot + 1);
  pool_.touch_page(id);
  if (position == b.length) pool_.set_sequence_length(seq, position + 1);
  return ok;
}

KvResult<uint64_t> PagedKvCache::append_token(uint64_t seq, std::span<const LayerKvSlices> layers) {
  std::optional<uint64_t> length = pool_.sequence_length(seq);
  if (!length) return err(KvError::SequenceNotFound{seq});
  DOVRA_TRY(write_token(seq, *length, layers));
  return *length;
}

KvResult<void> PagedKvCache::advance_sequence(uint64_t seq, uint64_t n) {
  Bookkeeping b = DOVRA_TRY(bookkeeping(seq));
  std::optional<uint64_t> end = checked_add(b.length, n);
  if (!end) return err(KvError::InvalidPosition{kU64Max, b.length});
  const uint64_t P = pool_.page_size();
  for (uint64_t p = b.length; p < *end; ++p) {
    const uint64_t index = storage_index(p, b.retained_start, b.sink_len);
    uint32_t id = DOVRA_TRY(writable_page(seq, index / P));
    DOVRA_TRY(pool_.ensure_device_resident(id));
    Page* page = pool_.page_mut(id);
    page->filled_slots = std::max(page->filled_slots, index % P + 1);
  }
  pool_.set_sequence_length(seq, *end);
  return ok;
}

}  // namespace talvo::kv
