// The scaled-dot-product attention core: its vector bodies against the
// arithmetic order they promise, its entries against a double-precision
// reference, the edge cases as one table, and the agreements that hold bit
// for bit (grouped rows and single rows, parallel and inline rows).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "dovra-ep-cpu/kernels/sdpa/sdpa.hpp"
#include "dovra-ep-cpu/kernels/sdpa/sdpa_vector.hpp"
#include "dovra-support/cpu_features.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

bool tier_available(support::IsaTier t) { return support::detected_isa_tier() >= t; }

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The FMA dot product's promised order, lane by lane with std::fma.
float promised_fma_dot(const float* a, const float* b, uint64_t n) {
  float A[8] = {}, B[8] = {};
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int l = 0; l < 8; ++l) {
      A[l] = std::fma(a[i + l], b[i + l], A[l]);
      B[l] = std::fma(a[i + 8 + l], b[i + 8 + l], B[l]);
    }
  if (i + 8 <= n) {
    for (int l = 0; l < 8; ++l) A[l] = std::fma(a[i + l], b[i + l], A[l]);
    i += 8;
  }
  float s[8], h[4];
  for (int l = 0; l < 8; ++l) s[l] = A[l] + B[l];
  for (int l = 0; l < 4; ++l) h[l] = s[l] + s[l + 4];
  float r = (h[0] + h[1]) + (h[2] + h[3]);
  for (; i < n; ++i) {
    float p = a[i] * b[i];
    r = r + p;
  }
  return r;
}

float promised_scalar_dot(const float* a, const float* b, uint64_t n) {
  float s = 0.0f;
  for (uint64_t i = 0; i < n; ++i) {
    float p = a[i] * b[i];
    s = s + p;
  }
  return s;
}

TEST(SdpaVectorBodies, DotAndAxpyKeepTheirPromisedOrderAtEveryLength) {
  for (const SdpaVectorVariant& v : sdpa_vector_variants()) {
    if (!tier_available(v.tier)) continue;
    const bool fused = v.tier != support::IsaTier::Scalar;
    for (uint64_t n : {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 33, 64, 127, 128, 130}) {
      SCOPED_TRACE(testing::Message() << v.name << " n=" << n);
      std::vector<float> a = random_values(n, 1 + n), b = random_values(n, 100 + n);
      float want = fused ? promised_fma_dot(a.data(), b.data(), n)
                         : promised_scalar_dot(a.data(), b.data(), n);
      EXPECT_TRUE(same_bits(v.dot(a.data(), b.data(), n), want));
      std::vector<float> y = random_values(n, 7 + n), want_y = y;
      const float w = 0.37f;
      for (uint64_t i = 0; i < n; ++i) {
        bool blocked = fused && i < n / 8 * 8;
        want_y[i] = blocked ? std::fma(w, a[i], want_y[i]) : a[i] * w + want_y[i];
      }
      v.axpy(y.data(), n, a.data(), w);
      for (uint64_t i = 0; i < n; ++i) EXPECT_TRUE(same_bits(y[i], want_y[i])) << i;
    }
  }
}

TEST(SdpaVectorBodies, ManyRowFormsAreTheOneRowFormsBitForBit) {
  for (const SdpaVectorVariant& v : sdpa_vector_variants()) {
    if (!tier_available(v.tier)) continue;
    for (uint64_t n : {1, 8, 13, 16, 24, 31, 64, 72, 128, 136}) {
      for (uint64_t rows : {1, 3, 4, 5, 9}) {
        SCOPED_TRACE(testing::Message() << v.name << " n=" << n << " rows=" << rows);
        const uint64_t stride = n + 3;
        std::vector<float> q = random_values(n, 3), k = random_values(rows * stride, 4);
        std::vector<float> got(rows, kNaN);
        v.dot_rows(q.data(), k.data(), stride, rows, n, got.data());
        for (uint64_t j = 0; j < rows; ++j)
          EXPECT_TRUE(same_bits(got[j], v.dot(q.data(), k.data() + j * stride, n))) << j;
        std::vector<float> q1 = random_values(n, 13), got0(rows, kNaN), got1(rows, kNaN);
        v.dot_rows2(q.data(), q1.data(), k.data(), stride, rows, n, got0.data(), got1.data());
        for (uint64_t j = 0; j < rows; ++j) {
          EXPECT_TRUE(same_bits(got0[j], got[j])) << j;
          EXPECT_TRUE(same_bits(got1[j], v.dot(q1.data(), k.data() + j * stride, n))) << j;
        }
        std::vector<float> w = random_values(rows, 5);
        w[rows / 2] = 0.0f;  // skipped: 0 * inf would make NaN
        k[(rows / 2) * stride] = kInf;
        std::vector<float> out = random_values(n, 6), want = out;
        v.accumulate_rows(out.data(), k.data(), stride, w.data(), rows, n);
        for (uint64_t j = 0; j < rows; ++j)
          if (w[j] != 0.0f) v.axpy(want.data(), n, k.data() + j * stride, w[j]);
        for (uint64_t c = 0; c < n; ++c) EXPECT_TRUE(same_bits(out[c], want[c])) << c;
      }
    }
  }
}

TEST(SdpaVectorBodies, SoftmaxPiecesAgreeWithTheScalarBodies) {
  const SdpaVectorVariant& scalar = sdpa_vector_variants()[0];
  for (const SdpaVectorVariant& v : sdpa_vector_variants()) {
    if (!tier_available(v.tier)) continue;
    for (uint64_t n : {1, 3, 4, 7, 8, 9, 17, 64}) {
      SCOPED_TRACE(testing::Message() << v.name << " n=" << n);
      std::vector<float> x = random_values(n, 7, 30.0f);
      x[n / 2] = kNaN;
      if (n > 2) x[1] = -kInf, x[2] = 120.0f;  // underflow to 0 and a huge exponential
      const float m = v.max_ignoring_nan(x.data(), n);
      EXPECT_TRUE(same_bits(m, scalar.max_ignoring_nan(x.data(), n)));
      std::vector<float> got(n), want(n);
      v.exp_shifted(x.data(), n, 2.5f, got.data());
      scalar.exp_shifted(x.data(), n, 2.5f, want.data());
      for (uint64_t j = 0; j < n; ++j) {
        if (std::isnan(want[j])) {
          EXPECT_TRUE(std::isnan(got[j])) << j;
          continue;
        }
        if (std::isinf(want[j])) {
          EXPECT_EQ(got[j], want[j]) << j;
          continue;
        }
        // An f64 exponential rounded to f32: at most one f32 rounding apart.
        EXPECT_LE(std::fabs(got[j] - want[j]), std::fabs(want[j]) * 1.2e-7f) << j << " x=" << x[j];
      }
      std::vector<float> a = x, b = x;
      v.scale(a.data(), n, 0.3f);
      v.divide(b.data(), n, 7.0f);
      for (uint64_t j = 0; j < n; ++j) {
        EXPECT_TRUE(same_bits(a[j], x[j] * 0.3f)) << j;
        EXPECT_TRUE(same_bits(b[j], x[j] / 7.0f)) << j;
      }
    }
    std::vector<float> only_nan(5, kNaN);
    EXPECT_EQ(v.max_ignoring_nan(only_nan.data(), 5), -kInf) << v.name;
  }
}

TEST(SdpaVectorBodies, TwoRowAccumulationIsTwoOneRowAccumulations) {
  for (const SdpaVectorVariant& v : sdpa_vector_variants()) {
    if (!tier_available(v.tier)) continue;
    for (uint64_t n : {5, 8, 40, 128, 136}) {
      SCOPED_TRACE(testing::Message() << v.name << " n=" << n);
      const uint64_t rows = 6, stride = n + 1;
      std::vector<float> vals = random_values(rows * stride, 8);
      std::vector<float> w0 = random_values(rows, 9), w1 = random_values(rows, 10);
      w0[1] = 0.0f, w1[3] = 0.0f, w0[4] = w1[4] = 0.0f;
      vals[1 * stride] = kInf;  // only row 1's zero weight keeps it out
      std::vector<float> o0 = random_values(n, 11), o1 = random_values(n, 12), e0 = o0, e1 = o1;
      v.accumulate_rows2(o0.data(), o1.data(), vals.data(), stride, w0.data(), w1.data(), rows, n);
      v.accumulate_rows(e0.data(), vals.data(), stride, w0.data(), rows, n);
      v.accumulate_rows(e1.data(), vals.data(), stride, w1.data(), rows, n);
      EXPECT_EQ(std::memcmp(o0.data(), e0.data(), n * 4), 0);
      EXPECT_EQ(std::memcmp(o1.data(), e1.data(), n * 4), 0);
    }
  }
}

// ---- A double-precision reference of one attention row ----

struct RefRow {
  std::vector<double> logits;  // final logits, before softmax
  double sink = -INFINITY;
  bool has_sink = false;
};

std::vector<double> reference_output(const RefRow& row, const float* v, uint64_t dv) {
  double m = -INFINITY;
  for (double x : row.logits)
    if (x > m) m = x;
  if (row.has_sink && row.sink > m) m = row.sink;
  std::vector<double> out(dv, 0.0);
  if (row.logits.empty() || m == -INFINITY) return out;
  double sum = row.has_sink ? std::exp(row.sink - m) : 0.0;
  std::vector<double> w(row.logits.size());
  for (size_t j = 0; j < w.size(); ++j) sum += w[j] = std::exp(row.logits[j] - m);
  for (size_t j = 0; j < w.size(); ++j)
    for (uint64_t c = 0; c < dv; ++c) out[c] += w[j] / sum * v[j * dv + c];
  return out;
}

double ref_dot(const float* a, const float* b, uint64_t n) {
  double s = 0;
  for (uint64_t i = 0; i < n; ++i) s += double{a[i]} * b[i];
  return s;
}

void expect_close(std::span<const float> got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t c = 0; c < got.size(); ++c) {
    if (std::isnan(want[c])) {
      EXPECT_TRUE(std::isnan(got[c])) << c;
      continue;
    }
    EXPECT_NEAR(got[c], want[c], tol * (1 + std::abs(want[c]))) << c;
  }
}

// ---- Batch problems: the serial and parallel paths against the reference ----

struct Problem {
  uint64_t b = 1, hq = 1, hkv = 1, sq = 1, skv = 1, dk = 8, dv = 8;
  SdpaOptions opt;
  std::vector<float> q, k, v;
  std::function<float(uint64_t, uint64_t, uint64_t, uint64_t)> bias;  // empty: none
  std::function<float(uint64_t, uint64_t, uint64_t)> mask;

  Problem& fill(uint32_t seed) {
    q = random_values(b * hq * sq * dk, seed);
    k = random_values(b * hkv * skv * dk, seed + 1);
    v = random_values(b * hkv * skv * dv, seed + 2);
    return *this;
  }
  SdpaInputs inputs() const { return {q, k, v, b, hq, hkv, sq, skv, dk, dv}; }
};

// Dims in the order b, hq, hkv, sq, skv, dk, dv; random q, k and v.
Problem make_problem(std::array<uint64_t, 7> d, uint32_t seed) {
  Problem p;
  p.b = d[0], p.hq = d[1], p.hkv = d[2], p.sq = d[3], p.skv = d[4], p.dk = d[5], p.dv = d[6];
  return p.fill(seed);
}

class FnBias final : public SdpaBias {
 public:
  explicit FnBias(const Problem& p) : p_(p) {}
  float value(uint64_t b, uint64_t h, uint64_t i, uint64_t j) const override {
    return p_.bias ? p_.bias(b, h, i, j) : 0.0f;
  }
  bool is_empty() const override { return !p_.bias; }

 private:
  const Problem& p_;
};

class FnMask final : public SdpaMask {
 public:
  explicit FnMask(const Problem& p) : p_(p) {}
  float value(uint64_t b, uint64_t i, uint64_t j) const override { return p_.mask ? p_.mask(b, i, j) : 0.0f; }
  bool is_empty() const override { return !p_.mask; }

 private:
  const Problem& p_;
};

// The whole batch in double precision, by the rules' order of terms.
std::vector<double> reference_batch(const Problem& p) {
  std::vector<double> out;
  const uint64_t g = p.hq / p.hkv;
  for (uint64_t b = 0; b < p.b; ++b)
    for (uint64_t h = 0; h < p.hq; ++h)
      for (uint64_t i = 0; i < p.sq; ++i) {
        RefRow row;
        const uint64_t base = (b * p.hkv + h / g) * p.skv;
        const float* q = p.q.data() + ((b * p.hq + h) * p.sq + i) * p.dk;
        for (uint64_t j = 0; j < p.skv; ++j) {
          double s = ref_dot(q, p.k.data() + (base + j) * p.dk, p.dk) * p.opt.scale;
          if (p.opt.softcap_enabled) s = std::tanh(s / p.opt.softcap) * p.opt.softcap;
          s += (p.bias ? p.bias(b, h, i, j) : 0.0) + (p.mask ? p.mask(b, i, j) : 0.0);
          if (p.opt.causal && int64_t(j) > int64_t(i) + p.opt.causal_offset) s = p.opt.masked_value;
          row.logits.push_back(s);
        }
        bool any_nan = false;
        for (double x : row.logits) any_nan |= std::isnan(x);
        bool all_nan = any_nan;
        for (double x : row.logits) all_nan &= std::isnan(x);
        std::vector<double> r = reference_output(row, p.v.data() + base * p.dv, p.dv);
        if (any_nan && !all_nan) r.assign(p.dv, NAN);
        out.insert(out.end(), r.begin(), r.end());
      }
  return out;
}

// Both batch paths, and the dispatcher, against the reference.
void check_batch(const Problem& p, double tol = 3e-5) {
  FnBias bias(p);
  FnMask mask(p);
  const uint64_t n = p.b * p.hq * p.sq * p.dv;
  std::vector<double> want = reference_batch(p);
  std::vector<float> serial(n, kNaN), parallel(n, kNaN), any(n, kNaN);
  sdpa_attend_batch_serial(p.inputs(), p.opt, bias, mask, serial, QkCapture{});
  sdpa_attend_batch_parallel(p.inputs(), p.opt, bias, mask, parallel);
  sdpa_attend_batch(p.inputs(), p.opt, bias, mask, any, QkCapture{});
  {
    SCOPED_TRACE("serial");
    expect_close(serial, want, tol);
  }
  {
    SCOPED_TRACE("parallel");
    expect_close(parallel, want, tol);
  }
  {
    SCOPED_TRACE("dispatch");
    expect_close(any, want, tol);
  }
}

struct BatchCase {
  const char* name;
  std::function<Problem()> make;
};

TEST(SdpaBatch, EdgeCasesAgainstTheReference) {
  const std::vector<BatchCase> cases = {
      {"plain rows", [] { return make_problem({2, 4, 2, 3, 5, 16, 8}, 1); }},
      {"no keys: zero rows", [] { return make_problem({2, 2, 1, 3, 0, 8, 8}, 2); }},
      {"every key masked by -inf: zero rows",
       [] {
         Problem p = make_problem({1, 2, 2, 2, 4, 8, 8}, 3);
         p.mask = [](uint64_t, uint64_t, uint64_t) { return -kInf; };
         return p;
       }},
      {"finite masked value hides every key: not special",
       [] {
         Problem p = make_problem({1, 1, 1, 2, 3, 8, 8}, 4);
         p.opt.causal = true;
         p.opt.causal_offset = -5;
         p.opt.masked_value = std::numeric_limits<float>::lowest();
         return p;
       }},
      {"a NaN logit makes its row NaN",
       [] {
         Problem p = make_problem({1, 2, 1, 2, 4, 8, 8}, 5);
         p.k[2 * 8 + 3] = kNaN;  // key 2 of head 0
         return p;
       }},
      {"a row of only NaN logits is fully masked",
       [] {
         Problem p = make_problem({1, 1, 1, 2, 3, 8, 8}, 6);
         p.mask = [](uint64_t, uint64_t i, uint64_t) { return i == 0 ? kNaN : 0.0f; };
         return p;
       }},
      {"causal, offset 0: the lower triangle",
       [] {
         Problem p = make_problem({1, 2, 1, 4, 4, 8, 8}, 7);
         p.opt.causal = true;
         return p;
       }},
      {"causal, offset Skv - Sq: the last query sees every key",
       [] {
         Problem p = make_problem({1, 2, 1, 2, 5, 8, 8}, 8);
         p.opt.causal = true;
         p.opt.causal_offset = 3;
         return p;
       }},
      {"causal, negative offset: the first queries see nothing",
       [] {
         Problem p = make_problem({1, 1, 1, 4, 4, 8, 8}, 9);
         p.opt.causal = true;
         p.opt.causal_offset = -2;
         return p;
       }},
      {"soft cap and split scale",
       [] {
         Problem p = make_problem({1, 4, 1, 2, 6, 24, 16}, 10);
         p.opt.softcap_enabled = true;
         p.opt.softcap = 1.5f;
         p.opt.split_scale = true;
         p.opt.scale = 0.3f;
         return p;
       }},
      {"bias per batch and head, mask per batch",
       [] {
         Problem p = make_problem({2, 2, 1, 3, 4, 8, 8}, 11);
         p.bias = [](uint64_t b, uint64_t h, uint64_t i, uint64_t j) { return 0.1f * b - 0.3f * h + 0.05f * (i * j); };
         p.mask = [](uint64_t b, uint64_t i, uint64_t j) { return j == 3 - b ? -kInf : 0.02f * i; };
         return p;
       }},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    check_batch(c.make());
  }
}

TEST(SdpaBatch, BroadcastBiasIndexesItsExtents) {
  const uint64_t sq = 2, skv = 3;
  std::vector<float> data(2 * 1 * sq * skv);
  for (size_t i = 0; i < data.size(); ++i) data[i] = float(i);
  BroadcastBias per_batch(data, 2, 1, sq, skv);
  EXPECT_EQ(per_batch.value(1, 5, 1, 2), 11.0f);  // every head reads head 0
  BroadcastBias shared(std::span<const float>(data).first(sq * skv), 1, 1, sq, skv);
  EXPECT_EQ(shared.value(7, 3, 1, 0), 3.0f);
  EXPECT_FALSE(shared.is_empty());
  EXPECT_THROW(per_batch.value(2, 0, 0, 0), support::InternalFault);
}

TEST(SdpaBatch, HeadsOfOneGroupReadOneKvHead) {
  Problem p = make_problem({1, 4, 2, 1, 3, 8, 8}, 12);
  // Heads 0 and 1 use KV head 0, heads 2 and 3 KV head 1: equal queries
  // within a group give equal rows.
  std::copy(p.q.begin(), p.q.begin() + 8, p.q.begin() + 8);
  std::copy(p.q.begin(), p.q.begin() + 8, p.q.begin() + 16);
  std::vector<float> out(4 * 8, kNaN);
  NoSdpaBias nb;
  NoSdpaMask nm;
  sdpa_attend_batch_parallel(p.inputs(), p.opt, nb, nm, out);
  for (int c = 0; c < 8; ++c) {
    EXPECT_TRUE(same_bits(out[c], out[8 + c]));
    EXPECT_NE(out[c], out[16 + c]);
  }
  check_batch(p);
}

TEST(SdpaBatch, CaptureModesShowEachStage) {
  Problem p = make_problem({1, 1, 1, 2, 3, 8, 8}, 13);
  p.opt.causal = true;
  p.opt.masked_value = -1000.0f;
  NoSdpaBias nb;
  NoSdpaMask nm;
  auto capture = [&](uint8_t mode) {
    std::vector<float> buf(2 * 3, kNaN), out(2 * 8);
    sdpa_attend_batch_serial(p.inputs(), p.opt, nb, nm, out, QkCapture{buf, mode});
    return buf;
  };
  EXPECT_EQ(capture(0), capture(1));  // no soft cap: the same scores
  std::vector<float> logits = capture(2);
  EXPECT_EQ(logits[1], -1000.0f);  // query 0 does not see keys 1 and 2
  EXPECT_EQ(logits[2], -1000.0f);
  EXPECT_EQ(logits[5], -1000.0f);
  std::vector<float> w = capture(3);
  EXPECT_NEAR(w[0] + w[1] + w[2], 1.0f, 1e-6);
  p.opt.softcap_enabled = true;
  p.opt.softcap = 0.5f;
  std::vector<float> raw = capture(0), capped = capture(1);
  EXPECT_NE(raw[0], capped[0]);
  EXPECT_FLOAT_EQ(capped[0], std::tanh(raw[0] / 0.5f) * 0.5f);
}

TEST(SdpaBatch, ParallelRowsMatchInlineRowsBitForBit) {
  // Large enough to leave the calling thread: 2 x 8 x 64 rows of 256 keys.
  Problem p = make_problem({2, 8, 2, 64, 256, 64, 64}, 14);
  p.opt.causal = true;
  p.opt.causal_offset = 192;
  p.opt.scale = 0.125f;
  NoSdpaBias nb;
  NoSdpaMask nm;
  std::vector<float> parallel(2 * 8 * 64 * 64, kNaN), one_by_one(parallel.size(), kNaN);
  sdpa_attend_batch_parallel(p.inputs(), p.opt, nb, nm, parallel);
  std::vector<float> scores(256);
  for (uint64_t r = 0; r < 2 * 8 * 64; ++r)
    sdpa_attend_row(r, p.inputs(), p.opt, nb, nm, 0.125f, 4, scores,
                    std::span<float>(one_by_one).subspan(r * 64, 64));
  EXPECT_EQ(std::memcmp(parallel.data(), one_by_one.data(), parallel.size() * 4), 0);
}

TEST(SdpaBatch, ScalarAndVectorTiersAgreeToRounding) {
  if (!tier_available(support::IsaTier::Avx2)) GTEST_SKIP() << "no AVX2";
  Problem p = make_problem({1, 4, 2, 5, 37, 40, 24}, 15);
  p.opt.causal = true;
  p.opt.causal_offset = 32;
  NoSdpaBias nb;
  NoSdpaMask nm;
  std::vector<float> vec(4 * 5 * 24), scalar(vec.size());
  sdpa_attend_batch(p.inputs(), p.opt, nb, nm, vec, QkCapture{});
  support::set_isa_cap_for_testing(support::IsaTier::Scalar);
  sdpa_attend_batch(p.inputs(), p.opt, nb, nm, scalar, QkCapture{});
  support::clear_isa_cap_for_testing();
  for (size_t c = 0; c < vec.size(); ++c) EXPECT_NEAR(vec[c], scalar[c], 2e-6 * (1 + std::abs(vec[c])));
}

// ---- Key-range entries ----

struct RangeProblem {
  uint64_t keys = 40, dk = 24, dv = 16, start = 0, end = 40;
  RangeScoring scoring{0.2f, false, 0.0f};
  std::vector<float> q, k, v;

  RangeProblem& fill(uint32_t seed) {
    q = random_values(dk, seed);
    k = random_values(keys * dk, seed + 1, 2.0f);
    v = random_values(keys * dv, seed + 2);
    return *this;
  }
  KvRange range() const { return {k, v, start, end}; }
  RefRow ref_row(const float* sink) const {
    RefRow row;
    for (uint64_t j = start; j < end; ++j) {
      double s = ref_dot(q.data(), k.data() + j * dk, dk) * scoring.scale;
      if (scoring.softcap_enabled) s = std::tanh(s / scoring.softcap) * scoring.softcap;
      row.logits.push_back(s);
    }
    if (sink) row.has_sink = true, row.sink = *sink;
    return row;
  }
  std::vector<double> want(const float* sink) const {
    return reference_output(ref_row(sink), v.data() + start * dv, dv);
  }
};

// The key range split into pieces as the split-KV strategy cuts it, each
// piece a partial, merged with an optional sink piece.
std::vector<float> split_and_merge(const RangeProblem& p, uint64_t pieces, const float* sink) {
  const uint64_t len = p.end - p.start, q = len / pieces, m = len % pieces;
  std::vector<PartialSoftmaxStats> stats(pieces + (sink ? 1 : 0));
  std::vector<double> accs(stats.size() * p.dv, 0.0);
  for (uint64_t e = 0; e < pieces; ++e) {
    uint64_t from = p.start + std::min(e, m) + e * q;
    KvRange r{p.k, p.v, from, from + q + (e < m ? 1 : 0)};
    stats[e] = sdpa_attend_partial(p.q, r, p.scoring, std::span<double>(accs).subspan(e * p.dv, p.dv));
  }
  if (sink) stats[pieces] = {double{*sink}, 1.0};
  std::vector<float> out(p.dv, kNaN);
  sdpa_combine_partials(stats, accs, p.dv, out);
  return out;
}

TEST(SdpaKeyRange, EntriesAgainstTheReference) {
  const float big = 60.0f, none = -kInf, some = 0.7f;
  struct Case {
    const char* name;
    uint64_t start, end;
    bool softcap;
    const float* sink;
  };
  const std::vector<Case> cases = {
      {"whole range", 0, 40, false, nullptr},
      {"a window", 13, 29, false, nullptr},
      {"one key", 7, 8, false, nullptr},
      {"soft cap", 0, 40, true, nullptr},
      {"a sink", 3, 40, false, &some},
      {"a sink far above every logit", 0, 40, false, &big},
      {"a sink of -inf", 5, 17, false, &none},
      {"an empty range", 9, 9, false, nullptr},
      {"an empty range with a sink", 9, 9, false, &some},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeProblem p = RangeProblem{}.fill(21);
    p.start = c.start;
    p.end = c.end;
    if (c.softcap) p.scoring = {0.2f, true, 1.25f};
    std::vector<double> want = p.want(c.sink);
    std::vector<float> row(p.dv, kNaN);
    sdpa_attend_kv_range(p.q, p.range(), p.scoring, c.sink, row);
    expect_close(row, want, 2e-6);
    for (uint64_t pieces : {1, 3, 4}) expect_close(split_and_merge(p, pieces, c.sink), want, 2e-6);
  }
}

TEST(SdpaKeyRange, SinksTakeMassWithoutValues) {
  RangeProblem p = RangeProblem{}.fill(22);
  for (float& x : p.v) x = 1.0f;  // every weighted sum is the sum of weights
  std::vector<float> plain(p.dv), sunk(p.dv), drowned(p.dv), unsunk(p.dv);
  const float sink = 0.5f, huge = 1e4f, never = -kInf;
  sdpa_attend_kv_range(p.q, p.range(), p.scoring, nullptr, plain);
  sdpa_attend_kv_range(p.q, p.range(), p.scoring, &sink, sunk);
  sdpa_attend_kv_range(p.q, p.range(), p.scoring, &huge, drowned);
  sdpa_attend_kv_range(p.q, p.range(), p.scoring, &never, unsunk);
  EXPECT_NEAR(plain[0], 1.0f, 1e-6);
  EXPECT_LT(sunk[0], 1.0f);
  EXPECT_EQ(drowned[0], 0.0f);
  EXPECT_EQ(std::memcmp(plain.data(), unsunk.data(), p.dv * 4), 0);  // -inf changes nothing
}

TEST(SdpaKeyRange, EmptyPiecesMergeToZeros) {
  RangeProblem p = RangeProblem{}.fill(23);
  std::vector<double> acc(p.dv, 5.0);
  PartialSoftmaxStats s = sdpa_attend_partial(p.q, KvRange{p.k, p.v, 4, 4}, p.scoring, acc);
  EXPECT_EQ(s.max, -INFINITY);
  EXPECT_EQ(s.sum, 0.0);
  EXPECT_EQ(acc, std::vector<double>(p.dv, 0.0));
  std::vector<PartialSoftmaxStats> stats(2, s);
  std::vector<double> accs(2 * p.dv, 0.0);
  std::vector<float> out(p.dv, kNaN);
  sdpa_combine_partials(stats, accs, p.dv, out);
  EXPECT_EQ(out, std::vector<float>(p.dv, 0.0f));
}

TEST(SdpaKeyRange, GroupedRowsAreSingleRowsBitForBit) {
  // 3 rows over 200 keys of D = 128: several key tiles (32 keys) and value
  // tiles (32 keys), a window that starts inside a tile.
  const uint64_t count = 3, dk = 128, dv = 128, keys = 200;
  std::vector<float> q = random_values(count * dk, 31), k = random_values(keys * dk, 32);
  std::vector<float> v = random_values(keys * dv, 33), sinks = {0.3f, -kInf, 9.0f};
  RangeScoring sc{0.09f, true, 2.0f};
  for (bool with_sinks : {false, true}) {
    SCOPED_TRACE(with_sinks ? "sinks" : "no sinks");
    KvRange range{k, v, 5, 187};
    std::vector<float> grouped(count * dv, kNaN), scratch;
    sdpa_attend_group_tiled(q, range, sc, count, dk, dv, with_sinks ? sinks : std::vector<float>{},
                            grouped, scratch);
    for (uint64_t i = 0; i < count; ++i) {
      std::vector<float> row(dv, kNaN);
      sdpa_attend_kv_range(std::span<const float>(q).subspan(i * dk, dk), range, sc,
                           with_sinks ? &sinks[i] : nullptr, row);
      EXPECT_EQ(std::memcmp(row.data(), grouped.data() + i * dv, dv * 4), 0) << "row " << i;
    }
  }
  std::vector<float> empty(count * dv, kNaN), scratch;
  sdpa_attend_group_tiled(q, KvRange{k, v, 9, 9}, sc, count, dk, dv, sinks, empty, scratch);
  EXPECT_EQ(empty, std::vector<float>(count * dv, 0.0f));
}

TEST(SdpaKeyRange, RowsOfTheirOwnRangesAreSingleRowsBitForBit) {
  // Causal rows of one KV head at neighbouring positions, each with its own
  // window, sharing key and value tiles: every row is its kv_range alone.
  const uint64_t dk = 64, dv = 64, keys = 150;
  std::vector<float> q = random_values(5 * dk, 41), k = random_values(keys * dk, 42);
  std::vector<float> v = random_values(keys * dv, 43), sinks = {1.5f, -0.5f, 0.0f, 2.0f, -3.0f};
  const std::array<std::pair<uint64_t, uint64_t>, 5> ranges{
      {{0, 146}, {0, 147}, {100, 148}, {148, 148}, {3, 150}}};
  RangeScoring sc{0.125f, false, 0.0f};
  std::vector<float> got(5 * dv, kNaN);
  std::vector<RangeRow> rows;
  for (uint64_t i = 0; i < 5; ++i)
    rows.push_back({std::span<const float>(q).subspan(i * dk, dk), ranges[i].first, ranges[i].second,
                    i % 2 == 0 ? &sinks[i] : nullptr, std::span<float>(got).subspan(i * dv, dv)});
  std::vector<float> scratch;
  sdpa_attend_rows_tiled(rows, k, v, sc, scratch);
  for (uint64_t i = 0; i < 5; ++i) {
    std::vector<float> want(dv, kNaN);
    sdpa_attend_kv_range(rows[i].q, KvRange{k, v, ranges[i].first, ranges[i].second}, sc,
                         rows[i].sink, want);
    EXPECT_EQ(std::memcmp(want.data(), got.data() + i * dv, dv * 4), 0) << "row " << i;
  }
  EXPECT_EQ(std::vector<float>(got.begin() + 3 * dv, got.begin() + 4 * dv), std::vector<float>(dv, 0.0f));
}

TEST(SdpaKeyRange, SlicesPastTheirBuffersAreInternalFaults) {
  RangeProblem p = RangeProblem{}.fill(24);
  std::vector<float> row(p.dv);
  EXPECT_THROW(sdpa_attend_kv_range(p.q, KvRange{p.k, p.v, 30, 41}, p.scoring, nullptr, row),
               support::InternalFault);
  EXPECT_THROW(sdpa_attend_kv_range(p.q, KvRange{p.k, p.v, 8, 7}, p.scoring, nullptr, row),
               support::InternalFault);
  Problem b = make_problem({1, 2, 1, 2, 3, 8, 8}, 25);
  std::vector<float> short_out(2 * 2 * 8 - 1);
  NoSdpaBias nb;
  NoSdpaMask nm;
  EXPECT_THROW(sdpa_attend_batch_parallel(b.inputs(), b.opt, nb, nm, short_out), support::InternalFault);
  b.hkv = 3;  // more KV heads than query heads
  EXPECT_THROW(sdpa_attend_batch_serial(b.inputs(), b.opt, nb, nm, short_out, QkCapture{}),
               support::InternalFault);
}

TEST(SdpaThreadScores, ListsAboveTheKeepLimitAreNotKept) {
  return_thread_scores(std::vector<float>(100));
  EXPECT_GE(take_thread_scores(10).capacity(), 100u);  // kept, reused
  std::vector<float> big(kThreadScoresKeep + 1);
  return_thread_scores(std::move(big));
  std::vector<float> next = take_thread_scores(3);
  EXPECT_LT(next.capacity(), kThreadScoresKeep);  // the large list was freed
  EXPECT_EQ(next, std::vector<float>(3, 0.0f));
}

}  // namespace
}  // namespace dovra::ep_cpu
