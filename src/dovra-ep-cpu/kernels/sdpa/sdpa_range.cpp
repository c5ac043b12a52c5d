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
// Raw dot products scaled, then capped.
void finish_scores(const SdpaVectorVariant& vec, float* out, uint64_t rows, const RangeScoring& sc) {
  vec.scale(out, rows, sc.scale);
  if (sc.softcap_enabled)
    for (uint64_t j = 0; j < rows; ++j) out[j] = std::tanh(out[j] / sc.softcap) * sc.softcap;
}

void score_rows(const SdpaVectorVariant& vec, std::span<const float> q, const float* k,
                uint64_t rows, const RangeScoring& sc, float* out) {
  vec.dot_rows(q.data(), k, q.size(), rows, q.size(), out);
  finish_scores(vec, out, rows, sc);
}

// Softmax weights of one row's logits in place, with an optional sink logit
// that takes probability mass but has no value row: exponentials in f64
// rounded to f32, their f32 sum in key order (the sink last), then each
// weight divided by the sum.
void range_weights(const SdpaVectorVariant& vec, std::span<float> x, const float* sink) {
  const float m = vec.max_ignoring_nan(x.data(), x.size());
  const float r = sink ? sdpa_detail::nan_max(m, *sink) : m;
  vec.exp_shifted(x.data(), x.size(), r, x.data());
  float sum = 0.0f;
  for (float e : x) sum = sum + e;
  if (sink) {
    float e;
    vec.exp_shifted(sink, 1, r, &e);
    sum = sum + e;
  }
  if (!x.empty() && sum > 0.0f) vec.divide(x.data(), x.size(), sum);
}

}  // namespace

void sdpa_attend_rows_tiled(std::span<const RangeRow> rows, std::span<const float> k,
                            std::span<const float> v, const RangeScoring& scoring,
                            std::vector<float>& scratch) {
  if (rows.empty()) return;
  const uint64_t dk = rows[0].q.size(), dv = rows[0].out.size();
  uint64_t lo = UINT64_MAX, hi = 0, total = 0;
  for (const RangeRow& row : rows) {
    DOVRA_ASSERT(row.q.size() == dk && row.out.size() == dv, "attention rows of different widths");
    range_rows(KvRange{k, v, row.start, row.end}, dk, dv);  // checks the range
    lo = std::min(lo, row.start), hi = std::max(hi, row.end), total += row.end - row.start;
  }
  // Every logit slot is written below before it is read.
  if (scratch.size() < total) scratch.resize(total);
  const SdpaVectorVariant& vec = sdpa_vector();
  // Logits, key tile by key tile; every row scores its part of the tile.
  const uint64_t tk = tile_rows(dk), tv = tile_rows(dv);
  // Neighbouring rows over the same keys of a tile share the key loads.
  for (uint64_t t0 = lo; t0 < hi; t0 += tk) {
    uint64_t offset = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const RangeRow& row = rows[i];
      const uint64_t from = std::max(t0, row.start), to = std::min(t0 + tk, row.end);
      float* x = scratch.data() + offset + (from - row.start);
      offset += row.end - row.start;
      if (from >= to) continue;
      if (i + 1 < rows.size()) {
        const RangeRow& next = rows[i + 1];
        if (std::max(t0, next.start) == from && std::min(t0 + tk, next.end) == to) {
          float* x1 = scratch.data() + offset + (from - next.start);
          vec.dot_rows2(row.q.data(), next.q.data(), k.data() + from * dk, dk, to - from, dk, x, x1);
          finish_scores(vec, x, to - from, scoring);
          finish_scores(vec, x1, to - from, scoring);
          offset += next.end - next.start;
          ++i;
          continue;
        }
      }
      score_rows(vec, row.q, k.data() + from * dk, to - from, scoring, x);
    }
  }
  uint64_t offset = 0;
  for (const RangeRow& row : rows) {
    const uint64_t len = row.end - row.start;
    range_weights(vec, std::span<float>(scratch.data() + offset, len), row.sink);
    std::fill(row.out.begin(), row.out.end(), 0.0f);
    offset += len;
  }
  // Weighted value rows, value tile by value tile, each row's keys in order;
  // neighbouring rows over the same keys of a tile share the value loads.
  for (uint64_t t0 = lo; t0 < hi; t0 += tv) {
    offset = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const RangeRow& row = rows[i];
      const uint64_t from = std::max(t0, row.start), to = std::min(t0 + tv, row.end);
      const float* w = scratch.data() + offset + (from - row.start);
      offset += row.end - row.start;
      if (from >= to) continue;
      if (i + 1 < rows.size()) {
        const RangeRow& next = rows[i + 1];
        if (std::max(t0, next.start) == from && std::min(t0 + tv, next.end) == to) {
          const float* w1 = scratch.data() + offset + (from - next.start);
          vec.accumulate_rows2(row.out.data(), next.out.data(), v.data() + from * dv, dv, w, w1,
                               to - from, dv);
          offset += next.end - next.start;
          ++i;
          continue;
        }
      }
      vec.accumulate_rows(row.out.data(), v.data() + from * dv, dv, w, to - from, dv);
    }
  }
}

void sdpa_attend_kv_range(std::span<const float> q_row, const KvRange& kv,
                          const RangeScoring& scoring, const float* sink,
                          std::span<float> out_row) {
  const RangeRow row{q_row, kv.start, kv.end, sink, out_row};
  std::vector<float> scores = borrow_thread_scores();
  sdpa_attend_rows_tiled({&row, 1}, kv.k, kv.v, scoring, scores);
  return_thread_scores(std::move(scores));
}

void sdpa_attend_group_tiled(std::span<const float> q_rows, const KvRange& kv,
                             const RangeScoring& scoring, uint64_t count, uint64_t dk,
                             uint64_t dv, std::span<const float> sinks, std::span<float> out,
                             std::vector<float>& scratch) {
  std::span<const float> q = slice(q_rows, 0, count * dk);
  std::span<float> o = slice(out, 0, count * dv);
  if (!sinks.empty()) slice(sinks, 0, count);
  thread_local std::vector<RangeRow> rows;  // kept: no list per call
  rows.clear();
  for (uint64_t i = 0; i < count; ++i)
    rows.push_back({q.subspan(i * dk, dk), kv.start, kv.end, sinks.empty() ? nullptr : &sinks[i],
                    o.subspan(i * dv, dv)});
  sdpa_attend_rows_tiled(rows, kv.k, kv.v, scoring, scratch);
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
