// The batch entries of the attention core: the row kernel, the parallel path
// over rows and the serial path with score capture.
#include <algorithm>
#include <cmath>

#include "dovra-ep-cpu/kernels/sdpa/sdpa.hpp"
#include "dovra-ep-cpu/kernels/sdpa/sdpa_internal.hpp"
#include "dovra-ep-cpu/kernels/sdpa/sdpa_vector.hpp"
#include "dovra-ep-cpu/task_runtime/decode_parallel.hpp"

namespace dovra::ep_cpu {

using sdpa_detail::slice;

namespace {

// Below this much work (rows x Skv x (Dk + Dv)) the rows stay on the caller.
constexpr uint64_t kSdpaBatchParallelMinWork = uint64_t{1} << 22;
// Work a task should carry at least.
constexpr uint64_t kTaskWork = 65536;

thread_local std::vector<float> t_scores;

uint64_t sdpa_saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

uint64_t group_size(const SdpaInputs& in) {
  DOVRA_ASSERT(in.kv_heads != 0, "attention with zero KV heads");
  uint64_t g = in.q_heads / in.kv_heads;
  DOVRA_ASSERT(g != 0, "attention with more KV heads than query heads");
  return g;
}

// Logit steps after the dot product: scale, soft cap, bias then mask, and the
// causal replacement.
float finish_logit(float s, const SdpaOptions& opt, float bias, float mask, uint64_t i,
                   uint64_t j) {
  if (opt.softcap_enabled) s = std::tanh(s / opt.softcap) * opt.softcap;
  float t = (s + bias) + mask;
  if (opt.causal && static_cast<int64_t>(j) > static_cast<int64_t>(i) + opt.causal_offset)
    return opt.masked_value;
  return t;
}

// Keys below this are not causally hidden from query i: j <= i + offset.
uint64_t causal_key_end(uint64_t i, int64_t offset, uint64_t skv) {
  const int64_t last = static_cast<int64_t>(i) + offset;
  if (last < 0) return 0;
  return std::min<uint64_t>(static_cast<uint64_t>(last) + 1, skv);
}

// The row kernel's softmax: NaN-ignoring maximum, exponentials of the f32
// differences through the variant's exponential (faithfully rounded), the
// sum in key order, times its reciprocal. No finite maximum: all zeros.
// Keys from `end` on hold one hidden value; when its weight is exactly 0 they
// are zeroed without the exponentials and left out of the sum (adding +0.0
// changes nothing). Returns how many leading keys may carry weight.
uint64_t softmax_row(const SdpaVectorVariant& vec, std::span<float> x, uint64_t end) {
  const float m = vec.max_ignoring_nan(x.data(), x.size());
  if (m <= -INFINITY) {
    std::fill(x.begin(), x.end(), 0.0f);
    return 0;
  }
  uint64_t live = x.size();
  if (end < x.size()) {
    float tail = 0.0f;
    vec.exp_shifted(x.data() + end, 1, m, &tail);
    if (tail == 0.0f) {
      std::fill(x.begin() + static_cast<ptrdiff_t>(end), x.end(), 0.0f);
      live = end;
    }
  }
  vec.exp_shifted(x.data(), live, m, x.data());
  float sum = 0.0f;
  for (uint64_t j = 0; j < live; ++j) sum = sum + x[j];
  vec.scale(x.data(), live, 1.0f / sum);
  return live;
}

}  // namespace

float BroadcastBias::value(uint64_t b, uint64_t h, uint64_t i, uint64_t j) const {
  uint64_t bb = batch_extent_ == 1 ? 0 : b, hh = head_extent_ == 1 ? 0 : h;
  uint64_t index = ((bb * head_extent_ + hh) * q_len_ + i) * kv_len_ + j;
  return slice(data_, index, 1)[0];
}

std::vector<float> borrow_thread_scores() {
  std::vector<float> scores = std::move(t_scores);
  t_scores = std::vector<float>();
  return scores;
}

std::vector<float> take_thread_scores(uint64_t n) {
  std::vector<float> scores = borrow_thread_scores();
  scores.resize(n, 0.0f);
  return scores;
}

void return_thread_scores(std::vector<float> scores) {
  if (scores.capacity() <= kThreadScoresKeep) t_scores = std::move(scores);
}

float sdpa_effective_scale(const SdpaOptions& opt) {
  if (!opt.split_scale) return opt.scale;
  float m = std::sqrt(opt.scale);
  return m * m;
}

namespace {

// Where row r of the batch lives: query i of head h of batch b, its K/V
// rows starting at base.
struct RowAt {
  uint64_t i, h, b, base;
};

RowAt row_at(uint64_t r, const SdpaInputs& in, uint64_t group) {
  DOVRA_ASSERT(in.q_len != 0 && in.q_heads != 0 && group != 0, "attention row of an empty batch");
  const uint64_t i = r % in.q_len, h = (r / in.q_len) % in.q_heads;
  const uint64_t b = r / (in.q_len * in.q_heads);
  return {i, h, b, (b * in.kv_heads + h / group) * in.kv_len};
}

// Keys past the causal limit take masked_value whatever their score, so
// their scores are never computed: the row's keys to score.
uint64_t scored_keys(const SdpaOptions& opt, uint64_t i, uint64_t skv) {
  return opt.causal ? causal_key_end(i, opt.causal_offset, skv) : skv;
}

// The row's logits from its dot products in x[0, end); the keys from end on
// take masked_value.
void finish_row_logits(const SdpaOptions& opt, const SdpaBias& bias, const SdpaMask& mask, RowAt at,
                       float effective_scale, std::span<float> x, uint64_t end) {
  if (bias.is_empty() && mask.is_empty()) {
    // Both terms are 0.0: the same additions without asking for them.
    if (opt.softcap_enabled) {
      for (uint64_t j = 0; j < end; ++j)
        x[j] = (std::tanh(x[j] * effective_scale / opt.softcap) * opt.softcap + 0.0f) + 0.0f;
    } else {
      for (uint64_t j = 0; j < end; ++j) x[j] = (x[j] * effective_scale + 0.0f) + 0.0f;
    }
  } else {
    for (uint64_t j = 0; j < end; ++j)
      x[j] = finish_logit(x[j] * effective_scale, opt, bias.value(at.b, at.h, at.i, j),
                          mask.value(at.b, at.i, j), at.i, j);
  }
  std::fill(x.begin() + static_cast<ptrdiff_t>(end), x.end(), opt.masked_value);
}

// Rows r and r + 1 of one (batch, head) into out_rows (2 Dv values): each
// key and value row is loaded once for both, and each row gets exactly the
// bits sdpa_attend_row gives it alone.
void attend_row_pair(uint64_t r, const SdpaInputs& in, const SdpaOptions& opt, const SdpaBias& bias,
                     const SdpaMask& mask, float effective_scale, uint64_t group, std::span<float> scores,
                     std::span<float> out_rows) {
  const RowAt a0 = row_at(r, in, group), a1 = row_at(r + 1, in, group);
  DOVRA_ASSERT(a0.base == a1.base, "paired attention rows of different heads");
  const uint64_t skv = in.kv_len, dk = in.head_dim, dv = in.v_head_dim;
  std::span<const float> q = slice(in.q, r * dk, 2 * dk);
  std::span<const float> k = slice(in.k, a0.base * dk, skv * dk);
  std::span<const float> v = slice(in.v, a0.base * dv, skv * dv);
  std::span<float> x0 = slice(scores, 0, skv), x1 = slice(scores, skv, skv);
  const SdpaVectorVariant& vec = sdpa_vector();
  const uint64_t end0 = scored_keys(opt, a0.i, skv), end1 = scored_keys(opt, a1.i, skv);
  vec.dot_rows2(q.data(), q.data() + dk, k.data(), dk, std::max(end0, end1), dk, x0.data(), x1.data());
  finish_row_logits(opt, bias, mask, a0, effective_scale, x0, end0);
  finish_row_logits(opt, bias, mask, a1, effective_scale, x1, end1);
  const uint64_t live = std::max(softmax_row(vec, x0, end0), softmax_row(vec, x1, end1));
  std::fill(out_rows.begin(), out_rows.end(), 0.0f);
  vec.accumulate_rows2(out_rows.data(), out_rows.data() + dv, v.data(), dv, x0.data(), x1.data(), live, dv);
}

// Rows [first, end) in pairs where two neighbours share a head; `scores`
// holds 2 Skv values.
void attend_rows(uint64_t first, uint64_t end, const SdpaInputs& in, const SdpaOptions& opt,
                 const SdpaBias& bias, const SdpaMask& mask, float e, uint64_t group, std::span<float> scores,
                 std::span<float> out) {
  const uint64_t dv = in.v_head_dim;
  for (uint64_t r = first; r < end;) {
    if (r + 1 < end && (r + 1) % in.q_len != 0) {
      attend_row_pair(r, in, opt, bias, mask, e, group, scores, slice(out, r * dv, 2 * dv));
      r += 2;
      continue;
    }
    sdpa_attend_row(r, in, opt, bias, mask, e, group, scores, slice(out, r * dv, dv));
    ++r;
  }
}

}  // namespace

void sdpa_attend_row(uint64_t r, const SdpaInputs& in, const SdpaOptions& opt,
                     const SdpaBias& bias, const SdpaMask& mask, float effective_scale,
                     uint64_t group, std::span<float> scores, std::span<float> out_row) {
  const RowAt at = row_at(r, in, group);
  const uint64_t skv = in.kv_len, dk = in.head_dim, dv = in.v_head_dim;
  std::span<const float> q = slice(in.q, r * dk, dk);
  std::span<const float> k = slice(in.k, at.base * dk, skv * dk);
  std::span<const float> v = slice(in.v, at.base * dv, skv * dv);
  std::span<float> x = slice(scores, 0, skv);
  const SdpaVectorVariant& vec = sdpa_vector();
  const uint64_t end = scored_keys(opt, at.i, skv);
  vec.dot_rows(q.data(), k.data(), dk, end, dk, x.data());
  finish_row_logits(opt, bias, mask, at, effective_scale, x, end);
  const uint64_t live = softmax_row(vec, x, end);
  std::fill(out_row.begin(), out_row.end(), 0.0f);
  uint64_t n = std::min<uint64_t>(dv, out_row.size());
  vec.accumulate_rows(out_row.data(), v.data(), dv, x.data(), live, n);
}

void sdpa_row_with_thread_scratch(uint64_t r, const SdpaInputs& in, const SdpaOptions& opt,
                                  const SdpaBias& bias, const SdpaMask& mask,
                                  float effective_scale, uint64_t group,
                                  std::span<float> out_row) {
  with_thread_scores(in.kv_len, [&](std::vector<float>& scores) {
    sdpa_attend_row(r, in, opt, bias, mask, effective_scale, group, scores, out_row);
  });
}

void sdpa_attend_batch_parallel(const SdpaInputs& in, const SdpaOptions& opt, const SdpaBias& bias,
                                const SdpaMask& mask, std::span<float> out) {
  const uint64_t g = group_size(in);
  const float e = sdpa_effective_scale(opt);
  const uint64_t dv = in.v_head_dim;
  const uint64_t rows = sdpa_saturating_mul(sdpa_saturating_mul(in.batch, in.q_heads), in.q_len);
  const uint64_t dims = in.head_dim > UINT64_MAX - dv ? UINT64_MAX : in.head_dim + dv;
  const uint64_t w = sdpa_saturating_mul(in.kv_len, dims);
  if (dv == 0 || rows < 2 || w == 0 || sdpa_saturating_mul(rows, w) < kSdpaBatchParallelMinWork) {
    std::vector<float> scores(2 * in.kv_len, 0.0f);
    attend_rows(0, rows, in, opt, bias, mask, e, g, scores, out);
    return;
  }
  const uint64_t grain = w > kTaskWork ? 1 : std::max<uint64_t>(1, (kTaskWork + w - 1) / w);
  task_runtime::decode_parallel_for_chunks(
      out.size(), dv, grain, [&](uint64_t first, uint64_t end) {
        with_thread_scores(2 * in.kv_len, [&](std::vector<float>& scores) {
          attend_rows(first, end, in, opt, bias, mask, e, g, scores, out);
        });
      });
}

void sdpa_attend_batch(const SdpaInputs& in, const SdpaOptions& opt, const SdpaBias& bias,
                       const SdpaMask& mask, std::span<float> out, const QkCapture& capture) {
  if (capture.mode == QkCapture::kNone && sdpa_fma_path())
    return sdpa_attend_batch_parallel(in, opt, bias, mask, out);
  sdpa_attend_batch_serial(in, opt, bias, mask, out, capture);
}

}  // namespace dovra::ep_cpu
