// The serial batch path: plain scalar sums in index and key order, and the
// only path that captures intermediate scores.
#include <algorithm>
#include <cmath>

#include "dovra-ep-cpu/kernels/sdpa/sdpa.hpp"
#include "dovra-ep-cpu/kernels/sdpa/sdpa_internal.hpp"

namespace dovra::ep_cpu {

using sdpa_detail::slice;

namespace {

// Where one row's scores go in the capture buffer, or nothing.
struct RowCapture {
  const QkCapture& capture;
  uint64_t first = 0;
  uint64_t skv = 0;

  void store(uint8_t mode, uint64_t j, float value) const {
    if (capture.mode == mode) slice(capture.buffer, first + j, 1)[0] = value;
  }
  void store_row(uint8_t mode, std::span<const float> values) const {
    if (capture.mode != mode) return;
    std::span<float> dst = slice(capture.buffer, first, skv);
    std::copy(values.begin(), values.end(), dst.begin());
  }
};

// The sequential dot product of step one, scaled: with a split scale each
// product is (q m)(k m), m = sqrt(scale), and the sum is left as it is.
float scaled_dot(std::span<const float> q, std::span<const float> k, const SdpaOptions& opt) {
  float s = 0.0f;
  if (opt.split_scale) {
    const float m = std::sqrt(opt.scale);
    for (size_t c = 0; c < q.size(); ++c) s = s + (q[c] * m) * (k[c] * m);
    return s;
  }
  for (size_t c = 0; c < q.size(); ++c) s = s + q[c] * k[c];
  return s * opt.scale;
}

struct RowIndex {
  uint64_t b, h, i;
};

void serial_row(const SdpaInputs& in, const SdpaOptions& opt, const SdpaBias& bias,
                const SdpaMask& mask, RowIndex at, uint64_t group, std::span<float> x,
                std::span<float> out, const QkCapture& capture) {
  const uint64_t skv = in.kv_len, dk = in.head_dim, dv = in.v_head_dim;
  const uint64_t row = (at.b * in.q_heads + at.h) * in.q_len + at.i;
  const uint64_t base = (at.b * in.kv_heads + at.h / group) * skv;
  std::span<const float> q = slice(in.q, row * dk, dk);
  std::span<float> out_row = slice(out, row * dv, dv);
  RowCapture cap{capture, row * skv, skv};
  for (uint64_t j = 0; j < skv; ++j) {
    float s = scaled_dot(q, slice(in.k, (base + j) * dk, dk), opt);
    cap.store(0, j, s);
    if (opt.softcap_enabled) s = std::tanh(s / opt.softcap) * opt.softcap;
    cap.store(1, j, s);
    float t = (s + bias.value(at.b, at.h, at.i, j)) + mask.value(at.b, at.i, j);
    bool hidden =
        opt.causal && static_cast<int64_t>(j) > static_cast<int64_t>(at.i) + opt.causal_offset;
    x[j] = hidden ? opt.masked_value : t;
  }
  cap.store_row(2, x);
  if (skv == 0) {
    std::fill(out_row.begin(), out_row.end(), 0.0f);
    return;
  }
  sdpa_detail::softmax_logits(x);
  cap.store_row(3, x);
  for (uint64_t c = 0; c < dv; ++c) {
    float acc = 0.0f;
    for (uint64_t j = 0; j < skv; ++j) acc = acc + x[j] * slice(in.v, (base + j) * dv + c, 1)[0];
    out_row[c] = acc;
  }
}

}  // namespace

void sdpa_attend_batch_serial(const SdpaInputs& in, const SdpaOptions& opt, const SdpaBias& bias,
                              const SdpaMask& mask, std::span<float> out,
                              const QkCapture& capture) {
  if (in.batch == 0 || in.q_heads == 0) return;
  DOVRA_ASSERT(in.kv_heads != 0 && in.kv_heads <= in.q_heads,
               "attention with zero KV heads or more KV heads than query heads");
  const uint64_t group = in.q_heads / in.kv_heads;
  std::vector<float> x(in.kv_len, 0.0f);
  for (uint64_t b = 0; b < in.batch; ++b)
    for (uint64_t h = 0; h < in.q_heads; ++h)
      for (uint64_t i = 0; i < in.q_len; ++i)
        serial_row(in, opt, bias, mask, {b, h, i}, group, x, out, capture);
}

}  // namespace dovra::ep_cpu
