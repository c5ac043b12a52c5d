// Shared helpers of the KV cache tests: caches with f32 page storage and
// token values that say which position, layer, head and dimension they
// belong to.
#pragma once

#include <cstdint>
#include <vector>

#include "talvo-kv/paged_cache.hpp"

namespace talvo::kv::testing {

inline PagedKvCache storage_cache(uint64_t page_size, uint64_t pages,
                                  std::vector<LayerTensorConfig> layers,
                                  KvStorageKind kind = KvStorageKind::F32) {
  std::vector<KvStorageKind> kinds = uniform_storage_kinds(kind, layers.size());
  return PagedKvCache(
      PageTable::with_layer_configs(page_size, pages, kind, std::move(layers), std::move(kinds)));
}

// The key of (position, layer, head, dim) is position + tag/1024 (exact in
// f32 for the sizes used); the value is its negation. `generation` tells
// overwrites apart.
inline float key_of(uint64_t position, size_t layer, uint64_t head, uint64_t dim,
                    uint64_t generation = 0) {
  return float(position) + float(generation * 512 + layer * 64 + head * 8 + dim) / 1024.0f;
}

struct TokenKv {
  std::vector<std::vector<float>> keys, values;
  std::vector<LayerKvSlices> slices;
};

inline TokenKv token_kv(const std::vector<LayerTensorConfig>& layers, uint64_t position,
                        uint64_t generation = 0) {
  TokenKv t;
  for (size_t l = 0; l < layers.size(); ++l) {
    std::vector<float> k, v;
    for (uint64_t h = 0; h < layers[l].num_kv_heads; ++h)
      for (uint64_t d = 0; d < layers[l].head_dim; ++d) {
        k.push_back(key_of(position, l, h, d, generation));
        v.push_back(-key_of(position, l, h, d, generation));
      }
    t.keys.push_back(std::move(k));
    t.values.push_back(std::move(v));
  }
  for (size_t l = 0; l < layers.size(); ++l) t.slices.push_back({t.keys[l], t.values[l]});
  return t;
}

inline void append_tokens(PagedKvCache& cache, uint64_t seq, uint64_t count) {
  const std::vector<LayerTensorConfig>& layers = cache.pool().layer_configs();
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t p = *cache.pool().sequence_length(seq);
    TokenKv t = token_kv(layers, p);
    if (cache.append_token(seq, t.slices).is_err()) return;
  }
}

}  // namespace talvo::kv::testing
