// How a bare decoder's KV-cache tensors lie in memory: a named layout, or a
// stride descriptor that names, per logical axis, the extents whose product
// is that axis's stride, with room reserved in the cache. Written untagged:
// the value's form decides, and a value that fits neither fails with "data
// did not match any variant of untagged enum KvCacheLayout".
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "talvo-metadata/unit_enums.hpp"
#include "talvo-metadata/untagged.hpp"

namespace talvo::metadata {

// Keys other than the four are skipped.
struct KvAxisStrides {
  std::vector<KvStrideDim> batch;
  std::vector<KvStrideDim> head;
  std::vector<KvStrideDim> seq;
  std::vector<KvStrideDim> head_dim;
  friend bool operator==(const KvAxisStrides&, const KvAxisStrides&) = default;
};
const RecordSchema& record_schema(const KvAxisStrides*);

// Keys other than the three are skipped. How the strides and reservations
// are evaluated is left to whoever first needs it.
struct KvStrideDescriptor {
  KvAxisStrides strides;
  uint64_t reservation_offset_elements = 0;
  std::optional<uint64_t> reservation_seq_slots;
  friend bool operator==(const KvStrideDescriptor&, const KvStrideDescriptor&) = default;
};
const RecordSchema& record_schema(const KvStrideDescriptor*);

struct KvCacheLayout {
  std::variant<KvNamedLayout, KvStrideDescriptor> value;
  friend bool operator==(const KvCacheLayout&, const KvCacheLayout&) = default;
};
const UntaggedSchema<KvCacheLayout>& untagged_schema(const KvCacheLayout*);
// A named layout as its name, a descriptor as its record.
WriteResult write_untagged(const KvCacheLayout& layout);

}  // namespace talvo::metadata
