// Gathering a sequence's KV into contiguous head-major tensors. Runs of one
// head's slots are contiguous in a page and in the result, so each run is
// copied (or decoded) in one piece.
#include "dovra-support/saturating.hpp"
#include "talvo-kv/paged_cache.hpp"

namespace talvo::kv {

using dovra::support::checked_mul;

using dovra::support::err;

KvResult<MaterializedKv> PagedKvCache::materialize(uint64_t seq, uint64_t position) const {
  if (!pool_.has_tensor_storage()) return err(KvError::TensorStorageNotConfigured{});
  Bookkeeping b = DOVRA_TRY(bookkeeping(seq));
  if (position > b.length) return err(KvError::InvalidPosition{position, b.length});
  if (position < b.sink_len)
    return err(KvError::RewindBelowSinkNotMaterializable{position, b.sink_len});
  if (position < b.retained_start)
    return err(KvError::PositionEvicted{position, b.retained_start});
  const uint64_t T = position + b.sink_len - b.retained_start;
  const std::vector<uint32_t>* pages = pool_.sequence_pages(seq);
  if (pages == nullptr) return err(KvError::SequenceNotFound{seq});
  const uint64_t P = pool_.page_size();
  DOVRA_ASSERT(pages->size() >= T / P + (T % P != 0 ? 1 : 0),
               "a sequence's page list must cover its stored tokens");

  // The pages in token order, checked before anything is gathered.
  std::vector<const Page*> covering;
  for (uint64_t t0 = 0; t0 < T; t0 += P) {
    const uint32_t id = (*pages)[t0 / P];
    const Page* page = pool_.page(id);
    if (page == nullptr) return err(KvError::PageNotFound{id});
    if (!page->store->host_slices()) return err(KvError::PageNotHostAddressable{id});
    covering.push_back(page);
  }

  MaterializedKv out;
  out.retained_start = b.retained_start;
  out.sink_len = b.sink_len;
  out.token_count = T;
  const std::vector<LayerTensorConfig>& configs = pool_.layer_configs();
  for (size_t l = 0; l < configs.size(); ++l) {
    const uint64_t H = configs[l].num_kv_heads, D = configs[l].head_dim;
    std::optional<uint64_t> n = checked_mul(H, T);
    if (n) n = checked_mul(*n, D);
    DOVRA_ASSERT(n.has_value(), "materialized KV size overflows 64 bits");
    MaterializedLayer layer{{}, {}, H, D};
    // Each tensor is written front to back (head, then token), so it grows
    // by appending runs instead of being zero-filled first.
    for (auto [tensor, dst] : {std::pair{2 * l, &layer.key}, std::pair{2 * l + 1, &layer.value}}) {
      dst->reserve(*n);
      for (uint64_t h = 0; h < H; ++h)
        for (uint64_t t0 = 0; t0 < T; t0 += P) {
          const uint64_t run = std::min(P, T - t0);
          const size_t at = dst->size();
          dst->resize(at + run * D);
          DOVRA_TRY(read_head_run(*covering[t0 / P], tensor, h, 0, run, dst->data() + at));
        }
    }
    out.layers.push_back(std::move(layer));
  }
  return out;
}

KvResult<MaterializedKv> PagedKvCache::materialize_all(uint64_t seq) const {
  std::optional<uint64_t> length = pool_.sequence_length(seq);
  if (!length) return err(KvError::SequenceNotFound{seq});
  return materialize(seq, *length);
}

}  // namespace talvo::kv
