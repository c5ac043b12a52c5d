#include "dovra-ep-cpu/kernels/attention_layout/attention_key_mask.hpp"

#include <algorithm>

#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {
namespace {

uint64_t needed_values(const KeyMaskData& d, uint64_t q_len, uint64_t kv_len) {
  using K = KeyMaskData::Kind;
  switch (d.kind) {
    case K::None: return 0;
    case K::Dense2d: return d.batch * kv_len;
    case K::Dense3d: return d.batch * q_len * kv_len;
    case K::Ends: return d.batch;
    case K::StartsEnds: return 2 * d.batch;
  }
  return 0;
}

uint64_t clamp_key(int64_t v, uint64_t kv_len) {
  return v <= 0 ? 0 : std::min(static_cast<uint64_t>(v), kv_len);
}

}  // namespace

AttentionKeyMask::AttentionKeyMask(const KeyMaskData& data, uint64_t q_len, uint64_t kv_len, float filter_value)
    : data_(data), q_len_(q_len), kv_len_(kv_len), filter_value_(filter_value) {
  DOVRA_ASSERT(data.values.size() >= needed_values(data, q_len, kv_len), "key mask shorter than its kind needs");
}

bool AttentionKeyMask::visible(uint64_t b, uint64_t i, uint64_t j) const {
  using K = KeyMaskData::Kind;
  const std::vector<int64_t>& m = data_.values;
  DOVRA_ASSERT(j < kv_len_ && i < q_len_ && (b < data_.batch || data_.kind == K::None),
               "key mask asked for a position it does not have");
  switch (data_.kind) {
    case K::None: return true;
    case K::Dense2d: return m[b * kv_len_ + j] > 0;
    case K::Dense3d: return m[(b * q_len_ + i) * kv_len_ + j] > 0;
    case K::Ends: return j < clamp_key(m[b], kv_len_);
    case K::StartsEnds: return clamp_key(m[data_.batch + b], kv_len_) <= j && j < clamp_key(m[b], kv_len_);
  }
  return true;
}

float AttentionKeyMask::mask_value(uint64_t b, uint64_t i, uint64_t j) const {
  return visible(b, i, j) ? 0.0f : filter_value_;
}

}  // namespace dovra::ep_cpu
