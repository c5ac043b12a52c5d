// Position checks, sliding-window eviction over pinned sink pages, and
// rewinds of the paged cache.
#include "dovra-support/saturating.hpp"
#include "talvo-kv/paged_cache.hpp"

namespace talvo::kv {

using dovra::support::sat_mul;
using dovra::support::sat_sub;

using dovra::support::err;
using dovra::support::ok;

KvResult<void> PagedKvCache::check_position(uint64_t seq, uint64_t position) const {
  Bookkeeping b = DOVRA_TRY(bookkeeping(seq));
  if (b.sink_len <= position && position < b.retained_start)
    return err(KvError::PositionEvicted{position, b.retained_start});
  if (position > b.length) return err(KvError::InvalidPosition{position, b.length});
  if (pool_.sequence_pages(seq) == nullptr) return err(KvError::SequenceNotFound{seq});
  return ok;
}

namespace {

// Takes `count` ids out of the list from `first` on and returns them.
std::vector<uint32_t> take_pages(std::vector<uint32_t>& pages, size_t first, size_t count) {
  std::vector<uint32_t> taken(pages.begin() + first, pages.begin() + first + count);
  pages.erase(pages.begin() + first, pages.begin() + first + count);
  return taken;
}

}  // namespace

KvResult<uint64_t> PagedKvCache::apply_sliding_window(uint64_t seq, uint64_t window,
                                                      uint64_t sink_tokens) {
  if (window == 0) return err(KvError::InvalidWindowSize{});
  const uint64_t P = pool_.page_size();
  Bookkeeping b = DOVRA_TRY(bookkeeping(seq));
  // The first eviction fixes how a sequence is windowed: once a sink region
  // exists it stays as it is, and once pages left from the front there are
  // no sinks to keep. Another sink count later would make the page list
  // stop matching the positions it stores.
  if (b.sink_len != 0)
    sink_tokens = b.sink_len;
  else if (b.retained_start != 0)
    sink_tokens = 0;
  if (sink_tokens == 0) {
    uint64_t excess = sat_sub(sat_sub(b.length, window), b.retained_start);
    if (excess < P) return uint64_t{0};
    std::vector<uint32_t>* pages = pool_.sequence_pages_mut(seq);
    if (pages == nullptr) return err(KvError::SequenceNotFound{seq});
    size_t drop = std::min<uint64_t>(excess / P, pages->size());
    for (uint32_t id : take_pages(*pages, 0, drop)) pool_.release_page(id);
    pool_.set_retained_start(seq, b.retained_start + drop * P);
    return uint64_t{drop};
  }
  const uint64_t sink_pages = sink_tokens / P + (sink_tokens % P != 0 ? 1 : 0);
  const uint64_t sink_region = sat_mul(sink_pages, P);
  const uint64_t start = sat_sub(b.length, window);
  // The window still reaches into the sink region: nothing to evict yet.
  if (sink_region >= start) return uint64_t{0};
  // The first eviction starts the gap right after the sink region.
  const uint64_t current = b.sink_len != 0 ? b.retained_start : sink_region;
  const uint64_t target = start - start % P;
  if (current >= target) {
    pool_.set_sink_len(seq, sink_region);
    pool_.set_retained_start(seq, current);
    return uint64_t{0};
  }
  std::vector<uint32_t>* pages = pool_.sequence_pages_mut(seq);
  if (pages == nullptr) return err(KvError::SequenceNotFound{seq});
  // Never the sink pages, and never the list's last page.
  uint64_t removable = sat_sub(sat_sub(pages->size(), sink_pages), 1);
  size_t drop = std::min((target - current) / P, removable);
  for (uint32_t id : take_pages(*pages, sink_pages, drop)) pool_.release_page(id);
  pool_.set_sink_len(seq, sink_region);
  pool_.set_retained_start(seq, current + drop * P);
  return uint64_t{drop};
}

KvResult<void> PagedKvCache::rewind(uint64_t seq, uint64_t position) {
  DOVRA_TRY(check_position(seq, position));
  Bookkeeping b = DOVRA_TRY(bookkeeping(seq));
  const uint64_t P = pool_.page_size();
  const uint64_t k =
      position < b.sink_len ? position : position + b.sink_len - b.retained_start;
  const uint64_t keep = k / P + (k % P != 0 ? 1 : 0);
  std::vector<uint32_t>& pages = *pool_.sequence_pages_mut(seq);
  if (pages.size() > keep)
    for (uint32_t id : take_pages(pages, keep, pages.size() - keep)) pool_.release_page(id);
  if (k > 0 && !pages.empty())
    if (Page* last = pool_.page_mut(pages.back())) last->filled_slots = (k - 1) % P + 1;
  pool_.set_sequence_length(seq, position);
  // Below the pinned sinks the window bookkeeping no longer holds: the
  // sequence becomes an ordinary one over its first `keep` pages.
  if (position < b.sink_len) {
    pool_.set_sink_len(seq, 0);
    pool_.set_retained_start(seq, 0);
  }
  return ok;
}

}  // namespace talvo::kv
