// The packed-sequence driver: offset validation, the plan of work pieces and
// their parallel run as score and value products around the row softmax.
#include "dovra-ep-cpu/kernels/varlen_attention/varlen_driver.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/attention_layout/causal_score_bias.hpp"
#include "dovra-ep-cpu/kernels/contrib_support/contrib_support.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"
#include "dovra-ep-cpu/kernels/sdpa/sdpa.hpp"
#include "dovra-ep-cpu/kernels/sdpa/sdpa_vector.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-support/panic.hpp"
#include "dovra-support/result.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep_cpu {

namespace {

// A piece carries about this much work (rows x keys x (Dk + Dv)), so long
// and short sequences cut into pieces of similar cost, within bounds that
// keep its products worth the packing (rows in whole 6-row panels).
constexpr uint64_t kPieceWork = uint64_t{1} << 23;
constexpr uint64_t kPieceMinRows = 48, kPieceMaxRows = 192;
// Columns of one product job: its packed key panels stay in L2.
constexpr uint64_t kProductColumns = 128;

ep::EpError refuse(std::string text) { return varlen_attention_error_from_string(std::move(text)); }

// One sequence's spans.
struct Sequence {
  uint64_t q_start = 0, q_len = 0, kv_start = 0, kv_len = 0;
};

// Query rows [first, end) of head `head` of sequence `seq`.
struct Piece {
  uint64_t seq = 0, head = 0, first = 0, end = 0;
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
    if (n < 0) return support::err(refuse(fmt::format("nonpad_kv_seqlen[{}] must be non-negative, got {}", b, n)));
    if (static_cast<uint64_t>(n) > span)
      return support::err(refuse(fmt::format("nonpad_kv_seqlen[{}]={} exceeds packed KV span {}", b, n, span)));
    s.kv_len = static_cast<uint64_t>(n);
  }
  return seqs;
}

// Pieces in sequence, head and row order; the cut depends on the sizes
// alone, never on the thread count.
std::vector<Piece> plan_pieces(const std::vector<Sequence>& seqs, const VarlenRun& run) {
  std::vector<Piece> pieces;
  const uint64_t dims = run.head_dim + run.v_head_dim;
  for (uint64_t b = 0; b < seqs.size(); ++b) {
    const Sequence& s = seqs[b];
    if (s.q_len == 0 || s.kv_len == 0) continue;  // rows without keys stay 0
    const uint64_t row_work = std::max<uint64_t>(1, s.kv_len * std::max<uint64_t>(dims, 1));
    const uint64_t fit = kPieceWork / row_work / gemm::kSgemmMr * gemm::kSgemmMr;
    const uint64_t rows = std::min(std::clamp(fit, kPieceMinRows, kPieceMaxRows), s.q_len);
    for (uint64_t h = 0; h < run.q_heads; ++h)
      for (uint64_t r = 0; r < s.q_len; r += rows) pieces.push_back({b, h, r, std::min(r + rows, s.q_len)});
  }
  return pieces;
}

// Key (or value) rows head-major [Hkv, Tk, d]: the token-major list itself
// when there is one head, else a copy gathered sequence by sequence.
std::span<const float> head_major_kv(std::span<const float> src, uint64_t tokens, uint64_t heads, uint64_t d,
                                     const std::vector<Sequence>& seqs, std::vector<float>& storage) {
  if (heads == 1) return src;
  storage.assign(tokens * heads * d, 0.0f);
  task_runtime::parallel_for_chunks(seqs.size() * heads, 1, 1, [&](uint64_t first, uint64_t end) {
    for (uint64_t u = first; u < end; ++u) {
      const Sequence& s = seqs[u / heads];
      const uint64_t g = u % heads;
      for (uint64_t t = s.kv_start; t < s.kv_start + s.kv_len; ++t)
        std::copy_n(src.data() + (t * heads + g) * d, d, storage.data() + (g * tokens + t) * d);
    }
  });
  return storage;
}

// body(i) for every piece, one task each on the task runtime: the pool's
// threads claim pieces as they finish the last one, so a thread held up by
// other work delays no share of its own.
template <class Body>
void for_each_piece(uint64_t n, Body&& body) {
  auto run_all = [&] {
    for (uint64_t i = 0; i < n; ++i) body(i);
  };
  if (n <= 1 || task_runtime::inside_any_task_body()) return run_all();
  const task_runtime::RuntimeChoice choice = task_runtime::choose_task_runtime();
  if (choice.participants <= 1) return run_all();
  auto task = [&](uint64_t i) { body(i); };
  task_runtime::run_on(choice, n, task, run_all);
}

struct PieceBuffers {
  std::vector<float> q, scores, out;
};

// C[m, n] = A[m, k] B on the calling thread through the packed SGEMM's
// column jobs, A read in place. B is [k, n] row-major, or given as panels
// packed ahead (sgemm_prepack_b), whose first n columns serve. Every element
// is the same whatever the column split.
struct ProductB {
  const float* b = nullptr;
  std::span<const float> prepacked;
};

void product_here(const float* a, uint64_t m, uint64_t k, ProductB b, float* c, uint64_t n) {
  if (k == 0) {
    std::fill(c, c + m * n, 0.0f);
    return;
  }
  gemm::SgemmJobArgs args;
  args.variant = &gemm::best_sgemm_variant();
  args.m = m;
  args.k = k;
  args.n = n;
  args.c = c;
  args.a = a;
  args.a_len = m * k;
  args.b = b.b;
  args.b_len = b.b != nullptr ? k * n : 0;
  args.prepacked_b = b.prepacked.empty() ? nullptr : b.prepacked.data();
  args.prepacked_b_len = b.prepacked.size();
  args.row_panels = (m + gemm::kSgemmMr - 1) / gemm::kSgemmMr;
  args.width = kProductColumns;
  for (uint64_t job = 0; job * args.width < n; ++job) gemm::sgemm_f32_job(args, job);
}

// Row x's logits (its first `end` scores) into softmax weights in place, the
// rest of the row 0; a row without a finite maximum gets all zeros.
void weights_row(float* x, uint64_t end, uint64_t n, float scale, const VarlenRun& run) {
  const SdpaVectorVariant& vec = sdpa_vector();
  vec.scale(x, end, scale);
  if (run.softcap_enabled)
    for (uint64_t j = 0; j < end; ++j) x[j] = std::tanh(x[j] / run.softcap) * run.softcap;
  const float m = end == 0 ? -INFINITY : vec.max_ignoring_nan(x, end);
  if (m <= -INFINITY) {
    std::fill(x, x + n, 0.0f);
    return;
  }
  vec.exp_shifted(x, end, m, x);
  float sum = 0.0f;
  for (uint64_t j = 0; j < end; ++j) sum = sum + x[j];
  vec.scale(x, end, 1.0f / sum);
  std::fill(x + end, x + n, 0.0f);
}

// One piece: its query rows against the sequence's keys in use as two
// products around the row softmax; a causal piece stops at the last key its
// last row sees.
void run_piece(const Piece& p, const Sequence& s, const VarlenRun& run, std::span<const float> packed_k,
               std::span<const float> vh, uint64_t tk, std::span<float> out, PieceBuffers& buf) {
  const uint64_t d = run.head_dim, dv = run.v_head_dim, hq = run.q_heads;
  const uint64_t rows = p.end - p.first, g = p.head / (hq / run.kv_heads);
  const CausalScoreBias causal(static_cast<int64_t>(s.kv_len) - static_cast<int64_t>(s.q_len));
  const uint64_t n = run.is_causal ? causal.key_end(p.end - 1, s.kv_len) : s.kv_len;
  if (n == 0) return;  // no row sees a key: the rows stay 0
  buf.q.resize(rows * d);
  buf.scores.resize(rows * n);
  buf.out.resize(rows * dv);
  for (uint64_t t = 0; t < rows; ++t)
    std::copy_n(run.q.data() + ((s.q_start + p.first + t) * hq + p.head) * d, d, buf.q.data() + t * d);
  product_here(buf.q.data(), rows, d, ProductB{nullptr, packed_k}, buf.scores.data(), n);
  SdpaOptions opt;
  opt.split_scale = run.split_scale;
  opt.scale = run.scale;
  const float scale = sdpa_effective_scale(opt);
  for (uint64_t t = 0; t < rows; ++t) {
    const uint64_t end = run.is_causal ? causal.key_end(p.first + t, s.kv_len) : n;
    weights_row(buf.scores.data() + t * n, end, n, scale, run);
  }
  product_here(buf.scores.data(), rows, n, ProductB{vh.data() + (g * tk + s.kv_start) * dv, {}}, buf.out.data(), dv);
  for (uint64_t t = 0; t < rows; ++t)
    std::copy_n(buf.out.data() + t * dv, dv, out.data() + ((s.q_start + p.first + t) * hq + p.head) * dv);
}

}  // namespace

ep::EpResult<std::vector<int64_t>> validate_cu_seqlens(const ep::TensorView& view, std::string_view name,
                                                       uint64_t total) {
  if (view.dims.size() != 1)
    return support::err(refuse(fmt::format("{} must be rank 1, got {}", name,
                                           support::display_list(std::vector<uint64_t>(view.dims.begin(), view.dims.end())))));
  std::vector<int64_t> cu = DOVRA_TRY(read_index_input_i64(view));
  if (cu.size() < 2) return support::err(refuse(fmt::format("{} must contain at least [0, total]", name)));
  if (cu[0] < 0) return support::err(refuse(fmt::format("{}[{}] must be non-negative", name, 0)));
  if (cu[0] != 0) return support::err(refuse(fmt::format("{}[0] must be 0, got {}", name, cu[0])));
  for (size_t i = 1; i < cu.size(); ++i) {
    if (cu[i] < 0) return support::err(refuse(fmt::format("{}[{}] must be non-negative", name, i)));
    if (cu[i] < cu[i - 1])
      return support::err(refuse(fmt::format("{0} must be non-decreasing: {0}[{1}] = {2} is below {0}[{3}] = {4}",
                                             name, i, cu[i], i - 1, cu[i - 1])));
  }
  if (static_cast<uint64_t>(cu.back()) != total)
    return support::err(refuse(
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
  std::vector<float> k_storage, v_storage;
  const std::span<const float> kh = head_major_kv(run.k, tk, run.kv_heads, d, seqs, k_storage);
  const std::span<const float> vh = head_major_kv(run.v, tk, run.kv_heads, dv, seqs, v_storage);
  // Each sequence's keys of each KV head packed once as the score product's
  // B (K transposed), for all the pieces that read them.
  std::vector<std::vector<float>> packed_k(seqs.size() * run.kv_heads);
  task_runtime::parallel_for_chunks(packed_k.size(), 1, 1, [&](uint64_t first, uint64_t end) {
    for (uint64_t u = first; u < end; ++u) {
      const Sequence& s = seqs[u / run.kv_heads];
      if (s.q_len == 0 || s.kv_len == 0 || d == 0) continue;
      const float* rows = kh.data() + ((u % run.kv_heads) * tk + s.kv_start) * d;
      packed_k[u] = gemm::sgemm_prepack_b(rows, s.kv_len * d, d, s.kv_len, true);
    }
  });
  for_each_piece(pieces.size(), [&](uint64_t i) {
    thread_local PieceBuffers buf;
    const Piece& p = pieces[i];
    const uint64_t g = p.head / (run.q_heads / run.kv_heads);
    run_piece(p, seqs[p.seq], run, packed_k[p.seq * run.kv_heads + g], vh, tk, out, buf);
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
