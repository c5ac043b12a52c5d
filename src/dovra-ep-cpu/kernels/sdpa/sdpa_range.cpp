// The key-range entries of the attention core: one row, a group of rows of
// one KV head, and split ranges with their merge. Their exponentials are
// taken in f64 (a row of many keys then sums without losing its small
// terms), each rounded to f32 before the f32 sum except in the split form,
// which keeps f64 throughout.
#include <algorithm>
#include <cmath>

#include "dovra-ep-cpu/kernels/sdpa/sdpa.hpp"
#include "dovra-ep-cpu/kernels/sdpa/sdpa_internal.hpp"
#include "dovra-ep-cpu/kernels/sdpa/sdpa_vector.hpp"

namespace dovra::ep_cpu {

using sdpa_detail::slice;

namespace {

// One tile of K or V rows is at most 16 KiB.
constexpr uint64_t kTileBytes = 16384;

uint64_t tile_rows(uint64_t width) { return std::max<uint64_t>(1, kTileBytes / (4 * std::max<uint64_t>(width, 1))); }

// The range's key rows and value rows, checked against their buffers.
struct RangeRows {
  std::span<const float> k;
  std::span<const float> v;
  uint64_t len = 0;
};

RangeRows range_rows(const KvRange& kv, uint64_t dk, uint64_t dv) {
  DOVRA_ASSERT(kv.start <= kv.end, "attention key range ends before it starts");
  uint64_t len = kv.end - kv.start;
  return {slice(kv.k, kv.start * dk, len * dk), slice(kv.v, kv.start * dv, len * dv), len};
}

// Logits of one query row against `rows` key rows, scaled and capped.
void score_rows(const SdpaVectorVariant& vec, std::span<const float> q, const float* k,
                uint64_t rows, const RangeScoring& sc, float* out) {
  vec.dot_rows(q.data(), k, q.size(), rows, q.size(), out);
  sdpa_detail::scale_and_cap(std::span<float>(out, rows), sc.scale, sc.softcap_enabled, sc.softcap);
}

// exp(x - r) with the f32 difference widened to f64, rounded to f32.
inline float exp_f64(float x, float r) { return static_cast<float>(std::exp(double{x - r})); }

// Softmax weights of one row's logits in place, with an optional sink logit
// that takes probability mass but has no value row.
void range_weights(std::span<float> x, const float* sink) {
  float m = sdpa_detail::max_ignoring_nan(x);
  float r = sink ? sdpa_detail::nan_max(m, *sink) : m;
  float sum = 0.0f;
  for (float& e : x) {
    e = exp_f64(e, r);
    sum = sum + e;
  }
  if (sink) sum = sum + exp_f64(*sink, r);
  if (!x.empty() && sum > 0.0f)
    for (float& e : x) e = e / sum;
}

}  // namespace

void sdpa_attend_kv_range(std::span<const float> q_row, const KvRange& kv,
                          const RangeScoring& scoring, const float* sink,
                          std::span<float> out_row) {
  const uint64_t dk = q_row.size(), dv = out_row.size();
  RangeRows rows = range_rows(kv, dk, dv);
  const SdpaVectorVariant& vec = sdpa_vector();
  with_thread_scores(rows.len, [&](std::vector<float>& x) {
    score_rows(vec, q_row, rows.k.data(), rows.len, scoring, x.data());
    range_weights(x, sink);
    std::fill(out_row.begin(), out_row.end(), 0.0f);
    vec.accumulate_rows(out_row.data(), rows.v.data(), dv, x.data(), rows.len, dv);
  });
}

void sdpa_attend_group_tiled(std::span<const float> q_rows, const KvRange& kv,
                             const RangeScoring& scoring, uint64_t count, uint64_t dk,
                             uint64_t dv, std::span<const float> sinks, std::span<float> out,
                             std::vector<float>& scratch) {
  RangeRows rows = range_rows(kv, dk, dv);
  const uint64_t len = rows.len;
  std::span<const float> q = slice(q_rows, 0, count * dk);
  std::span<float> o = slice(out, 0, count * dv);
  if (!sinks.empty()) slice(sinks, 0, count);
  scratch.clear();
  scratch.resize(count * len, 0.0f);
  const SdpaVectorVariant& vec = sdpa_vector();
  const uint64_t tk = tile_rows(dk);
  for (uint64_t t0 = 0; t0 < len; t0 += tk) {
    uint64_t n = std::min(tk, len - t0);
    for (uint64_t i = 0; i < count; ++i)
      score_rows(vec, q.subspan(i * dk, dk), rows.k.data() + t0 * dk, n, scoring,
                 scratch.data() + i * len + t0);
  }
  for (uint64_t i = 0; i < count; ++i)
    range_weights(std::span<float>(scratch.data() + i * len, len), sinks.empty() ? nullptr : &sinks[i]);
  std::fill(o.begin(), o.end(), 0.0f);
  const uint64_t tv = tile_rows(dv);
  for (uint64_t t0 = 0; t0 < len; t0 += tv) {
    uint64_t n = std::min(tv, len - t0);
    for (uint64_t i = 0; i < count; ++i)
      vec.accumulate_rows(o.data() + i * dv, rows.v.data() + t0 * dv, dv,
                          scratch.data() + i * len + t0, n, dv);
  }
}

PartialSoftmaxStats sdpa_attend_partial(std::span<const float> q_row, const KvRange& kv,
                                        const RangeScoring& scoring, std::span<double> acc) {
  const uint64_t dk = q_row.size(), dv = acc.size();
  RangeRows rows = range_rows(kv, dk, dv);
  std::fill(acc.begin(), acc.end(), 0.0);
  PartialSoftmaxStats stats;
  if (rows.len == 0) return stats;
  const SdpaVectorVariant& vec = sdpa_vector();
  with_thread_scores(rows.len, [&](std::vector<float>& x) {
    score_rows(vec, q_row, rows.k.data(), rows.len, scoring, x.data());
    const double m = sdpa_detail::max_ignoring_nan(x);
    double sum = 0.0;
    for (uint64_t j = 0; j < rows.len; ++j) {
      const double e = std::exp(double{x[j]} - m);
      const float* v = rows.v.data() + j * dv;
      for (uint64_t c = 0; c < dv; ++c) acc[c] = acc[c] + double{v[c]} * e;
      sum = sum + e;
    }
    stats = {m, sum};
  });
  return stats;
}

void sdpa_combine_partials(std::span<const PartialSoftmaxStats> stats,
                           std::span<const double> accs, uint64_t dv, std::span<float> out_row) {
  double top = -INFINITY;
  for (const PartialSoftmaxStats& s : stats) top = sdpa_detail::nan_max(top, s.max);
  const uint64_t n = std::min<uint64_t>(dv, out_row.size());
  if (!(top > -INFINITY)) {
    std::fill(out_row.begin(), out_row.end(), 0.0f);
    return;
  }
  thread_local std::vector<double> sums;
  sums.assign(dv, 0.0);
  double denominator = 0.0;
  for (size_t i = 0; i < stats.size(); ++i) {
    if (!(stats[i].max > -INFINITY)) continue;
    const double w = std::exp(stats[i].max - top);
    denominator = denominator + stats[i].sum * w;
    std::span<const double> a = slice(accs, i * dv, dv);
    for (uint64_t c = 0; c < dv; ++c) sums[c] = sums[c] + a[c] * w;
  }
  if (!(denominator > 0.0)) {
    std::fill(out_row.begin(), out_row.end(), 0.0f);
    return;
  }
  const double inv = 1.0 / denominator;
  for (uint64_t c = 0; c < n; ++c) out_row[c] = static_cast<float>(sums[c] * inv);
}

}  // namespace dovra::ep_cpu
