// The packed-sequence driver: offset validation, the plan of work pieces and
// their parallel run through the attention core.
#include "dovra-ep-cpu/kernels/varlen_attention/varlen_driver.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/attention_layout/causal_score_bias.hpp"
#include "dovra-ep-cpu/kernels/contrib_support/contrib_support.hpp"
#include "dovra-ep-cpu/kernels/sdpa/sdpa.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-support/panic.hpp"
#include "dovra-support/result.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep_cpu {

namespace {

// A piece carries about this much work (rows x keys x (Dk + Dv)), so long
// and short sequences cut into pieces of similar cost.
constexpr uint64_t kPieceWork = uint64_t{1} << 20;

ep::EpError varlen_driver_error(std::string text) { return varlen_attention_error_from_string(std::move(text)); }

// One sequence's spans.
struct Sequence {
  uint64_t q_start = 0, q_len = 0, kv_start = 0, kv_len = 0;
};

// Query rows [first, end) of head `head` of sequence `seq`.
struct Piece {
  uint64_t seq = 0, head = 0, first = 0, end = 0;
};

// One sequence's query, key and value tokens head-major, as the core reads
// them.
struct Gathered {
  std::vector<float> q, k, v;
};

ep::EpResult<std::vector<Sequence>> sequences_of(const VarlenRun& run) {
  const std::span<const int64_t> cq = run.cu_seqlens_q, ckv = run.cu_seqlens_kv;
  DOVRA_ASSERT(cq.size() == ckv.size() && !cq.empty(), "packed attention offsets of different lengths");
  const uint64_t batch = cq.size() - 1;
  DOVRA_ASSERT(!run.has_nonpad || run.nonpad_kv_seqlen.size() == batch, "nonpad lengths do not match the batch");
  std::vector<Sequence> seqs(batch);
  for (uint64_t b = 0; b < batch; ++b) {
    Sequence& s = seqs[b];
    s.q_start = static_cast<uint64_t>(cq[b]);
    s.q_len = static_cast<uint64_t>(cq[b + 1] - cq[b]);
    s.kv_start = static_cast<uint64_t>(ckv[b]);
    const uint64_t span = static_cast<uint64_t>(ckv[b + 1] - ckv[b]);
    s.kv_len = span;
    if (!run.has_nonpad) continue;
    const int64_t n = run.nonpad_kv_seqlen[b];
    if (n < 0) return support::err(varlen_driver_error(fmt::format("nonpad_kv_seqlen[{}] must be non-negative, got {}", b, n)));
    if (static_cast<uint64_t>(n) > span)
      return support::err(varlen_driver_error(fmt::format("nonpad_kv_seqlen[{}]={} exceeds packed KV span {}", b, n, span)));
    s.kv_len = static_cast<uint64_t>(n);
  }
  return seqs;
}

// A sequence the core has work for; the others' rows stay 0 (without keys
// every weight, and so every output value, is 0).
bool attends(const Sequence& s) { return s.q_len != 0 && s.kv_len != 0; }

// Pieces in sequence, head and row order; the cut depends on the sizes
// alone, never on the thread count.
std::vector<Piece> plan_pieces(const std::vector<Sequence>& seqs, const VarlenRun& run) {
  std::vector<Piece> pieces;
  const uint64_t dims = run.head_dim + run.v_head_dim;
  for (uint64_t b = 0; b < seqs.size(); ++b) {
    const Sequence& s = seqs[b];
    if (!attends(s)) continue;
    const uint64_t row_work = std::max<uint64_t>(1, s.kv_len * std::max<uint64_t>(dims, 1));
    const uint64_t rows = std::min(std::max<uint64_t>(kPieceWork / row_work, 2), s.q_len);
    for (uint64_t h = 0; h < run.q_heads; ++h)
      for (uint64_t r = 0; r < s.q_len; r += rows) pieces.push_back({b, h, r, std::min(r + rows, s.q_len)});
  }
  return pieces;
}

// body(i) for every i below n, one task each on the task runtime: the pool's
// threads claim them as they finish the last one, so a thread held up by
// other work delays no share of its own.
template <class Body>
void for_each_task(uint64_t n, Body&& body) {
  auto run_all = [&] {
    for (uint64_t i = 0; i < n; ++i) body(i);
  };
  if (n <= 1 || task_runtime::inside_any_task_body()) return run_all();
  const task_runtime::RuntimeChoice choice = task_runtime::choose_task_runtime();
  if (choice.participants <= 1) return run_all();
  auto task = [&](uint64_t i) { body(i); };
  task_runtime::run_on(choice, n, task, run_all);
}

// One piece through the attention core as a batch of one head: the core's
// rows are the sequence's rows first .. end - 1 of that head against its KV
// head's keys in use, so each row's arithmetic is the one the whole sequence
// would get. `result` is the calling thread's row buffer.
void run_piece(const Piece& p, const Sequence& s, const Gathered& g, const VarlenRun& run, std::span<float> out,
               std::vector<float>& result) {
  const uint64_t d = run.head_dim, dv = run.v_head_dim, hq = run.q_heads;
  const uint64_t rows = p.end - p.first, kv_head = p.head / (hq / run.kv_heads);
  SdpaInputs in;
  in.q = std::span<const float>(g.q).subspan((p.head * s.q_len + p.first) * d, rows * d);
  in.k = std::span<const float>(g.k).subspan(kv_head * s.kv_len * d, s.kv_len * d);
  in.v = std::span<const float>(g.v).subspan(kv_head * s.kv_len * dv, s.kv_len * dv);
  in.batch = in.q_heads = in.kv_heads = 1;
  in.q_len = rows;
  in.kv_len = s.kv_len;
  in.head_dim = d;
  in.v_head_dim = dv;
  SdpaOptions opt;
  opt.split_scale = run.split_scale;
  opt.scale = run.scale;
  opt.softcap_enabled = run.softcap_enabled;
  opt.softcap = run.softcap;
  // End-aligned: the piece's row t is the sequence's row first + t.
  const CausalScoreBias causal(static_cast<int64_t>(s.kv_len) - static_cast<int64_t>(s.q_len) +
                               static_cast<int64_t>(p.first));
  const NoSdpaBias none;
  const SdpaBias& bias = run.is_causal ? static_cast<const SdpaBias&>(causal) : none;
  result.assign(rows * dv, 0.0f);
  if (run.allow_parallel)
    sdpa_attend_batch(in, opt, bias, NoSdpaMask(), result, QkCapture{});
  else
    sdpa_attend_batch_serial(in, opt, bias, NoSdpaMask(), result, QkCapture{});
  for (uint64_t t = 0; t < rows; ++t)
    std::copy_n(result.data() + t * dv, dv, out.data() + ((s.q_start + p.first + t) * hq + p.head) * dv);
}

}  // namespace

ep::EpResult<std::vector<int64_t>> validate_cu_seqlens(const ep::TensorView& view, std::string_view name,
                                                       uint64_t total) {
  if (view.dims.size() != 1)
    return support::err(varlen_driver_error(fmt::format("{} must be rank 1, got {}", name,
                                           support::display_list(std::vector<uint64_t>(view.dims.begin(), view.dims.end())))));
  std::vector<int64_t> cu = DOVRA_TRY(read_index_input_i64(view));
  if (cu.size() < 2) return support::err(varlen_driver_error(fmt::format("{} must contain at least [0, total]", name)));
  if (cu[0] < 0) return support::err(varlen_driver_error(fmt::format("{}[{}] must be non-negative", name, 0)));
  if (cu[0] != 0) return support::err(varlen_driver_error(fmt::format("{}[0] must be 0, got {}", name, cu[0])));
  for (size_t i = 1; i < cu.size(); ++i) {
    if (cu[i] < 0) return support::err(varlen_driver_error(fmt::format("{}[{}] must be non-negative", name, i)));
    if (cu[i] < cu[i - 1])
      return support::err(varlen_driver_error(fmt::format("{0} must be non-decreasing: {0}[{1}] = {2} is below {0}[{3}] = {4}",
                                             name, i, cu[i], i - 1, cu[i - 1])));
  }
  if (static_cast<uint64_t>(cu.back()) != total)
    return support::err(varlen_driver_error(
        fmt::format("{} last offset must equal packed token count {}, got Some({})", name, total, cu.back())));
  return cu;
}

ep::EpResult<void> run_varlen_attention(const VarlenRun& run, std::span<float> out) {
  const std::vector<Sequence> seqs = DOVRA_TRY(sequences_of(run));
  const uint64_t tq = static_cast<uint64_t>(run.cu_seqlens_q.back());
  const uint64_t tk = static_cast<uint64_t>(run.cu_seqlens_kv.back());
  const uint64_t d = run.head_dim, dv = run.v_head_dim;
  DOVRA_ASSERT(run.kv_heads != 0 && run.q_heads % run.kv_heads == 0, "query heads not a multiple of KV heads");
  DOVRA_ASSERT(run.q.size() == tq * run.q_heads * d && run.k.size() == tk * run.kv_heads * d &&
                   run.v.size() == tk * run.kv_heads * dv && out.size() == tq * run.q_heads * dv,
               "packed attention buffers do not match their offsets");
  std::fill(out.begin(), out.end(), 0.0f);
  const std::vector<Piece> pieces = plan_pieces(seqs, run);
  if (pieces.empty() || dv == 0) return support::ok;
  std::vector<Gathered> gathered(seqs.size());
  for_each_task(seqs.size(), [&](uint64_t b) {
    const Sequence& s = seqs[b];
    if (!attends(s)) return;
    gathered[b].q = gather_token_heads(run.q, s.q_start, s.q_len, run.q_heads, d);
    gathered[b].k = gather_token_heads(run.k, s.kv_start, s.kv_len, run.kv_heads, d);
    gathered[b].v = gather_token_heads(run.v, s.kv_start, s.kv_len, run.kv_heads, dv);
  });
  for_each_task(pieces.size(), [&](uint64_t i) {
    thread_local std::vector<float> result;
    const Piece& p = pieces[i];
    run_piece(p, seqs[p.seq], gathered[p.seq], run, out, result);
  });
  return support::ok;
}

std::vector<float> gather_token_heads(std::span<const float> src, uint64_t start, uint64_t c, uint64_t h,
                                      uint64_t d) {
  DOVRA_ASSERT((start + c) * h * d <= src.size(), "token gather past the packed tokens");
  std::vector<float> out(h * c * d, 0.0f);
  for (uint64_t t = 0; t < c; ++t)
    for (uint64_t head = 0; head < h; ++head)
      std::copy_n(src.data() + ((start + t) * h + head) * d, d, out.data() + (head * c + t) * d);
  return out;
}

}  // namespace dovra::ep_cpu
