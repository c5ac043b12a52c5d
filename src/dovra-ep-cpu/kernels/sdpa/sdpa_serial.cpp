// The serial batch path: plain scalar sums in index and key order, and the
// only path that captures intermediate scores.
#include <algorithm>
#include <cmath>

#include "dovra-ep-cpu/kernels/sdpa/sdpa.hpp"
#include "dovra-ep-cpu/kernels/sdpa/sdpa_internal.hpp"
#include "dovra-ep-cpu/kernels/sdpa/sdpa_vector.hpp"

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

// One (batch, KV head)'s key rows by channel, [Dk][Skv], each value times
// sqrt(scale) when the scale is split: (k m) is the same product for every
// query row that reads it.
void keys_by_channel(std::span<const float> k, uint64_t skv, uint64_t dk, const SdpaOptions& opt,
                     std::vector<float>& kt) {
  kt.resize(skv * dk);
  const float m = opt.split_scale ? std::sqrt(opt.scale) : 1.0f;
  for (uint64_t j = 0; j < skv; ++j)
    for (uint64_t c = 0; c < dk; ++c) kt[c * skv + j] = opt.split_scale ? k[j * dk + c] * m : k[j * dk + c];
}

// Step one's dot products of one query row, scaled, into x: each x[j] sums
// its products from zero in channel order, (q m)(k m) with m = sqrt(scale)
// when the scale is split, else q k with the sum times scale. Channels go
// one at a time over all keys, so no sum waits on the one before it.
void scaled_dots(std::span<const float> q, std::span<const float> kt, const SdpaOptions& opt, std::span<float> x) {
  const uint64_t skv = x.size();
  std::fill(x.begin(), x.end(), 0.0f);
  const float m = opt.split_scale ? std::sqrt(opt.scale) : 1.0f;
  for (size_t c = 0; c < q.size(); ++c)
    axpy_f32__scalar(x.data(), skv, kt.data() + c * skv, opt.split_scale ? q[c] * m : q[c]);
  if (!opt.split_scale)
    for (float& s : x) s = s * opt.scale;
}

struct RowIndex {
  uint64_t b, h, i;
};

void serial_row(const SdpaInputs& in, const SdpaOptions& opt, const SdpaBias& bias,
                const SdpaMask& mask, RowIndex at, uint64_t group, std::span<const float> kt,
                std::span<float> x, std::span<float> out, const QkCapture& capture) {
  const uint64_t skv = in.kv_len, dk = in.head_dim, dv = in.v_head_dim;
  const uint64_t row = (at.b * in.q_heads + at.h) * in.q_len + at.i;
  const uint64_t base = (at.b * in.kv_heads + at.h / group) * skv;
  std::span<const float> q = slice(in.q, row * dk, dk);
  std::span<float> out_row = slice(out, row * dv, dv);
  RowCapture cap{capture, row * skv, skv};
  scaled_dots(q, kt, opt, x);
  for (uint64_t j = 0; j < skv; ++j) {
    float s = x[j];
    cap.store(0, j, s);
    if (opt.softcap_enabled) s = std::tanh(s / opt.softcap) * opt.softcap;
    cap.store(1, j, s);
    float t = (s + bias.value(at.b, at.h, at.i, j)) + mask.value(at.b, at.i, j);
    bool hidden =
        opt.causal && static_cast<int64_t>(j) > static_cast<int64_t>(at.i) + opt.causal_offset;
    x[j] = hidden ? opt.masked_value : t;
  }
  cap.store_row(2, x);
  std::fill(out_row.begin(), out_row.end(), 0.0f);
  if (skv == 0) return;
  sdpa_detail::softmax_logits(x);
  cap.store_row(3, x);
  // Every key's value row in key order, weight 0 included: out[c] sums
  // x[j] v[j][c] from zero in key order.
  std::span<const float> v = slice(in.v, base * dv, skv * dv);
  for (uint64_t j = 0; j < skv; ++j) axpy_f32__scalar(out_row.data(), dv, v.data() + j * dv, x[j]);
}

}  // namespace

void sdpa_attend_batch_serial(const SdpaInputs& in, const SdpaOptions& opt, const SdpaBias& bias,
                              const SdpaMask& mask, std::span<float> out,
                              const QkCapture& capture) {
  if (in.batch == 0 || in.q_heads == 0) return;
  DOVRA_ASSERT(in.kv_heads != 0 && in.kv_heads <= in.q_heads,
               "attention with zero KV heads or more KV heads than query heads");
  const uint64_t group = in.q_heads / in.kv_heads;
  const uint64_t skv = in.kv_len, dk = in.head_dim;
  std::vector<float> x(skv, 0.0f), kt;
  for (uint64_t b = 0; b < in.batch; ++b)
    for (uint64_t h = 0; h < in.q_heads; ++h) {
      if (h % group == 0)  // the next KV head's keys
        keys_by_channel(slice(in.k, (b * in.kv_heads + h / group) * skv * dk, skv * dk), skv, dk, opt, kt);
      for (uint64_t i = 0; i < in.q_len; ++i)
        serial_row(in, opt, bias, mask, {b, h, i}, group, kt, x, out, capture);
    }
}

}  // namespace dovra::ep_cpu
