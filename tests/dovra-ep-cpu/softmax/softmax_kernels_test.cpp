// Softmax, LogSoftmax and Hardmax: the row bodies of every ISA tier against
// a double-precision reference, the row-chunk split, the scaled and masked
// rows, and the operators built through the CPU provider's registry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/softmax/softmax.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-support/cpu_features.hpp"
#include "kernel_test_tensors.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> random_values(size_t n, uint32_t seed, float lo = -8.0f, float hi = 8.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

std::vector<double> reference_softmax(const float* x, size_t n) {
  double m = -INFINITY, s = 0;
  for (size_t i = 0; i < n; ++i) m = std::max(m, double{x[i]});
  std::vector<double> y(n);
  for (size_t i = 0; i < n; ++i) s += y[i] = std::exp(double{x[i]} - m);
  for (double& v : y) v /= s;
  return y;
}

bool tier_available(support::IsaTier t) { return support::detected_isa_tier() >= t; }

TEST(SoftmaxRows, EveryVariantMatchesTheReferenceAcrossTileEdges) {
  for (const SoftmaxRowVariant& v : softmax_row_variants()) {
    if (!tier_available(v.tier)) continue;
    for (size_t n : {1, 7, 8, 9, 31, 32, 33, 1000, 4099}) {
      std::vector<float> x = random_values(n, static_cast<uint32_t>(n)), y(n, kNaN);
      v.row(x.data(), y.data(), n);
      std::vector<double> r = reference_softmax(x.data(), n);
      for (size_t i = 0; i < n; ++i)
        // One f32 sum over the row: its rounding grows with n.
        ASSERT_NEAR(y[i], r[i], (2e-6 + 2e-9 * n) * r[i] + 1e-12) << v.name << " n=" << n << " i=" << i;
    }
  }
}

TEST(SoftmaxRows, SpecialRowsOnEveryVariant) {
  struct Case { std::vector<float> x; std::vector<float> want; };  // NaN: every output NaN
  std::vector<Case> cases = {
      {{1.0f, kNaN, 2.0f, 3.0f, 0, 0, 0, 0, 1}, {kNaN}},
      {std::vector<float>(9, -kInf), {kNaN}},
      {{0, 1, kInf, 2, 3, 4, 5, 6, 7}, {kNaN}},
      {{3.5f}, {1.0f}},
  };
  for (const SoftmaxRowVariant& v : softmax_row_variants()) {
    if (!tier_available(v.tier)) continue;
    for (const Case& c : cases) {
      std::vector<float> y(c.x.size(), 0.5f);
      v.row(c.x.data(), y.data(), c.x.size());
      for (float f : y) {
        if (std::isnan(c.want[0])) EXPECT_TRUE(std::isnan(f)) << v.name;
        else EXPECT_EQ(f, c.want[0]) << v.name;
      }
    }
  }
}

TEST(SoftmaxRows, VectorBodyGivesExactZeroFarBelowTheMaximum) {
  if (!tier_available(support::IsaTier::Avx2)) GTEST_SKIP() << "no AVX2";
  std::vector<float> x(16, -100.0f), y(16, kNaN);
  x[0] = 0.0f;
  x[5] = -87.33654f;
  softmax_row__avx2(x.data(), y.data(), x.size());
  EXPECT_EQ(y[0], 1.0f);
  for (size_t i = 1; i < 16; ++i) EXPECT_EQ(y[i], 0.0f) << i;
}

TEST(SoftmaxRows, ParallelSplitGivesTheSerialBits) {
  for (uint64_t cols : {8192u, 777u, 4096u}) {
    uint64_t rows = cols == 8192 ? 2 : 64;
    std::vector<float> x = random_values(rows * cols, 7), y(x.size()), serial(x.size());
    softmax_axis(x, y, rows, cols, 1);
    softmax_rows(x, serial, cols);
    ASSERT_EQ(0, std::memcmp(y.data(), serial.data(), y.size() * 4)) << cols;
  }
}

TEST(LogSoftmaxRows, EveryVariantMatchesTheReferenceAcrossTileEdges) {
  for (const LogSoftmaxRowsVariant& v : log_softmax_rows_variants()) {
    if (!tier_available(v.tier)) continue;
    for (size_t n : {1, 7, 8, 9, 31, 32, 33, 1000, 4099}) {
      std::vector<float> x = random_values(n, static_cast<uint32_t>(n) + 11), y(n, kNaN);
      v.rows(x.data(), y.data(), 1, n);
      std::vector<double> r = reference_softmax(x.data(), n);
      for (size_t i = 0; i < n; ++i)
        ASSERT_NEAR(y[i], std::log(r[i]), 2e-5 + 1e-6 * std::abs(std::log(r[i])))
            << v.name << " n=" << n << " i=" << i;
    }
  }
}

TEST(LogSoftmaxRows, SpecialRowsOnEveryVariant) {
  struct Case { std::vector<float> x; float want; };  // NaN: every output NaN
  std::vector<Case> cases = {
      {{1.0f, kNaN, 2.0f, 3.0f, 0, 0, 0, 0, 1}, kNaN},
      {std::vector<float>(9, -kInf), kNaN},
      {{0, 1, kInf, 2, 3, 4, 5, 6, 7}, kNaN},
      {{3.5f}, 0.0f},
      {std::vector<float>(9, 2.0f), -std::log(9.0f)},
  };
  for (const LogSoftmaxRowsVariant& v : log_softmax_rows_variants()) {
    if (!tier_available(v.tier)) continue;
    for (const Case& c : cases) {
      std::vector<float> y(c.x.size(), 0.5f);
      v.rows(c.x.data(), y.data(), 1, c.x.size());
      for (float f : y) {
        if (std::isnan(c.want)) EXPECT_TRUE(std::isnan(f)) << v.name;
        else EXPECT_FLOAT_EQ(f, c.want) << v.name;
      }
    }
  }
}

TEST(LogSoftmaxRows, RowsSideBySideAndSplitOverThePoolGiveOneRowsBits) {
  for (const LogSoftmaxRowsVariant& v : log_softmax_rows_variants()) {
    if (!tier_available(v.tier)) continue;
    // Row counts that fill groups of eight, leave a part-filled group, a
    // group of four or single rows; lengths with and without a tail.
    for (uint64_t rows : {4u, 7u, 13u, 19u, 24u})
      for (uint64_t cols : {3u, 8u, 21u, 64u}) {
        std::vector<float> x = random_values(rows * cols, static_cast<uint32_t>(rows * cols));
        std::vector<float> y(x.size()), one(x.size());
        v.rows(x.data(), y.data(), rows, cols);
        for (uint64_t r = 0; r < rows; ++r)
          v.rows(x.data() + r * cols, one.data() + r * cols, 1, cols);
        ASSERT_EQ(0, std::memcmp(y.data(), one.data(), y.size() * 4))
            << v.name << " rows=" << rows << " cols=" << cols;
      }
  }
  // Large enough to split over the pool; 603 leaves a part-filled last group.
  for (auto [rows, cols] : {std::pair<uint64_t, uint64_t>{2, 8192}, {40, 8192}, {603, 777},
                            {64, 4096}}) {
    std::vector<float> x = random_values(rows * cols, 9), y(x.size()), serial(x.size());
    log_softmax_axis(x, y, rows, cols, 1);
    LogSoftmaxRowsFn each = best_log_softmax_rows();
    for (uint64_t r = 0; r < rows; ++r) each(x.data() + r * cols, serial.data() + r * cols, 1, cols);
    ASSERT_EQ(0, std::memcmp(y.data(), serial.data(), y.size() * 4)) << cols;
  }
}

TEST(SoftmaxAxis, NonLastAxisMatchesTheTransposedRows) {
  std::vector<float> x = random_values(15, 3), y(15), t(15), ty(15);  // [3, 5], axis 0
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 5; ++j) t[j * 3 + i] = x[i * 5 + j];
  softmax_axis(x, y, 1, 3, 5);
  for (int j = 0; j < 5; ++j) {
    std::vector<double> r = reference_softmax(&t[j * 3], 3);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(y[i * 5 + j], r[i], 1e-6);
  }
}

TEST(ScaledMaskedSoftmax, ScaleOneWithoutMaskIsPlainSoftmax) {
  std::vector<float> a = random_values(6 * 40, 11), b = a;
  scaled_masked_softmax_rows(a, 6, 40, SoftmaxMask{}, 1.0f);
  softmax_rows_in_place(b, 40);
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * 4));
}

TEST(ScaledMaskedSoftmax, BroadcastMaskRepeatsOverBatchAndHeads) {
  const uint64_t batch = 2, heads = 3, s = 4, k = 5, rows = batch * heads * s;
  std::vector<float> mask = random_values(s * k, 5, -2, 2);
  std::vector<uint64_t> dims{1, 1, s, k};
  std::vector<int64_t> strides{0, 0, static_cast<int64_t>(k), 1};
  std::vector<float> scores = random_values(rows * k, 9);
  std::vector<float> want(scores.size());
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t j = 0; j < k; ++j) {
      float p = scores[r * k + j] * 0.5f;
      want[r * k + j] = p + mask[(r % s) * k + j];
    }
  softmax_rows_in_place(want, k);
  scaled_masked_softmax_rows(scores, rows, k, SoftmaxMask{mask, strides, dims}, 0.5f);
  EXPECT_EQ(0, std::memcmp(scores.data(), want.data(), want.size() * 4));
  // A mask without dims adds its one value everywhere; a row-constant mask
  // (last stride 0) adds one value per row.
  std::vector<float> one{-1.0f}, a = random_values(2 * k, 2), b = a;
  scaled_masked_softmax_rows(a, 2, k, SoftmaxMask{one, {}, {}}, 2.0f);
  for (float& x : b) x = x * 2.0f + -1.0f;
  softmax_rows_in_place(b, k);
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * 4));
}

// ---- the operators ----------------------------------------------------------

using Tensor = kernel_test::T;

using kernel_test::row_major;

size_t width(DT t) { return t == DT::Float64 ? 8 : t == DT::Float32 ? 4 : 2; }

Tensor tensor(DT dtype, std::vector<uint64_t> dims, const std::vector<float>& values) {
  Tensor t{dtype, dims, row_major(dims), std::vector<uint8_t>(std::max<size_t>(values.size() * width(dtype), 1))};
  for (size_t i = 0; i < values.size(); ++i) {
    uint8_t* p = t.bytes.data() + i * width(dtype);
    if (dtype == DT::Float32) std::memcpy(p, &values[i], 4);
    else if (dtype == DT::Float64) { double d = values[i]; std::memcpy(p, &d, 8); }
    else { uint16_t h = dtype == DT::Float16 ? f32_to_f16_value(values[i]) : f32_to_bf16_value(values[i]); std::memcpy(p, &h, 2); }
  }
  return t;
}

Tensor nan_tensor(DT dtype, std::vector<uint64_t> dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  Tensor t = tensor(dtype, dims, std::vector<float>(n, kNaN));
  return t;
}

std::vector<float> values(const Tensor& t) {
  std::vector<float> v(t.bytes.size() / width(t.dtype));
  for (size_t i = 0; i < v.size(); ++i) {
    const uint8_t* p = t.bytes.data() + i * width(t.dtype);
    if (t.dtype == DT::Float32) std::memcpy(&v[i], p, 4);
    else if (t.dtype == DT::Float64) { double d; std::memcpy(&d, p, 8); v[i] = static_cast<float>(d); }
    else { uint16_t h; std::memcpy(&h, p, 2); v[i] = t.dtype == DT::Float16 ? f16_to_f32_value(h) : bf16_to_f32_value(h); }
  }
  return v;
}

std::unique_ptr<ep::Kernel> build(const char* op, uint64_t opset, std::optional<int64_t> axis = {}) {
  static auto provider = cpu_provider_new();
  ir::Node node;
  node.name = "n";
  node.op_type = op;
  if (axis) node.attributes["axis"] = ir::AttributeValue{*axis};
  auto k = provider->create_kernel(node, {}, opset);
  EXPECT_TRUE(k.is_ok());
  return k.is_ok() ? std::move(k).value() : nullptr;
}

// Runs and answers the error text ("" on success).
std::string run(const ep::Kernel& k, const Tensor& in, Tensor& out) {
  ep::TensorView v = ep::TensorView::over(in.dtype, in.dims, in.strides, in.bytes.data(), in.bytes.size());
  ep::TensorViewMut o = ep::TensorViewMut::over(out.dtype, out.dims, out.strides, out.bytes.data(), out.bytes.size());
  auto r = k.execute(std::span<const ep::TensorView>(&v, 1), std::span<ep::TensorViewMut>(&o, 1));
  return r.is_ok() ? "" : r.error().display();
}

TEST(SoftmaxOperator, OpsetDecidesBetweenBlockAndAxis) {
  std::vector<float> x = random_values(24, 4);
  Tensor in = tensor(DT::Float32, {2, 3, 4}, x);
  Tensor legacy = nan_tensor(DT::Float32, {2, 3, 4}), modern = legacy;
  ASSERT_EQ(run(*build("Softmax", 11), in, legacy), "");
  ASSERT_EQ(run(*build("Softmax", 13), in, modern), "");
  std::vector<float> a = values(legacy), b = values(modern);
  for (int blk = 0; blk < 2; ++blk) {
    std::vector<double> r = reference_softmax(&x[blk * 12], 12);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(a[blk * 12 + i], r[i], 1e-6);
  }
  for (int run4 = 0; run4 < 6; ++run4) {
    std::vector<double> r = reference_softmax(&x[run4 * 4], 4);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(b[run4 * 4 + i], r[i], 1e-6);
  }
}

TEST(SoftmaxOperator, ConvertsAtTheEdgesAndLeavesEmptyOutputsAlone) {
  Tensor in = tensor(DT::Float16, {2, 8}, random_values(16, 8, -2, 2));
  Tensor out = nan_tensor(DT::Float32, {2, 8});
  ASSERT_EQ(run(*build("Softmax", 13), in, out), "");
  std::vector<float> x = values(in), y = values(out);
  std::vector<double> r = reference_softmax(x.data(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(y[i], r[i], 1e-6);
  Tensor empty_in = tensor(DT::Float32, {0, 3}, {}), empty_out = nan_tensor(DT::Float32, {1});
  EXPECT_EQ(run(*build("Softmax", 13), empty_in, empty_out), "");
  EXPECT_TRUE(std::isnan(values(empty_out)[0]));  // untouched
  Tensor f64 = tensor(DT::Float64, {3}, {1, 2, 3}), f64_out = nan_tensor(DT::Float64, {3});
  EXPECT_EQ(run(*build("LogSoftmax", 13), f64, f64_out), "");
}

TEST(SoftmaxOperator, RefusesScalarsAndAxesOutOfRange) {
  struct Case { const char* op; std::optional<int64_t> axis; std::vector<uint64_t> dims; std::string want; };
  std::vector<Case> cases = {
      {"Softmax", {}, {}, "kernel execution failed: Softmax: input must have rank >= 1"},
      {"LogSoftmax", {}, {}, "kernel execution failed: LogSoftmax: input must have rank >= 1"},
      {"Softmax", -3, {2, 2}, "kernel execution failed: Softmax: axis -3 out of range for rank 2"},
      {"Hardmax", 2, {2, 2}, "kernel execution failed: Hardmax: axis 2 out of range for rank 2"},
      {"Hardmax", 0, {0, 2}, "kernel execution failed: Hardmax: selected axis must be non-empty"},
  };
  for (const Case& c : cases) {
    uint64_t n = 1;
    for (uint64_t d : c.dims) n *= d;
    Tensor in = tensor(DT::Float32, c.dims, std::vector<float>(n, 1.0f)), out = nan_tensor(DT::Float32, c.dims);
    EXPECT_EQ(run(*build(c.op, 13, c.axis), in, out), c.want);
  }
}

TEST(LogSoftmaxOperator, TwoZerosGiveMinusLogTwo) {
  Tensor in = tensor(DT::Float32, {2}, {0, 0}), out = nan_tensor(DT::Float32, {2});
  ASSERT_EQ(run(*build("LogSoftmax", 13), in, out), "");
  EXPECT_EQ(values(out), (std::vector<float>{-0.6931472f, -0.6931472f}));
}

TEST(HardmaxOperator, FirstMaximumWinsAndNanNeverDisplaces) {
  struct Case { std::vector<float> x; std::vector<float> want; };
  std::vector<Case> cases = {
      {{1, 3, 3, 2}, {0, 1, 0, 0}}, {{kNaN, 5}, {1, 0}}, {{2, kNaN}, {1, 0}}, {{-0.0f, 0.0f}, {1, 0}}};
  for (DT t : {DT::Float32, DT::Float16, DT::BFloat16, DT::Float64})
    for (const Case& c : cases) {
      Tensor in = tensor(t, {c.x.size()}, c.x), out = nan_tensor(t, {c.x.size()});
      ASSERT_EQ(run(*build("Hardmax", 13), in, out), "");
      EXPECT_EQ(values(out), c.want) << ir::data_type_name(t);
    }
  Tensor in = tensor(DT::Float16, {2}, {1, 2}), out = nan_tensor(DT::Float32, {2});
  EXPECT_EQ(run(*build("Hardmax", 13), in, out),
            "kernel execution failed: Hardmax: output dtype Float32 must match input dtype Float16");
}

}  // namespace
}  // namespace dovra::ep_cpu
