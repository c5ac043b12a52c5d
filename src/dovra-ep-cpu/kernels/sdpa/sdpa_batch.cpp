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
constexpr uint64_t kParallelMinWork = uint64_t{1} << 22;
// Work a task should carry at least.
constexpr uint64_t kTaskWork = 65536;

thread_local std::vector<float> t_scores;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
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

void sdpa_attend_row(uint64_t r, const SdpaInputs& in, const SdpaOptions& opt,
                     const SdpaBias& bias, const SdpaMask& mask, float effective_scale,
                     uint64_t group, std::span<float> scores, std::span<float> out_row) {
  DOVRA_ASSERT(in.q_len != 0 && in.q_heads != 0 && group != 0, "attention row of an empty batch");
  const uint64_t i = r % in.q_len, h = (r / in.q_len) % in.q_heads;
  const uint64_t b = r / (in.q_len * in.q_heads);
  const uint64_t skv = in.kv_len, dk = in.head_dim, dv = in.v_head_dim;
  const uint64_t base = (b * in.kv_heads + h / group) * skv;
  std::span<const float> q = slice(in.q, r * dk, dk);
  std::span<const float> k = slice(in.k, base * dk, skv * dk);
  std::span<const float> v = slice(in.v, base * dv, skv * dv);
  std::span<float> x = slice(scores, 0, skv);
  const SdpaVectorVariant& vec = sdpa_vector();
  vec.dot_rows(q.data(), k.data(), dk, skv, dk, x.data());
  for (uint64_t j = 0; j < skv; ++j)
    x[j] = finish_logit(x[j] * effective_scale, opt, bias.value(b, h, i, j), mask.value(b, i, j),
                        i, j);
  sdpa_detail::softmax_logits(x);
  std::fill(out_row.begin(), out_row.end(), 0.0f);
  uint64_t n = std::min<uint64_t>(dv, out_row.size());
  vec.accumulate_rows(out_row.data(), v.data(), dv, x.data(), skv, n);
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
  const uint64_t rows = saturating_mul(saturating_mul(in.batch, in.q_heads), in.q_len);
  const uint64_t dims = in.head_dim > UINT64_MAX - dv ? UINT64_MAX : in.head_dim + dv;
  const uint64_t w = saturating_mul(in.kv_len, dims);
  if (dv == 0 || rows < 2 || w == 0 || saturating_mul(rows, w) < kParallelMinWork) {
    std::vector<float> scores(in.kv_len, 0.0f);
    for (uint64_t r = 0; r < rows; ++r)
      sdpa_attend_row(r, in, opt, bias, mask, e, g, scores, slice(out, r * dv, dv));
    return;
  }
  const uint64_t grain = w > kTaskWork ? 1 : std::max<uint64_t>(1, (kTaskWork + w - 1) / w);
  task_runtime::decode_parallel_for_chunks(
      out.size(), dv, grain, [&](uint64_t first, uint64_t end) {
        for (uint64_t r = first; r < end; ++r) {
          uint64_t from = r * dv;
          std::span<float> row = slice(out, from, std::min<uint64_t>(dv, out.size() - from));
          sdpa_row_with_thread_scratch(r, in, opt, bias, mask, e, g, row);
        }
      });
}

void sdpa_attend_batch(const SdpaInputs& in, const SdpaOptions& opt, const SdpaBias& bias,
                       const SdpaMask& mask, std::span<float> out, const QkCapture& capture) {
  if (capture.mode == QkCapture::kNone && sdpa_fma_path())
    return sdpa_attend_batch_parallel(in, opt, bias, mask, out);
  sdpa_attend_batch_serial(in, opt, bias, mask, out, capture);
}

}  // namespace dovra::ep_cpu
