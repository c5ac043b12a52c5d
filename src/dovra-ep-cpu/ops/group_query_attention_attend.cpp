// GroupQueryAttention's attention over the present cache: the choice between
// split-KV, grouped decode and per-row attention, and their tasks. Query row
// s of batch row b sits at position p = query_offsets[b] + s and sees the
// keys [start, p + 1), start = p + 1 - W under a window W.
#include <algorithm>
#include <cmath>

#include "dovra-ep-cpu/kernels/matmul_nbits/column_dispatch.hpp"
#include "dovra-ep-cpu/kernels/sdpa/sdpa.hpp"
#include "dovra-ep-cpu/ops/group_query_attention_parts.hpp"
#include "dovra-ep-cpu/task_runtime/cpu_capabilities.hpp"
#include "dovra-ep-cpu/task_runtime/decode_parallel.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"

namespace dovra::ep_cpu {

namespace {

// Attention work below this (rows x total x D) stays on the calling thread.
constexpr uint64_t kSerialAttentionWork = 163840;
constexpr uint64_t kSplitMinTotal = 1536;
constexpr uint64_t kSplitKeysPerPiece = 512;
constexpr uint64_t kGroupMinKvBytes = 8388608;

uint64_t gqa_sat_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

uint64_t row_count(const GqaPathFacts& f) { return gqa_sat_mul(gqa_sat_mul(f.batch, f.heads), f.q_len); }

}  // namespace

GqaPathSettings GqaPathSettings::of_process() {
  return {task_runtime::attention_split(), task_runtime::gqa_group_fused(),
          task_runtime::gqa_group_fused_min_kv_bytes(),
          task_runtime::largest_cpu_cache_bytes().value_or(0)};
}

bool gqa_group_fused_kv_large_enough(const GqaPathFacts& f, const GqaPathSettings& s) {
  const uint64_t window = f.window >= 1 ? std::min(static_cast<uint64_t>(f.window), f.total) : f.total;
  const uint64_t dims = f.head_dim > UINT64_MAX - f.v_head_dim ? UINT64_MAX : f.head_dim + f.v_head_dim;
  const uint64_t bytes = gqa_sat_mul(gqa_sat_mul(window, dims), 4);
  const uint64_t threshold =
      s.group_min_kv_bytes.value_or(std::max(s.largest_cache_bytes / std::max<uint64_t>(f.parallelism, 1),
                                             kGroupMinKvBytes));
  return bytes >= threshold;
}

GqaPathChoice choose_gqa_attention_path(const GqaPathFacts& f, const GqaPathSettings& s) {
  const uint64_t rows = row_count(f), pw = f.parallelism;
  if (s.split_enabled && f.total >= kSplitMinTotal && rows >= 1 && pw > rows) {
    uint64_t pieces = std::min(f.total / kSplitKeysPerPiece, pw / rows);
    if (pieces >= 2) return {GqaAttentionPath::SplitKv, pieces};
  }
  const uint64_t group = f.kv_heads == 0 ? 0 : f.heads / f.kv_heads;
  if (f.q_len == 1 && group >= 2 && gqa_sat_mul(f.batch, f.kv_heads) >= pw &&
      gqa_group_fused_kv_large_enough(f, s) && s.group_fused_enabled)
    return {GqaAttentionPath::Grouped, 0};
  return {GqaAttentionPath::PerRow, 0};
}

namespace gqa {
namespace {

// What every attention task reads.
struct Context {
  const Problem& p;
  const PresentCache& present;
  uint64_t n, nk, g, s, d, dv, t;
  int64_t window;
  RangeScoring scoring;
  const std::vector<float>* sinks;

  // The keys query row s of batch row b sees.
  KvRange range(uint64_t b, uint64_t kv_head, uint64_t row) const {
    const uint64_t pos = p.query_offsets[b] + row, end = pos + 1;
    const uint64_t w = window >= 1 ? static_cast<uint64_t>(window) : 0;
    const uint64_t start = w >= 1 && end >= w ? end - w : 0;
    const uint64_t block = b * nk + kv_head;
    return {present.key.subspan(block * t * d, t * d), present.value.subspan(block * t * dv, t * dv),
            start, end};
  }
  // Output row of (b, head, s) in the token-major [B, S, N, Dv] result.
  std::span<float> out_row(std::span<float> out, uint64_t b, uint64_t head, uint64_t row) const {
    return out.subspan(((b * s + row) * n + head) * dv, dv);
  }
  std::span<const float> q_rows(uint64_t b, uint64_t head, uint64_t row, uint64_t count) const {
    return std::span<const float>(p.q.data).subspan(((b * n + head) * s + row) * d, count * d);
  }
  uint64_t work() const { return gqa_sat_mul(gqa_sat_mul(p.batch() * n * s, p.total_sequence_length), d); }
};

// Per-row attention computes rows of one KV head together: a block is a run
// of consecutive (position, head of the group) slots of one (b, KV head),
// scored over shared key tiles; each row's result is exactly its own
// sdpa_attend_kv_range. Blocks hold as many slots as keep their scores
// within the kept thread scratch (so no row allocates), halved while there
// would be fewer than two blocks per worker.
struct RowBlocks {
  uint64_t slots = 1;     // per block
  uint64_t per_head = 1;  // blocks per (b, KV head)
};

RowBlocks plan_row_blocks(const Context& c, bool parallel, uint64_t workers) {
  const uint64_t group_slots = c.s * c.g;
  const uint64_t w = c.window >= 1 ? static_cast<uint64_t>(c.window) : UINT64_MAX;
  const uint64_t keys = std::max<uint64_t>(std::min(w, c.p.total_sequence_length), 1);
  // Whole groups of heads when their scores fit the kept scratch, else as
  // many rows as fit (one row at least).
  const uint64_t fit = kThreadScoresKeep / keys;
  uint64_t slots = std::min(group_slots, fit >= c.g ? fit / c.g * c.g : std::max<uint64_t>(fit, 1));
  if (fit < c.g) {  // blocks of equal size rather than a full one and a remainder
    const uint64_t per_head = (group_slots + slots - 1) / slots;
    slots = (group_slots + per_head - 1) / per_head;
  }
  auto blocks = [&](uint64_t per) { return c.p.batch() * c.nk * ((group_slots + per - 1) / per); };
  while (parallel && slots > 1 && blocks(slots) < 2 * workers) slots = (slots + 1) / 2;
  return {std::max<uint64_t>(slots, 1), (group_slots + std::max<uint64_t>(slots, 1) - 1) / std::max<uint64_t>(slots, 1)};
}

void gqa_row_block(const Context& c, const RowBlocks& plan, uint64_t i, std::span<float> result) {
  const uint64_t bh = i / plan.per_head, b = bh / c.nk, h = bh % c.nk;
  const uint64_t first = (i % plan.per_head) * plan.slots;
  const uint64_t end = std::min(first + plan.slots, c.s * c.g);
  thread_local std::vector<RangeRow> rows;  // kept: no list per block
  rows.clear();
  for (uint64_t slot = first; slot < end; ++slot) {
    const uint64_t s = slot / c.g, head = h * c.g + slot % c.g;
    const KvRange kv = c.range(b, h, s);
    rows.push_back({c.q_rows(b, head, s, 1), kv.start, kv.end, c.sinks ? &(*c.sinks)[head] : nullptr,
                    c.out_row(result, b, head, s)});
  }
  const KvRange block = c.range(b, h, 0);
  std::vector<float> scores = borrow_thread_scores();
  sdpa_attend_rows_tiled(rows, block.k, block.v, c.scoring, scores);
  return_thread_scores(std::move(scores));
}

void per_row(const Context& c, std::span<float> result) {
  const uint64_t rows = c.p.batch() * c.n * c.s;
  const bool parallel = rows >= 2 && c.work() >= kSerialAttentionWork;
  const uint64_t workers = nbits::decode_worker_count();
  const RowBlocks plan = plan_row_blocks(c, parallel, workers);
  const uint64_t blocks = c.p.batch() * c.nk * plan.per_head;
  if (!parallel) {
    for (uint64_t i = 0; i < blocks; ++i) gqa_row_block(c, plan, i, result);
    return;
  }
  task_runtime::for_each_task_decode(blocks, [&](uint64_t i) { gqa_row_block(c, plan, i, result); });
}

// The g query heads of KV head h in batch row b (S = 1) in one pass.
void gqa_group_task(const Context& c, uint64_t i, std::span<float> out_rows, std::vector<float>& scratch) {
  const uint64_t b = i / c.nk, h = i % c.nk;
  std::span<const float> sinks;
  if (c.sinks) sinks = std::span<const float>(*c.sinks).subspan(h * c.g, c.g);
  sdpa_attend_group_tiled(c.q_rows(b, h * c.g, 0, c.g), c.range(b, h, 0), c.scoring, c.g, c.d, c.dv,
                          sinks, out_rows, scratch);
}

void grouped(const Context& c, std::span<float> result) {
  const uint64_t tasks = c.p.batch() * c.nk, unit = c.g * c.dv;
  if (tasks < 2 || c.work() < kSerialAttentionWork) {
    std::vector<float> scratch;
    for (uint64_t i = 0; i < tasks; ++i) gqa_group_task(c, i, result.subspan(i * unit, unit), scratch);
    return;
  }
  task_runtime::for_each_chunk_decode(result, unit, [&](uint64_t i, std::span<float> rows) {
    // Each worker's own list, grown to the longest group it has scored and
    // kept for the thread's later grouped tasks.
    thread_local std::vector<float> scratch;
    gqa_group_task(c, i, rows, scratch);
  });
}

// Pieces of every row's key range, merged row by row on the calling thread;
// a head sink joins as one more piece with an empty accumulator.
void split_kv(const Context& c, uint64_t pieces, std::span<float> result) {
  const uint64_t rows = c.p.batch() * c.n * c.s, stride = pieces + (c.sinks ? 1 : 0);
  std::vector<PartialSoftmaxStats> stats(rows * stride);
  std::vector<double> accs(rows * stride * c.dv, 0.0);
  task_runtime::for_each_task_decode(pieces * rows, [&](uint64_t task) {
    const uint64_t e = task % pieces, r = task / pieces;
    const uint64_t b = r / (c.n * c.s), head = (r % (c.n * c.s)) / c.s, row = r % c.s;
    KvRange kv = c.range(b, head / c.g, row);
    const uint64_t len = kv.end - kv.start, q = len / pieces, m = len % pieces;
    kv.start += std::min(e, m) + e * q;
    kv.end = kv.start + q + (e < m ? 1 : 0);
    const uint64_t slot = r * stride + e;
    stats[slot] = sdpa_attend_partial(c.q_rows(b, head, row, 1), kv, c.scoring,
                                      std::span<double>(accs).subspan(slot * c.dv, c.dv));
  });
  for (uint64_t r = 0; r < rows; ++r) {
    if (c.sinks) stats[r * stride + pieces] = {double{(*c.sinks)[(r % (c.n * c.s)) / c.s]}, 1.0};
    const uint64_t b = r / (c.n * c.s), head = (r % (c.n * c.s)) / c.s;
    sdpa_combine_partials(std::span<const PartialSoftmaxStats>(stats).subspan(r * stride, stride),
                          std::span<const double>(accs).subspan(r * stride * c.dv, stride * c.dv), c.dv,
                          c.out_row(result, b, head, r % c.s));
  }
}

}  // namespace

void attend(const GroupQueryAttentionKernel& kernel, const Problem& p, const PresentCache& present,
            std::optional<GqaPathChoice> forced, std::span<float> result) {
  const uint64_t n = kernel.num_heads, nk = kernel.kv_num_heads, d = p.head_dim();
  const float scale = kernel.scale && *kernel.scale != 0.0f ? *kernel.scale
                                                            : 1.0f / std::sqrt(static_cast<float>(d));
  const Context c{p, present, n, nk, n / nk, p.q_len(), d, d, p.present_len(), kernel.local_window_size,
                  RangeScoring{scale, kernel.softcap != 0.0f, kernel.softcap},
                  p.head_sink ? &*p.head_sink : nullptr};
  GqaPathChoice path = forced.value_or(choose_gqa_attention_path(
      GqaPathFacts{p.batch(), n, nk, c.s, p.total_sequence_length, d, d, kernel.local_window_size,
                   nbits::decode_worker_count()},
      GqaPathSettings::of_process()));
  switch (path.path) {
    case GqaAttentionPath::SplitKv: split_kv(c, std::max<uint64_t>(path.n_split, 1), result); break;
    case GqaAttentionPath::Grouped:  // one query row per head only
      if (c.s == 1) grouped(c, result);
      else per_row(c, result);
      break;
    case GqaAttentionPath::PerRow: per_row(c, result); break;
  }
}

}  // namespace gqa
}  // namespace dovra::ep_cpu
