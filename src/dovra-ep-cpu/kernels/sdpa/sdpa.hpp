// The scaled-dot-product attention core every CPU attention kernel shares:
// softmax(scale * Q.K^T + additive terms) . V over f32 buffers the operator
// kernels have already converted, laid out and validated.
//
// Four families of entries:
// - batch entries over every (batch, query head, query position) row, with
//   causal masking, an additive per-head bias and per-batch mask, soft-capping
//   and an optional capture of intermediate scores;
// - one query row over a contiguous key range of one KV head, with an optional
//   attention sink (the sink takes probability mass but has no value row);
// - several query rows sharing one KV head over a key range, tiled so a tile
//   of key or value rows is reused by every row while it is in cache;
// - split key ranges: a partial pass returning running softmax statistics and
//   a combine step merging the pieces.
//
// Layouts are row-major: q [B, Hq, Sq, Dk], k [B, Hkv, Skv, Dk],
// v [B, Hkv, Skv, Dv], batch output [B, Hq, Sq, Dv]. Query head h reads KV
// head h / (Hq / Hkv). The entries never allocate tensors for their callers
// and never fail: callers pass correctly sized buffers, and a slice that does
// not fit its buffer is an internal fault raised before any access.
//
// Arithmetic order is part of the contract (see sdpa_vector.hpp for the dot
// and axpy bodies): each row's result depends only on its own inputs, never
// on how rows are spread over threads.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace dovra::ep_cpu {

struct SdpaInputs {
  std::span<const float> q;
  std::span<const float> k;
  std::span<const float> v;
  uint64_t batch = 0;
  uint64_t q_heads = 0;
  uint64_t kv_heads = 0;
  uint64_t q_len = 0;
  uint64_t kv_len = 0;
  uint64_t head_dim = 0;    // Dk
  uint64_t v_head_dim = 0;  // Dv
};

struct SdpaOptions {
  // Scale both operands by sqrt(scale) instead of the product by scale.
  bool split_scale = false;
  float scale = 1.0f;
  bool softcap_enabled = false;
  float softcap = 0.0f;
  // Key j is hidden from query i when causal and j > i + causal_offset.
  int64_t causal_offset = 0;
  // Replaces (not adds to) the logit of a causally hidden key.
  float masked_value = -std::numeric_limits<float>::infinity();
  bool causal = false;
};

// An additive score term by (batch, query head, query, key). The core asks
// for every (row, key) pair it scores, before the causal rule, from several
// threads at once.
class SdpaBias {
 public:
  virtual ~SdpaBias() = default;
  virtual float value(uint64_t b, uint64_t h, uint64_t i, uint64_t j) const = 0;
  virtual bool is_empty() const = 0;
};

// An additive score term by (batch, query, key), the same for every head.
class SdpaMask {
 public:
  virtual ~SdpaMask() = default;
  virtual float value(uint64_t b, uint64_t i, uint64_t j) const = 0;
  virtual bool is_empty() const = 0;
};

class NoSdpaBias final : public SdpaBias {
 public:
  float value(uint64_t, uint64_t, uint64_t, uint64_t) const override { return 0.0f; }
  bool is_empty() const override { return true; }
};

class NoSdpaMask final : public SdpaMask {
 public:
  float value(uint64_t, uint64_t, uint64_t) const override { return 0.0f; }
  bool is_empty() const override { return true; }
};

// An attention-bias tensor of logical shape [B or 1, H or 1, Sq, Skv].
class BroadcastBias final : public SdpaBias {
 public:
  BroadcastBias(std::span<const float> data, uint64_t batch_extent, uint64_t head_extent,
                uint64_t q_len, uint64_t kv_len)
      : data_(data), batch_extent_(batch_extent), head_extent_(head_extent), q_len_(q_len),
        kv_len_(kv_len) {}
  float value(uint64_t b, uint64_t h, uint64_t i, uint64_t j) const override;
  bool is_empty() const override { return false; }

 private:
  std::span<const float> data_;
  uint64_t batch_extent_, head_extent_, q_len_, kv_len_;
};

// Where the serial batch path copies intermediate scores, [B, Hq, Sq, Skv]:
// mode 0 the scaled score, 1 after soft-capping, 2 the final logit (bias,
// mask and causal replacement applied), 3 the softmax weight, 255 nothing.
struct QkCapture {
  std::span<float> buffer;
  uint8_t mode = 255;

  static constexpr uint8_t kNone = 255;
};

// Running statistics of one key slice: its maximum logit and the sum of
// exp(logit - max).
struct PartialSoftmaxStats {
  double max = -std::numeric_limits<double>::infinity();
  double sum = 0.0;
};

// ---- batch entries --------------------------------------------------------------

// The parallel path when nothing is captured and the processor has AVX2 and
// FMA, else the serial path.
void sdpa_attend_batch(const SdpaInputs& in, const SdpaOptions& opt, const SdpaBias& bias,
                       const SdpaMask& mask, std::span<float> out, const QkCapture& capture);

// Single-threaded, scalar sums in index and key order, with capture.
void sdpa_attend_batch_serial(const SdpaInputs& in, const SdpaOptions& opt, const SdpaBias& bias,
                              const SdpaMask& mask, std::span<float> out,
                              const QkCapture& capture);

// Rows spread over the decode-parallel helper when the work is large
// (rows x Skv x (Dk + Dv) of at least 2^22), each row on its thread's scores.
void sdpa_attend_batch_parallel(const SdpaInputs& in, const SdpaOptions& opt, const SdpaBias& bias,
                                const SdpaMask& mask, std::span<float> out);

// The scale the row kernel multiplies by: scale, or sqrt(scale)^2 in f32
// when the scale is split.
float sdpa_effective_scale(const SdpaOptions& opt);

// Row r of the batch (query r mod Sq, head (r / Sq) mod Hq, batch
// r / (Sq Hq)) into out_row (Dv values); `scores` holds Skv values.
void sdpa_attend_row(uint64_t r, const SdpaInputs& in, const SdpaOptions& opt,
                     const SdpaBias& bias, const SdpaMask& mask, float effective_scale,
                     uint64_t group, std::span<float> scores, std::span<float> out_row);

// sdpa_attend_row on the calling thread's kept score list.
void sdpa_row_with_thread_scratch(uint64_t r, const SdpaInputs& in, const SdpaOptions& opt,
                                  const SdpaBias& bias, const SdpaMask& mask,
                                  float effective_scale, uint64_t group,
                                  std::span<float> out_row);

// ---- key-range entries ------------------------------------------------------------

// Shared arguments of the key-range entries: one KV head's rows (key row j is
// k[j Dk .. (j+1) Dk], value row j is v[j Dv .. (j+1) Dv]) and the key range
// [start, end). Causality and windows are expressed through the range.
struct KvRange {
  std::span<const float> k;
  std::span<const float> v;
  uint64_t start = 0;
  uint64_t end = 0;
};

struct RangeScoring {
  float scale = 1.0f;
  bool softcap_enabled = false;
  float softcap = 0.0f;
};

// One query row (Dk values) over the range into out_row (Dv values); with
// `sink`, one more logit joins the softmax without a value row. An empty
// range writes zeros.
void sdpa_attend_kv_range(std::span<const float> q_row, const KvRange& kv,
                          const RangeScoring& scoring, const float* sink,
                          std::span<float> out_row);

// `count` query rows (count x Dk) of one KV head over the range into
// `out` (count x Dv); sinks, when given, hold one logit per row. `scratch`
// is the caller's reusable score list.
void sdpa_attend_group_tiled(std::span<const float> q_rows, const KvRange& kv,
                             const RangeScoring& scoring, uint64_t count, uint64_t dk,
                             uint64_t dv, std::span<const float> sinks, std::span<float> out,
                             std::vector<float>& scratch);

// One query row of a tiled batch over one KV head: its Dk query values, its
// own key range, its sink and its Dv output values.
struct RangeRow {
  std::span<const float> q;
  uint64_t start = 0;
  uint64_t end = 0;
  const float* sink = nullptr;
  std::span<float> out;
};

// Several query rows of one KV head (key and value rows in k and v), each
// over its own key range, walking the keys in tiles that every row reuses
// while they are in cache. Each row's output is bit for bit what
// sdpa_attend_kv_range gives it alone. `scratch` receives the sum of the
// rows' range lengths.
void sdpa_attend_rows_tiled(std::span<const RangeRow> rows, std::span<const float> k,
                            std::span<const float> v, const RangeScoring& scoring,
                            std::vector<float>& scratch);

// One slice of a split key range: `acc` (Dv f64 values) receives the
// unnormalised weighted sum of the slice's value rows.
PartialSoftmaxStats sdpa_attend_partial(std::span<const float> q_row, const KvRange& kv,
                                        const RangeScoring& scoring, std::span<double> acc);

// Merges n pieces (their stats and n x Dv accumulators) into one f32 row.
void sdpa_combine_partials(std::span<const PartialSoftmaxStats> stats,
                           std::span<const double> accs, uint64_t dv, std::span<float> out_row);

// ---- the calling thread's score list ----------------------------------------------------

// Lends the calling thread's score list, resized to n values (new ones 0.0),
// to fn; the list is kept for the thread's next call only while its capacity
// is at most kThreadScoresKeep values.
inline constexpr uint64_t kThreadScoresKeep = 8192;
std::vector<float> take_thread_scores(uint64_t n);
// The list as it was left (size and contents), for callers that overwrite
// every value they read.
std::vector<float> borrow_thread_scores();
void return_thread_scores(std::vector<float> scores);

template <class Fn>
void with_thread_scores(uint64_t n, Fn&& fn) {
  std::vector<float> scores = take_thread_scores(n);
  fn(scores);
  return_thread_scores(std::move(scores));
}

}  // namespace dovra::ep_cpu
