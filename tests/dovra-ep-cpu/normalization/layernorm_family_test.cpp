// LayerNormalization, RMSNormalization, SimplifiedLayerNormalization,
// SkipLayerNormalization, SkipSimplifiedLayerNormalization and FastGelu:
// row bodies of every ISA tier against the portable ones, and the operators
// through the CPU provider's registry against double-precision references
// and the edge cases users meet.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/layernorm/layernorm.hpp"
#include "dovra-ep-cpu/kernels/rmsnorm/rmsnorm.hpp"
#include "dovra-ep-cpu/kernels/skip_norm/skip_norm.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-support/cpu_features.hpp"
#include "kernel_test_tensors.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using Attr = ir::AttributeValue;
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> random_values(size_t n, uint32_t seed) {
  return kernel_test::uniform_values(n, seed, -2.0f, 2.0f);
}

bool tier_available(support::IsaTier t) { return support::detected_isa_tier() >= t; }

// ---- row bodies -------------------------------------------------------------

TEST(RmsRows, VariantsAgreeWithThePortableBodies) {
  for (size_t n : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1001}) {
    std::vector<float> x = random_values(n, 1), s = random_values(n, 2), b = random_values(n, 3);
    float want = sum_squares__scalar(x.data(), n);
    std::vector<float> y0(n), sum0(n);
    rms_scale_row__scalar(x.data(), y0.data(), s.data(), 0.37f, n);
    float want_skip = add_skip_sum_squares__scalar(x.data(), s.data(), b.data(), sum0.data(), n);
    for (const RmsRowVariant& v : rms_row_variants()) {
      if (!tier_available(v.tier)) continue;
      std::vector<float> y(n, kNaN);
      v.scale_row(x.data(), y.data(), s.data(), 0.37f, n);
      EXPECT_EQ(0, std::memcmp(y.data(), y0.data(), n * 4)) << v.name << " n=" << n;
      float got = v.sum_squares(x.data(), n);
      // The fused AVX-512 sum may differ in the last bits; the twins may not.
      if (v.tier == support::IsaTier::Avx512) EXPECT_NEAR(got, want, 1e-5f * want) << n;
      else EXPECT_EQ(got, want) << v.name << " n=" << n;
    }
    for (const AddSkipVariant& v : add_skip_variants()) {
      if (!tier_available(v.tier)) continue;
      std::vector<float> sum(n, kNaN);
      float got = v.body(x.data(), s.data(), b.data(), sum.data(), n);
      EXPECT_EQ(0, std::memcmp(sum.data(), sum0.data(), n * 4)) << v.name;
      if (v.tier == support::IsaTier::Avx512) EXPECT_NEAR(got, want_skip, 1e-5f * want_skip);
      else EXPECT_EQ(got, want_skip) << v.name << " n=" << n;
    }
  }
}

TEST(LayerNormRows, VectorPassGivesTheScalarBits) {
  if (!tier_available(support::IsaTier::Avx2)) GTEST_SKIP() << "no AVX2";
  for (size_t n : {1, 7, 8, 9, 100}) {
    std::vector<float> x = random_values(n, 4), s = random_values(n, 5), b = random_values(n, 6);
    for (const float* bias : {static_cast<const float*>(nullptr), static_cast<const float*>(b.data())}) {
      std::vector<float> want(n), got(n, kNaN);
      layer_norm_scale_row__scalar(x.data(), want.data(), n, 0.25f, 1.7f, s.data(), bias);
      layer_norm_scale_row__avx2(x.data(), got.data(), n, 0.25f, 1.7f, s.data(), bias);
      EXPECT_EQ(0, std::memcmp(want.data(), got.data(), n * 4)) << n;
    }
  }
}

// ---- operator harness ---------------------------------------------------------

using Tensor = kernel_test::T;

size_t width(DT t) { return t == DT::Float64 ? 8 : t == DT::Float32 ? 4 : 2; }
uint64_t count(const std::vector<uint64_t>& dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

Tensor tensor(std::vector<uint64_t> dims, const std::vector<float>& v, DT dtype = DT::Float32) {
  Tensor t{dtype, dims, kernel_test::row_major(dims), std::vector<uint8_t>(std::max<size_t>(v.size() * width(dtype), 1))};
  for (size_t i = 0; i < v.size(); ++i) {
    uint8_t* p = t.bytes.data() + i * width(dtype);
    if (dtype == DT::Float32) std::memcpy(p, &v[i], 4);
    else { uint16_t h = dtype == DT::Float16 ? f32_to_f16_value(v[i]) : f32_to_bf16_value(v[i]); std::memcpy(p, &h, 2); }
  }
  return t;
}
Tensor random_tensor(std::vector<uint64_t> dims, uint32_t seed, DT dtype = DT::Float32) {
  return tensor(dims, random_values(count(dims), seed), dtype);
}
Tensor out(std::vector<uint64_t> dims, DT dtype = DT::Float32) {
  return tensor(dims, std::vector<float>(count(dims), kNaN), dtype);
}
Tensor absent() { Tensor t; t.absent = true; return t; }

std::vector<float> values(const Tensor& t) {
  std::vector<float> v(count(t.dims));
  for (size_t i = 0; i < v.size(); ++i) {
    const uint8_t* p = t.bytes.data() + i * width(t.dtype);
    if (t.dtype == DT::Float32) std::memcpy(&v[i], p, 4);
    else { uint16_t h; std::memcpy(&h, p, 2); v[i] = t.dtype == DT::Float16 ? f16_to_f32_value(h) : bf16_to_f32_value(h); }
  }
  return v;
}

// The kernel, or the creation error's text.
ep::EpResult<std::unique_ptr<ep::Kernel>> create(const char* op, const char* domain, uint64_t opset,
                                                 std::map<std::string, Attr> attrs = {}) {
  static auto provider = cpu_provider_new();
  ir::Node node;
  node.name = "n";
  node.op_type = op;
  node.domain = domain;
  node.attributes = std::move(attrs);
  return provider->create_kernel(node, {}, opset);
}

// Runs op on the inputs into the outputs; "" or the error text.
std::string run(const char* op, const char* domain, uint64_t opset, std::vector<const Tensor*> in,
                std::vector<Tensor*> outs, std::map<std::string, Attr> attrs = {}) {
  auto k = create(op, domain, opset, std::move(attrs));
  if (k.is_err()) return k.error().display();
  std::vector<ep::TensorView> views;
  for (const Tensor* t : in)
    views.push_back(t->absent ? ep::TensorView::empty(DT::Float32)
                              : ep::TensorView::over(t->dtype, t->dims, t->strides, t->bytes.data(), t->bytes.size()));
  std::vector<ep::TensorViewMut> ov;
  for (Tensor* t : outs) ov.push_back(ep::TensorViewMut::over(t->dtype, t->dims, t->strides, t->bytes.data(), t->bytes.size()));
  auto r = k.value()->execute(views, ov);
  return r.is_ok() ? "" : r.error().display();
}

constexpr const char* kMs = "com.microsoft";
const std::string kFail = "kernel execution failed: ";

// ---- LayerNormalization -------------------------------------------------------

TEST(LayerNormOperator, MatchesTheReferenceWithStatistics) {
  Tensor x = random_tensor({4, 37}, 5), scale = random_tensor({37}, 6), bias = random_tensor({37}, 7);
  Tensor y = out({4, 37}), mean = out({4, 1}), inv = out({4, 1});
  ASSERT_EQ(run("LayerNormalization", "", 17, {&x, &scale, &bias}, {&y, &mean, &inv}), "");
  std::vector<float> xv = values(x), sv = values(scale), bv = values(bias), yv = values(y);
  for (int r = 0; r < 4; ++r) {
    double m = 0, var = 0;
    for (int j = 0; j < 37; ++j) m += xv[r * 37 + j];
    m /= 37;
    for (int j = 0; j < 37; ++j) var += (xv[r * 37 + j] - m) * (xv[r * 37 + j] - m);
    double iv = 1 / std::sqrt(var / 37 + 1e-5);
    EXPECT_NEAR(values(mean)[r], m, 1e-6);
    EXPECT_NEAR(values(inv)[r], iv, 1e-5 * iv);
    for (int j = 0; j < 37; ++j)
      EXPECT_NEAR(yv[r * 37 + j], (xv[r * 37 + j] - m) * iv * sv[j] + bv[j], 2e-5);
  }
}

TEST(LayerNormOperator, ConstantAndNanRows) {
  Tensor x = tensor({3, 4}, {2, 2, 2, 2, 1, kNaN, 3, 4, 5, 5, 5, 5}), s = tensor({4}, {1, 1, 1, 1}),
         b = tensor({4}, {1, 2, 3, 4});
  Tensor y = out({3, 4}), mean = out({3}), inv = out({3});
  ASSERT_EQ(run("LayerNormalization", kMs, 1, {&x, &s, &b}, {&y, &mean, &inv}), "");
  std::vector<float> yv = values(y);
  EXPECT_EQ(std::vector<float>(yv.begin(), yv.begin() + 4), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_NEAR(values(inv)[0], 316.22775f, 1e-3f);
  for (int j = 4; j < 8; ++j) EXPECT_TRUE(std::isnan(yv[j]));
  EXPECT_TRUE(std::isnan(values(mean)[1]) && std::isnan(values(inv)[1]));
  Tensor y0 = out({3, 4});
  ASSERT_EQ(run("LayerNormalization", "", 17, {&x, &s}, {&y0}, {{"epsilon", Attr{0.0f}}}), "");
  EXPECT_TRUE(std::isnan(values(y0)[0]));  // 0 * infinity
}

TEST(LayerNormOperator, RefusalsInTheirOrder) {
  Tensor x = random_tensor({2, 3}, 1), s3 = random_tensor({3}, 2), s4 = random_tensor({4}, 3);
  Tensor scalar = tensor({}, {1}), empty = tensor({2, 0}, {}), y = out({2, 3}), small_mean = out({3});
  Tensor y1 = out({1}), y0 = out({2, 0});
  EXPECT_EQ(run("LayerNormalization", "", 17, {&x, &s3}, {&y}, {{"axis", Attr{int64_t{2}}}}),
            kFail + "LayerNormalization: axis 2 out of range for rank 2");
  EXPECT_EQ(run("LayerNormalization", "", 17, {&scalar, &s3}, {&y1}),
            kFail + "LayerNormalization: axis -1 out of range for rank 0");
  EXPECT_EQ(run("LayerNormalization", "", 17, {&empty, &s3}, {&y0}),
            kFail + "LayerNormalization: empty normalization axis");
  EXPECT_EQ(run("LayerNormalization", "", 17, {&x, &s4, &s4}, {&y}),
            kFail + "LayerNormalization: scale has 4 elements, expected 3");
  EXPECT_EQ(run("LayerNormalization", "", 17, {&x, &s3, &s4}, {&y}),
            kFail + "LayerNormalization: bias has 4 elements, expected 3");
  EXPECT_EQ(run("LayerNormalization", "", 17, {&x, &s3}, {&y, &small_mean}),
            kFail + "LayerNormalization: output element count 3 does not match produced 2");
  EXPECT_FALSE(std::isnan(values(y)[0]));  // Y was written before the Mean failure
}

// ---- RMS family ---------------------------------------------------------------

TEST(RmsNormOperator, RowsScaleToUnitRms) {
  Tensor x = tensor({2, 4}, {1, 1, 1, 1, 2, 2, 2, 2}), s = tensor({4}, {1, 1, 1, 1}), y = out({2, 4});
  ASSERT_EQ(run("RMSNormalization", "", 23, {&x, &s}, {&y}, {{"epsilon", Attr{0.0f}}}), "");
  EXPECT_EQ(values(y), std::vector<float>(8, 1.0f));
  Tensor z = tensor({1, 4}, {0, 0, 0, 0}), zy = out({1, 4});
  ASSERT_EQ(run("RMSNormalization", "", 23, {&z, &s}, {&zy}), "");
  EXPECT_EQ(values(zy), std::vector<float>(4, 0.0f));
}

TEST(RmsNormOperator, BroadcastScalesMatchTheirExpandedForm) {
  Tensor x = random_tensor({2, 3, 4}, 9), s4 = random_tensor({4}, 10);
  Tensor s14 = tensor({1, 4}, values(s4)), s214 = random_tensor({2, 1, 4}, 11);
  Tensor a = out({2, 3, 4}), b = out({2, 3, 4}), c = out({2, 3, 4});
  ASSERT_EQ(run("RMSNormalization", "", 23, {&x, &s4}, {&a}), "");
  ASSERT_EQ(run("RMSNormalization", "", 23, {&x, &s14}, {&b}), "");
  EXPECT_EQ(values(a), values(b));
  ASSERT_EQ(run("RMSNormalization", "", 23, {&x, &s214}, {&c}), "");
  std::vector<float> xv = values(x), sv = values(s214), cv = values(c);
  for (int r = 0; r < 6; ++r) {
    double ss = 0;
    for (int j = 0; j < 4; ++j) ss += xv[r * 4 + j] * xv[r * 4 + j];
    double inv = 1 / std::sqrt(ss / 4 + 1e-5);
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(cv[r * 4 + j], xv[r * 4 + j] * inv * sv[(r / 3) * 4 + j], 1e-5);
  }
}

TEST(RmsNormOperator, Refusals) {
  Tensor x = random_tensor({2, 4}, 1), s3 = random_tensor({3}, 2), s3d = random_tensor({1, 1, 4}, 3);
  Tensor y = out({2, 4}), h = random_tensor({2, 4}, 4, DT::Float16), s4 = random_tensor({4}, 5);
  EXPECT_EQ(run("RMSNormalization", "", 23, {&x, &s3}, {&y}),
            kFail + "RMSNormalization: scale shape [3] not broadcastable to X shape [2, 4]");
  EXPECT_EQ(run("RMSNormalization", "", 23, {&x, &s3d}, {&y}),
            kFail + "RMSNormalization: scale rank 3 exceeds X rank 2");
  EXPECT_EQ(run("RMSNormalization", "", 23, {&x, &s4}, {&y}, {{"axis", Attr{int64_t{2}}}}),
            kFail + "RMSNormalization: axis 2 out of range for rank 2");
  EXPECT_EQ(run("RMSNormalization", "", 23, {&h, &s4}, {&y}),
            kFail + "RMSNormalization: output dtype Float32 must match X dtype Float16");
  EXPECT_EQ(run("SimplifiedLayerNormalization", kMs, 1, {&h, &s4}, {&y}), "");
  auto k = create("RMSNormalization", "", 23, {{"stash_type", Attr{int64_t{0}}}});
  ASSERT_TRUE(k.is_err());
  EXPECT_EQ(k.error().display(), kFail + "RMSNormalization: stash_type 0 unsupported (only 1 = float)");
}

TEST(SimplifiedLayerNormOperator, SecondOutputHoldsTheRowFactors) {
  Tensor x = tensor({2, 4}, {1, 1, 1, 1, 2, 2, 2, 2}), s = tensor({4}, {1, 1, 1, 1});
  Tensor y = out({2, 4}), inv = out({2, 1});
  ASSERT_EQ(run("SimplifiedLayerNormalization", "", 1, {&x, &s}, {&y, &inv}, {{"epsilon", Attr{0.0f}}}), "");
  EXPECT_EQ(values(inv), (std::vector<float>{1.0f, 0.5f}));
  EXPECT_EQ(values(y), std::vector<float>(8, 1.0f));
}

// ---- SkipSimplifiedLayerNormalization -----------------------------------------

// (x + skip[broadcast]) RMS-normalised with gamma, in double.
std::vector<double> skip_rms_reference(const Tensor& x, const Tensor& skip, const Tensor& gamma) {
  std::vector<float> xv = values(x), sk = values(skip), g = values(gamma);
  uint64_t h = x.dims.back(), rows = xv.size() / h;
  std::vector<uint64_t> sd = skip.dims;
  while (sd.size() < x.dims.size()) sd.insert(sd.begin(), 1);
  std::vector<double> y(xv.size());
  for (uint64_t i = 0; i < xv.size(); ++i) {
    uint64_t g_idx = i, off = 0, stride = 1;
    for (size_t d = x.dims.size(); d-- > 0;) {
      uint64_t c = g_idx % x.dims[d];
      g_idx /= x.dims[d];
      off += (sd[d] == 1 ? 0 : c) * stride;
      stride *= sd[d];
    }
    y[i] = double{xv[i]} + sk[off];
  }
  for (uint64_t r = 0; r < rows; ++r) {
    double ss = 0;
    for (uint64_t j = 0; j < h; ++j) ss += y[r * h + j] * y[r * h + j];
    double inv = 1 / std::sqrt(ss / h + 1e-5);
    for (uint64_t j = 0; j < h; ++j) y[r * h + j] *= inv * g[j];
  }
  return y;
}

TEST(SkipSimplifiedOperator, DirectAndBroadcastLayoutsMatchTheReference) {
  Tensor x = random_tensor({2, 3, 4}, 21), gamma = random_tensor({4}, 22);
  for (std::vector<uint64_t> sd : std::vector<std::vector<uint64_t>>{{2, 3, 4}, {4}, {1, 4}, {2, 1, 4}, {2, 3, 1}}) {
    Tensor skip = random_tensor(sd, 23), y = out({2, 3, 4}), mean = out({2, 3, 1}), inv = out({2, 3, 1}),
           sum = out({2, 3, 4});
    ASSERT_EQ(run("SkipSimplifiedLayerNormalization", kMs, 1, {&x, &skip, &gamma}, {&y, &mean, &inv, &sum}), "");
    std::vector<double> want = skip_rms_reference(x, skip, gamma);
    std::vector<float> got = values(y);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << sd.size() << " " << i;
    EXPECT_EQ(values(mean), std::vector<float>(6, 0.0f));
    EXPECT_FALSE(std::isnan(values(inv)[5]) || std::isnan(values(sum)[23]));
  }
}

TEST(SkipSimplifiedOperator, AbsentBiasAndFloat16SumOutput) {
  Tensor x = random_tensor({2, 4}, 31), skip = random_tensor({2, 4}, 32), g = random_tensor({4}, 33);
  Tensor a = out({2, 4}), b = out({2, 4}), c = out({2, 4}), sum16 = out({2, 4}, DT::Float16), none = absent();
  ASSERT_EQ(run("SkipSimplifiedLayerNormalization", kMs, 1, {&x, &skip, &g}, {&a}), "");
  ASSERT_EQ(run("SkipSimplifiedLayerNormalization", kMs, 1, {&x, &skip, &g, &none}, {&b}), "");
  EXPECT_EQ(values(a), values(b));
  Tensor m = out({2, 1}), i = out({2, 1});
  ASSERT_EQ(run("SkipSimplifiedLayerNormalization", kMs, 1, {&x, &skip, &g}, {&c, &m, &i, &sum16}), "");
  EXPECT_EQ(values(a), values(c));
  std::vector<float> xv = values(x), sv = values(skip), s16 = values(sum16);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(s16[k], f16_to_f32_value(f32_to_f16_value(xv[k] + sv[k])));
}

TEST(SkipSimplifiedOperator, Refusals) {
  const std::string op = kFail + "SkipSimplifiedLayerNormalization: ";
  Tensor x = random_tensor({2, 3, 4}, 1), skip = random_tensor({2, 3, 4}, 2), g = random_tensor({4}, 3);
  Tensor bad_skip = random_tensor({3, 4, 4}, 4), g22 = random_tensor({2, 2}, 5), b3 = random_tensor({3}, 6);
  Tensor y = out({2, 3, 4}), inv_flat = out({2, 3}), h0 = random_tensor({2, 0}, 7), y0 = out({2, 0});
  Tensor scalar = tensor({}, {1}), y1 = out({1});
  EXPECT_EQ(run("SkipSimplifiedLayerNormalization", kMs, 1, {&x, &bad_skip, &g}, {&y}),
            op + "skip shape [3, 4, 4] is not broadcastable to input shape [2, 3, 4]");
  EXPECT_EQ(run("SkipSimplifiedLayerNormalization", kMs, 1, {&x, &skip, &g22}, {&y}),
            op + "gamma must have shape [4], got [2, 2]");
  EXPECT_EQ(run("SkipSimplifiedLayerNormalization", kMs, 1, {&x, &skip, &g, &b3}, {&y}),
            op + "bias must have shape [4], got [3]");
  Tensor m = out({2, 3, 1});
  EXPECT_EQ(run("SkipSimplifiedLayerNormalization", kMs, 1, {&x, &skip, &g}, {&y, &m, &inv_flat}),
            op + "output 2 must have shape [2, 3, 1], got [2, 3]");
  EXPECT_TRUE(std::isnan(values(y)[0]));  // refused before anything was written
  EXPECT_EQ(run("SkipSimplifiedLayerNormalization", kMs, 1, {&h0, &h0, &g}, {&y0}),
            op + "hidden (last) dimension must be non-empty");
  EXPECT_EQ(run("SkipSimplifiedLayerNormalization", kMs, 1, {&scalar, &scalar, &g}, {&y1}),
            op + "input must have rank at least 1");
}

// ---- SkipLayerNormalization ---------------------------------------------------

TEST(SkipLayerNormOperator, ZeroRowsAndStatistics) {
  Tensor x = tensor({2, 4}, {1, -2, 3, 0.5f, 1, 2, 3, 4}), skip = tensor({2, 4}, {-1, 2, -3, -0.5f, 0, 0, 0, 0});
  Tensor g = tensor({4}, {1, 1, 1, 1}), beta = tensor({4}, {0.5f, 0, -1, 2});
  Tensor y = out({2, 4}), mean = out({2, 1}), inv = out({2, 1}), sum = out({2, 4});
  ASSERT_EQ(run("SkipLayerNormalization", kMs, 1, {&x, &skip, &g, &beta}, {&y, &mean, &inv, &sum}), "");
  std::vector<float> yv = values(y);
  EXPECT_EQ(std::vector<float>(yv.begin(), yv.begin() + 4), values(beta));
  EXPECT_EQ(values(mean)[0], 0.0f);
  EXPECT_EQ(values(inv)[0], 1000000.0f);
  EXPECT_EQ(values(sum), (std::vector<float>{0, 0, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(values(mean)[1], 2.5f);
}

TEST(SkipLayerNormOperator, TypesShapesAndOptionalInputs) {
  const std::string op = kFail + "SkipLayerNormalization: ";
  Tensor x = random_tensor({2, 4}, 1, DT::Float16), skip = random_tensor({2, 4}, 2, DT::Float16);
  Tensor g = random_tensor({4}, 3, DT::Float16), y32 = out({2, 4}), none = absent();
  EXPECT_EQ(run("SkipLayerNormalization", kMs, 1, {&x, &skip, &g, &none, &none}, {&y32}), "");
  Tensor m = out({2}), i = out({2}), s32 = out({2, 4});
  EXPECT_EQ(run("SkipLayerNormalization", kMs, 1, {&x, &skip, &g}, {&y32, &m, &i, &s32}),
            op + "output 3 must have dtype Float16, got Float32");
  Tensor fx = random_tensor({2, 4}, 4), fskip = random_tensor({1, 4}, 5), fg = random_tensor({4}, 6);
  EXPECT_EQ(run("SkipLayerNormalization", kMs, 1, {&fx, &fskip, &fg}, {&y32}),
            op + "skip must have the same shape as X");
  Tensor bias3 = random_tensor({3}, 7), fskip2 = random_tensor({2, 4}, 8);
  EXPECT_EQ(run("SkipLayerNormalization", kMs, 1, {&fx, &fskip2, &fg, &none, &bias3}, {&y32}),
            op + "bias has 3 elements, expected last dimension 4");
}

// ---- FastGelu -----------------------------------------------------------------

class FastGeluTiers : public ::testing::TestWithParam<support::IsaTier> {
 protected:
  void SetUp() override {
    if (!tier_available(GetParam())) GTEST_SKIP();
    support::set_isa_cap_for_testing(GetParam());
  }
  void TearDown() override { support::clear_isa_cap_for_testing(); }
};

TEST_P(FastGeluTiers, SpecialValuesOnShortAndLongRuns) {
  for (size_t n : {5u, 40u}) {  // below and above the vector body's minimum
    std::vector<float> v(n, 1.0f);
    v[0] = -kInf; v[1] = kInf; v[2] = kNaN; v[3] = 0.0f;
    Tensor x = tensor({n}, v), y = out({n});
    ASSERT_EQ(run("FastGelu", kMs, 1, {&x}, {&y}), "");
    std::vector<float> g = values(y);
    EXPECT_EQ(g[0], 0.0f);
    EXPECT_FALSE(std::signbit(g[0]));
    EXPECT_EQ(g[1], kInf);
    EXPECT_TRUE(std::isnan(g[2]));
    EXPECT_EQ(g[3], 0.0f);
    EXPECT_NEAR(g[4], 0.8411920f, 1e-6f);
  }
}

TEST_P(FastGeluTiers, HalfOutputsInChunksEqualTheScratchPath) {
  for (uint64_t n : {8223u, 8224u, 8255u, 16415u}) {
    Tensor x = random_tensor({n}, static_cast<uint32_t>(n), DT::Float16), y = out({n}, DT::Float16);
    ASSERT_EQ(run("FastGelu", kMs, 1, {&x}, {&y}), "");
    Tensor xf = tensor({n}, values(x)), yf = out({n});
    ASSERT_EQ(run("FastGelu", kMs, 1, {&xf}, {&yf}), "");
    std::vector<float> a = values(y), b = values(yf);
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(a[i], f16_to_f32_value(f32_to_f16_value(b[i]))) << n << " " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Tiers, FastGeluTiers,
                         ::testing::Values(support::IsaTier::Scalar, support::IsaTier::Avx2));

TEST(FastGeluOperator, BiasAndRefusals) {
  const std::string op = kFail + "FastGelu: ";
  Tensor x = random_tensor({2, 4}, 1), bias = random_tensor({4}, 2), y = out({2, 4}), y2 = out({2, 4});
  ASSERT_EQ(run("FastGelu", kMs, 1, {&x, &bias}, {&y}), "");
  std::vector<float> xv = values(x), bv = values(bias), shifted(8);
  for (int i = 0; i < 8; ++i) shifted[i] = xv[i] + bv[i % 4];
  Tensor xs = tensor({2, 4}, shifted);
  ASSERT_EQ(run("FastGelu", kMs, 1, {&xs}, {&y2}), "");
  EXPECT_EQ(values(y), values(y2));
  Tensor b3 = random_tensor({3}, 3), scalar = tensor({}, {1}), y1 = out({1}), b1 = random_tensor({1}, 4);
  EXPECT_EQ(run("FastGelu", kMs, 1, {&x, &b3}, {&y}), op + "bias has 3 elements, expected last dimension 4");
  EXPECT_EQ(run("FastGelu", kMs, 1, {&scalar, &b1}, {&y1}), op + "X must have rank at least 1");
  Tensor y16 = out({2, 4}, DT::Float16), b16 = random_tensor({4}, 5, DT::Float16);
  EXPECT_EQ(run("FastGelu", kMs, 1, {&x}, {&y16}),
            op + "input and output dtypes must all match (got input Float32, output Float16)");
  EXPECT_EQ(run("FastGelu", kMs, 1, {&x, &b16}, {&y}),
            op + "input and output dtypes must all match (got input Float32, output Float32)");
  Tensor y6 = out({6}), x8 = random_tensor({8}, 6);
  EXPECT_EQ(run("FastGelu", kMs, 1, {&x8}, {&y6}), op + "output element count 6 does not match produced 8");
}

}  // namespace
}  // namespace dovra::ep_cpu
