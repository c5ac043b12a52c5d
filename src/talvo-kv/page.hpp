// One KV page: its record in the pool and the head-major layout of its
// payload, with the row write and element read the paged cache uses.
//
// Tensors of a page: layer 0 key, layer 0 value, layer 1 key, ... . Inside
// one tensor the element of head h, slot s, dimension d sits at
// (h·P + s)·D + d and, for quantised kinds, the row's scale at h·P + s: one
// scale per head per token slot.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "talvo-kv/kv_error.hpp"
#include "talvo-kv/page_store.hpp"
#include "talvo-kv/storage_kind.hpp"

namespace talvo::kv {

struct LayerTensorConfig {
  uint64_t num_kv_heads = 0;
  uint64_t head_dim = 0;
  friend bool operator==(const LayerTensorConfig&, const LayerTensorConfig&) = default;
};

// Where one tensor starts in each payload buffer. Only its own buffer's
// offset (and, quantised, the scale offset) is used; the others carry the
// running totals. Heads and head width are kept for the element accessors.
struct TensorSlotLayout {
  uint64_t f32_offset = 0;
  uint64_t int8_offset = 0;
  uint64_t fp8_offset = 0;
  uint64_t scale_offset = 0;
  KvStorageKind storage_kind = KvStorageKind::F32;
  uint64_t num_kv_heads = 0;
  uint64_t head_dim = 0;
};

struct Page {
  uint32_t id = 0;
  uint32_t ref_count = 0;     // holders; 0 means free
  uint64_t filled_slots = 0;  // leading slots that hold tokens
  uint64_t last_access = 0;   // access-clock stamp of the last use
  uint64_t page_size = 0;
  std::vector<TensorSlotLayout> layouts;
  PageStorageSize storage_size;
  std::unique_ptr<PageStore> store;

  // A page on device `device_ordinal`, free, with a fresh host payload.
  // Without storage kinds (or layers) the page has no tensors. Storage kinds
  // must name both tensors of every layer.
  static Page create(uint32_t id, uint64_t device_ordinal, uint64_t page_size,
                     const std::vector<LayerTensorConfig>& layer_configs,
                     const std::vector<KvStorageKind>* storage_kinds);

  // The record with an independent copy of the store.
  Page clone() const;
};

// Writes the head_dim values of one head at one slot of tensor `tensor`,
// encoded to the tensor's kind. Quantised rows take scale = largest finite
// magnitude / the kind's divisor (1.0 for an all-zero row).
KvResult<void> write_head_row(Page& page, size_t tensor, uint64_t head, uint64_t slot,
                              std::span<const float> values);

// One element, decoded and scaled.
KvResult<float> read_element(const Page& page, size_t tensor, uint64_t head, uint64_t slot,
                             uint64_t dim);

// `count` consecutive slots of one head from `first_slot`, decoded into
// `out` (count·head_dim values, slot-major): the bulk form of read_element.
KvResult<void> read_head_run(const Page& page, size_t tensor, uint64_t head, uint64_t first_slot,
                             uint64_t count, float* out);

}  // namespace talvo::kv
