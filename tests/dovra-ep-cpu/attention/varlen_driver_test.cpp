// The packed-sequence driver against the attention core run on each whole
// sequence: the driver cuts sequences into pieces of query rows of one head
// and runs them on the task pool, and every output value must still be
// exactly the core's, including where NaN or Inf in V meet keys of weight 0
// (hidden by causality, or underflowed).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "attention_test_support.hpp"
#include "dovra-ep-cpu/kernels/attention_layout/causal_score_bias.hpp"
#include "dovra-ep-cpu/kernels/sdpa/sdpa.hpp"
#include "dovra-ep-cpu/kernels/varlen_attention/varlen_driver.hpp"

namespace dovra::ep_cpu {
namespace {

using attention_test::random_values;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// An element to plant in the query, key or value list: token t of the packed
// list, head h, channel c.
struct Plant {
  char list = 'v';
  uint64_t t = 0, h = 0, c = 0;
  float value = 0.0f;
};

struct Case {
  const char* name;
  std::vector<int64_t> cu_q, cu_kv, nonpad;  // nonpad empty: absent
  uint64_t hq, hkv, d, dv;
  bool causal, split_scale, allow_parallel;
  float softcap;  // 0: off
  std::vector<Plant> plants;
};

struct Packed {
  std::vector<float> q, k, v;
};

Packed packed_inputs(const Case& c) {
  const uint64_t tq = static_cast<uint64_t>(c.cu_q.back()), tk = static_cast<uint64_t>(c.cu_kv.back());
  Packed p{random_values(tq * c.hq * c.d, 11), random_values(tk * c.hkv * c.d, 12),
           random_values(tk * c.hkv * c.dv, 13)};
  for (const Plant& x : c.plants) {
    if (x.list == 'q') p.q[(x.t * c.hq + x.h) * c.d + x.c] = x.value;
    if (x.list == 'k') p.k[(x.t * c.hkv + x.h) * c.d + x.c] = x.value;
    if (x.list == 'v') p.v[(x.t * c.hkv + x.h) * c.dv + x.c] = x.value;
  }
  return p;
}

SdpaOptions options_of(const Case& c) {
  SdpaOptions opt;
  opt.split_scale = c.split_scale;
  opt.scale = 1.0f / std::sqrt(static_cast<float>(c.d));
  opt.softcap_enabled = c.softcap != 0.0f;
  opt.softcap = c.softcap;
  return opt;
}

// Each whole sequence gathered head-major through the core's entry the
// driver's caller asks for, scattered back token-major.
std::vector<float> core_per_sequence(const Case& c, const Packed& p) {
  const uint64_t tq = static_cast<uint64_t>(c.cu_q.back());
  std::vector<float> out(tq * c.hq * c.dv, 0.0f);
  for (size_t b = 0; b + 1 < c.cu_q.size(); ++b) {
    const uint64_t q0 = static_cast<uint64_t>(c.cu_q[b]), kv0 = static_cast<uint64_t>(c.cu_kv[b]);
    const uint64_t q_len = static_cast<uint64_t>(c.cu_q[b + 1]) - q0;
    const uint64_t kv_len = c.nonpad.empty() ? static_cast<uint64_t>(c.cu_kv[b + 1]) - kv0
                                             : static_cast<uint64_t>(c.nonpad[b]);
    const std::vector<float> qb = gather_token_heads(p.q, q0, q_len, c.hq, c.d);
    const std::vector<float> kb = gather_token_heads(p.k, kv0, kv_len, c.hkv, c.d);
    const std::vector<float> vb = gather_token_heads(p.v, kv0, kv_len, c.hkv, c.dv);
    const SdpaInputs in{qb, kb, vb, 1, c.hq, c.hkv, q_len, kv_len, c.d, c.dv};
    const CausalScoreBias causal(static_cast<int64_t>(kv_len) - static_cast<int64_t>(q_len));
    const NoSdpaBias none;
    const SdpaBias& bias = c.causal ? static_cast<const SdpaBias&>(causal) : none;
    std::vector<float> result(c.hq * q_len * c.dv, 0.0f);
    if (c.allow_parallel)
      sdpa_attend_batch(in, options_of(c), bias, NoSdpaMask(), result, QkCapture{});
    else
      sdpa_attend_batch_serial(in, options_of(c), bias, NoSdpaMask(), result, QkCapture{});
    for (uint64_t t = 0; t < q_len; ++t)
      for (uint64_t h = 0; h < c.hq; ++h)
        std::copy_n(result.data() + (h * q_len + t) * c.dv, c.dv, out.data() + ((q0 + t) * c.hq + h) * c.dv);
  }
  return out;
}

std::vector<float> driver(const Case& c, const Packed& p) {
  VarlenRun run;
  const SdpaOptions opt = options_of(c);
  run.split_scale = opt.split_scale;
  run.scale = opt.scale;
  run.softcap_enabled = opt.softcap_enabled;
  run.softcap = opt.softcap;
  run.q = p.q;
  run.k = p.k;
  run.v = p.v;
  run.cu_seqlens_q = c.cu_q;
  run.cu_seqlens_kv = c.cu_kv;
  run.has_nonpad = !c.nonpad.empty();
  run.nonpad_kv_seqlen = c.nonpad;
  run.q_heads = c.hq;
  run.kv_heads = c.hkv;
  run.head_dim = c.d;
  run.v_head_dim = c.dv;
  run.is_causal = c.causal;
  run.allow_parallel = c.allow_parallel;
  std::vector<float> out(static_cast<uint64_t>(c.cu_q.back()) * c.hq * c.dv, 1.0f);
  EXPECT_TRUE(run_varlen_attention(run, out).is_ok()) << c.name;
  return out;
}

uint64_t value_at(const Case& c, uint64_t token, uint64_t head, uint64_t channel) {
  return (token * c.hq + head) * c.dv + channel;
}

// Sequence lengths long enough that a head is cut into several row pieces,
// so pieces not starting at row 0 meet the end-aligned causal window.
const std::vector<int64_t> kLongQ{0, 300, 301, 301, 557}, kLongKv{0, 290, 300, 304, 600};

const Case kCases[] = {
    {"plain, GQA 4:2", kLongQ, kLongKv, {}, 4, 2, 16, 16, false, true, false, 0.0f, {}},
    {"causal, Dv != D", kLongQ, kLongKv, {}, 4, 2, 16, 8, true, true, false, 0.0f, {}},
    {"causal, nonpad, softcap", kLongQ, kLongKv, {290, 0, 4, 250}, 2, 1, 16, 16, true, true, false, 30.0f, {}},
    // Sequence 1 (q 4, kv 6): its row 0 sees keys 0..2. NaN at key 5 of head
    // 0 is behind the causal limit for rows 0..2; NaN at key 1 of head 1 is
    // seen by rows 0..3.
    {"causal, NaN in V at a hidden and at a seen key",
     {0, 3, 7},
     {0, 3, 9},
     {},
     2, 2, 4, 3, true, true, false, 0.0f,
     {{'v', 3 + 5, 0, 1, kNaN}, {'v', 3 + 1, 1, 2, kNaN}}},
    // Key 2 scores about -5e29 for every row (query channel 0 is 1, the
    // key's -1e30): its weight underflows to 0, and its value row holds Inf.
    {"a key of weight 0 with Inf in V",
     {0, 5},
     {0, 6},
     {},
     1, 1, 4, 2, false, true, false, 0.0f,
     {{'k', 2, 0, 0, -1e30f}, {'v', 2, 0, 0, kInf}, {'q', 0, 0, 0, 1.0f}, {'q', 1, 0, 0, 1.0f},
      {'q', 2, 0, 0, 1.0f}, {'q', 3, 0, 0, 1.0f}, {'q', 4, 0, 0, 1.0f}}},
    {"row-parallel path, unsplit scale", kLongQ, kLongKv, {}, 4, 4, 16, 8, false, false, true, 0.0f,
     {{'v', 290 + 7, 3, 2, kNaN}}},
};

TEST(VarlenDriver, EveryValueIsTheCoresOnTheWholeSequence) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Packed p = packed_inputs(c);
    const std::vector<float> want = core_per_sequence(c, p), got = driver(c, p);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
          << "value " << i << ": " << got[i] << " vs " << want[i];
  }
}

// One row as plain scalar sums: products (q m)(k m), m = sqrt(scale), summed
// in channel order; soft cap; the causal term; softmax from the NaN-ignoring
// maximum with the sum in key order; every key's weighted value row summed in
// key order.
std::vector<float> row_by_hand(const Case& c, const Packed& p, uint64_t token, uint64_t head, uint64_t b) {
  const uint64_t q0 = static_cast<uint64_t>(c.cu_q[b]), kv0 = static_cast<uint64_t>(c.cu_kv[b]);
  const int64_t q_len = c.cu_q[b + 1] - c.cu_q[b], kv_len = c.cu_kv[b + 1] - c.cu_kv[b];
  const uint64_t g = head / (c.hq / c.hkv), i = token - q0;
  const float m = std::sqrt(1.0f / std::sqrt(static_cast<float>(c.d)));
  std::vector<float> x(static_cast<uint64_t>(kv_len));
  float top = -kInf;
  for (uint64_t j = 0; j < x.size(); ++j) {
    float s = 0.0f;
    for (uint64_t ch = 0; ch < c.d; ++ch)
      s = s + (p.q[(token * c.hq + head) * c.d + ch] * m) * (p.k[((kv0 + j) * c.hkv + g) * c.d + ch] * m);
    if (c.softcap != 0.0f) s = std::tanh(s / c.softcap) * c.softcap;
    const bool hidden = c.causal && static_cast<int64_t>(j) > static_cast<int64_t>(i) + kv_len - q_len;
    x[j] = (s + (hidden ? -kInf : 0.0f)) + 0.0f;
    if (x[j] > top) top = x[j];
  }
  float sum = 0.0f;
  for (float& w : x) {
    w = top <= -kInf ? 0.0f : std::exp(w - top);
    sum = sum + w;
  }
  for (float& w : x) w = top <= -kInf ? 0.0f : w * (1.0f / sum);
  std::vector<float> out(c.dv);
  for (uint64_t ch = 0; ch < c.dv; ++ch) {
    float acc = 0.0f;
    for (uint64_t j = 0; j < x.size(); ++j) acc = acc + x[j] * p.v[((kv0 + j) * c.hkv + g) * c.dv + ch];
    out[ch] = acc;
  }
  return out;
}

TEST(VarlenDriver, SerialRowsAreThePlainScalarSums) {
  for (const Case& c : {kCases[1], kCases[3]}) {  // causal, Dv != D; causal with NaN in V
    SCOPED_TRACE(c.name);
    const Packed p = packed_inputs(c);
    const std::vector<float> got = driver(c, p);
    for (size_t b = 0; b + 1 < c.cu_q.size(); ++b)
      for (uint64_t t = static_cast<uint64_t>(c.cu_q[b]); t < static_cast<uint64_t>(c.cu_q[b + 1]); t += 7)
        for (uint64_t h = 0; h < c.hq; ++h) {
          const std::vector<float> want = row_by_hand(c, p, t, h, b);
          for (uint64_t ch = 0; ch < c.dv; ++ch)
            ASSERT_EQ(std::bit_cast<uint32_t>(got[value_at(c, t, h, ch)]), std::bit_cast<uint32_t>(want[ch]))
                << "token " << t << " head " << h << " channel " << ch;
        }
  }
}

TEST(VarlenDriver, NonFiniteValueRowsReachRowsThatGiveThemWeightZero) {
  // The serial core sums every key's value row, weight 0 included, so NaN or
  // Inf there reaches rows that cannot see the key.
  {
    const Case& c = kCases[3];
    const std::vector<float> got = driver(c, packed_inputs(c));
    for (uint64_t t = 3; t < 7; ++t) {
      EXPECT_TRUE(std::isnan(got[value_at(c, t, 0, 1)])) << "row " << t - 3 << ", hidden key";
      EXPECT_TRUE(std::isnan(got[value_at(c, t, 1, 2)])) << "row " << t - 3 << ", seen key";
      EXPECT_FALSE(std::isnan(got[value_at(c, t, 0, 0)])) << "row " << t - 3;
    }
    for (uint64_t t = 0; t < 3; ++t) EXPECT_FALSE(std::isnan(got[value_at(c, t, 0, 1)])) << "other sequence";
  }
  {
    const Case& c = kCases[4];
    const std::vector<float> got = driver(c, packed_inputs(c));
    for (uint64_t t = 0; t < 5; ++t) {
      EXPECT_TRUE(std::isnan(got[value_at(c, t, 0, 0)])) << "row " << t;
      EXPECT_TRUE(std::isfinite(got[value_at(c, t, 0, 1)])) << "row " << t;
    }
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
