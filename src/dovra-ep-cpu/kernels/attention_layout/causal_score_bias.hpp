// The causal score term of variable-length attention, aligned at the end of
// the sequence: with offset = keys in use − query rows, query row q sees key
// k exactly when k <= q + offset, so the last query row sees every key and a
// query block shorter than its keys continues where they end.
#pragma once

#include <cstdint>
#include <limits>

#include "dovra-ep-cpu/kernels/sdpa/sdpa.hpp"

namespace dovra::ep_cpu {

class CausalScoreBias final : public SdpaBias {
 public:
  explicit CausalScoreBias(int64_t offset) : offset_(offset) {}

  // −∞ for a key past the causal limit, +0.0 otherwise; batch and head are
  // not read. Signed, so a negative offset hides every key of early rows.
  float bias_at(uint64_t, uint64_t, uint64_t q, uint64_t k) const {
    return static_cast<int64_t>(k) > static_cast<int64_t>(q) + offset_ ? -std::numeric_limits<float>::infinity()
                                                                       : 0.0f;
  }
  bool adds_nothing() const { return false; }
  int64_t offset() const { return offset_; }

  float value(uint64_t b, uint64_t h, uint64_t i, uint64_t j) const override { return bias_at(b, h, i, j); }
  bool is_empty() const override { return adds_nothing(); }

 private:
  int64_t offset_;
};

}  // namespace dovra::ep_cpu
