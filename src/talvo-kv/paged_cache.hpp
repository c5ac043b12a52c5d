// The sequence-level face of the page pool: sequences append, write and
// advance their KV token by token, slide a window over pinned sink tokens,
// rewind, and gather (materialize) their KV into contiguous head-major
// tensors. Pages are shared between sequences and the prefix cache through
// holder counts; a write into a shared page copies it first.
//
// Positions and storage: the evicted gap of a sequence is sink_len ..
// retained_start − 1; a stored position p has storage index p below sink_len
// and p + sink_len − retained_start above, so storage is dense (sinks first,
// then the window); page = index / page_size, slot = index mod page_size.
//
// No locks: the engine's owner thread is the only caller.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "talvo-kv/page_table.hpp"

namespace talvo::kv {

// One layer's key and value of one token, each num_kv_heads·head_dim values,
// head-major.
struct LayerKvSlices {
  std::span<const float> key;
  std::span<const float> value;
};

// key/value: num_kv_heads × token_count × head_dim, head-major.
struct MaterializedLayer {
  std::vector<float> key;
  std::vector<float> value;
  uint64_t num_kv_heads = 0;
  uint64_t head_dim = 0;
};

// Gathered token t is storage index t: the sink tokens, then the window.
struct MaterializedKv {
  std::vector<MaterializedLayer> layers;
  uint64_t retained_start = 0;
  uint64_t sink_len = 0;
  uint64_t token_count = 0;
};

class PagedKvCache {
 public:
  // A bookkeeping-only cache: page lists and lengths, no KV values.
  PagedKvCache(uint64_t page_size, uint64_t page_count);
  // A cache over a pool built by the caller (with page storage, say).
  explicit PagedKvCache(PageTable pool);
  static KvResult<PagedKvCache> new_governed(uint64_t page_size, uint64_t page_count,
                                             KvStorageKind storage_kind,
                                             std::vector<LayerTensorConfig> layer_configs,
                                             const dovra::memory::MemoryGovernor& governor,
                                             dovra::memory::MemoryTier tier, uint64_t owner);

  PageTable& pool() { return pool_; }
  const PageTable& pool() const { return pool_; }

  uint64_t create_sequence();
  // Releases the sequence's pages; an unknown sequence is no error.
  void free_sequence(uint64_t seq);
  KvResult<void> write_token(uint64_t seq, uint64_t position, std::span<const LayerKvSlices> layers);
  // Writes at the sequence's end and returns the position written.
  KvResult<uint64_t> append_token(uint64_t seq, std::span<const LayerKvSlices> layers);
  // Grows by `n` tokens without values; on failure the length stays.
  KvResult<void> advance_sequence(uint64_t seq, uint64_t n);
  KvResult<void> check_position(uint64_t seq, uint64_t position) const;
  // Keeps the last `window` tokens and the first `sink_tokens` (whole
  // pages), releasing whole pages between; returns the pages released.
  KvResult<uint64_t> apply_sliding_window(uint64_t seq, uint64_t window, uint64_t sink_tokens);
  KvResult<void> rewind(uint64_t seq, uint64_t position);
  KvResult<MaterializedKv> materialize(uint64_t seq, uint64_t position) const;
  KvResult<MaterializedKv> materialize_all(uint64_t seq) const;

 private:
  struct Bookkeeping {
    uint64_t length;
    uint64_t retained_start;
    uint64_t sink_len;
  };
  KvResult<Bookkeeping> bookkeeping(uint64_t seq) const;
  KvResult<uint32_t> writable_page(uint64_t seq, uint64_t index);
  KvResult<uint32_t> copy_on_write(uint64_t seq, uint64_t index, uint32_t shared);
  KvResult<void> check_token_slices(std::span<const LayerKvSlices> layers) const;

  PageTable pool_;
  uint64_t next_sequence_id_ = 0;
};

}  // namespace talvo::kv
