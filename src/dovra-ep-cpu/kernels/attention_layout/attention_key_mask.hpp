// Key masks of the contrib attention operators, as the additive per-batch
// term of the scaled-dot-product core: 0.0 for a visible key, the filter
// value (added, not substituted) for a hidden one.
//
// The operators differ only in which input shape means which kind; they
// classify their input and hand the kinds here. Shapes are checked by the
// caller; the constructor refuses data too short for its kind.
#pragma once

#include <cstdint>
#include <vector>

#include "dovra-ep-cpu/kernels/sdpa/sdpa.hpp"

namespace dovra::ep_cpu {

struct KeyMaskData {
  enum class Kind : uint8_t {
    None,        // every key visible
    Dense2d,     // [B, T]: key j visible when mask[b, j] > 0
    Dense3d,     // [B, S, T]: key j of query i visible when mask[b, i, j] > 0
    Ends,        // values[b]: keys below clamp(end, 0, T) visible
    StartsEnds,  // ends values[0..B), starts values[B..2B): start <= j < end
  };
  Kind kind = Kind::None;
  std::vector<int64_t> values;
  uint64_t batch = 0;
};

class AttentionKeyMask final : public SdpaMask {
 public:
  AttentionKeyMask(const KeyMaskData& data, uint64_t q_len, uint64_t kv_len, float filter_value);

  // 0.0 when key j is visible to query i of batch b, else the filter value.
  float mask_value(uint64_t b, uint64_t i, uint64_t j) const;
  // True exactly for the no-mask kind.
  bool masks_nothing() const { return data_.kind == KeyMaskData::Kind::None; }

  float value(uint64_t b, uint64_t i, uint64_t j) const override { return mask_value(b, i, j); }
  bool is_empty() const override { return masks_nothing(); }

 private:
  bool visible(uint64_t b, uint64_t i, uint64_t j) const;

  const KeyMaskData& data_;
  uint64_t q_len_, kv_len_;
  float filter_value_;
};

}  // namespace dovra::ep_cpu
