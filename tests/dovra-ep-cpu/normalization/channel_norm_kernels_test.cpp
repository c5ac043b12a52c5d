// BatchNormalization, InstanceNormalization and GroupNormalization through
// the CPU registry, against a double-precision reference, for every element
// type; the factory refusals and the execution errors in their order.
#include <cmath>
#include <random>

#include "reduce_kernel_test.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace test_tensors;

std::vector<double> random_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-2.0, 2.0);
  std::vector<double> v(n);
  for (double& e : v) e = d(rng);
  return v;
}

// The values a tensor of `t` actually holds.
std::vector<double> stored(DT t, const std::vector<double>& v) {
  return tensor(t, {v.size()}, v).values();
}

double tolerance(DT t) {
  return t == DT::Float64 ? 1e-12 : t == DT::Float32 ? 1e-5 : t == DT::Float16 ? 4e-3 : 3e-2;
}

// Blocks of `q` elements normalised with their own statistics; `param`
// maps (block, position) to the scale and bias index.
template <class Param>
std::vector<double> block_norm_reference(const std::vector<double>& x, uint64_t q,
                                         const std::vector<double>& scale,
                                         const std::vector<double>& bias, double eps, Param param) {
  std::vector<double> y(x.size());
  for (uint64_t k = 0; k * q < x.size(); ++k) {
    double mean = 0, var = 0;
    for (uint64_t j = 0; j < q; ++j) mean += x[k * q + j];
    mean /= q;
    for (uint64_t j = 0; j < q; ++j) var += (x[k * q + j] - mean) * (x[k * q + j] - mean);
    double inv = 1 / std::sqrt(var / q + eps);
    for (uint64_t j = 0; j < q; ++j) {
      uint64_t idx = param(k, j);
      y[k * q + j] = (x[k * q + j] - mean) * inv * scale[idx] + bias[idx];
    }
  }
  return y;
}

void expect_close(const HostTensor& out, const std::vector<double>& want, DT t,
                  const std::string& what) {
  std::vector<double> got = out.values();
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tolerance(t) * std::max(1.0, std::fabs(want[i]))) << what << " at " << i;
}

const DT kTypes[] = {DT::Float32, DT::Float64, DT::Float16, DT::BFloat16};

TEST(NormOps, BatchNormalizationMatchesReference) {
  for (DT t : kTypes)
    for (std::vector<uint64_t> dims : {std::vector<uint64_t>{2, 3, 4, 5}, {2, 3}, {0, 3, 2}}) {
      const uint64_t c = dims[1], s = count_of(dims) / std::max<uint64_t>(dims[0] * c, 1);
      std::vector<double> x = stored(t, random_values(count_of(dims), 1));
      std::vector<double> scale = stored(t, random_values(c, 2)), b = stored(t, random_values(c, 3));
      std::vector<double> mean = stored(t, random_values(c, 4)), var = random_values(c, 5);
      for (double& v : var) v = std::fabs(v) + 0.5;
      var = stored(t, var);
      HostTensor tx = tensor(t, dims, x), ts = tensor(t, {c}, scale), tb = tensor(t, {c}, b),
                 tm = tensor(t, {c}, mean), tv = tensor(t, {c}, var), out = output(t, dims);
      auto k = build("BatchNormalization", {{"epsilon", one_float(1e-3f)}}, 15);
      auto r = run(*k, {&tx, &ts, &tb, &tm, &tv}, out);
      ASSERT_TRUE(r.is_ok()) << outcome(r);
      std::vector<double> want(x.size());
      const double eps = static_cast<float>(1e-3f);
      for (size_t i = 0; i < x.size(); ++i) {
        uint64_t ch = (i / s) % c;
        want[i] = (x[i] - mean[ch]) / std::sqrt(var[ch] + eps) * scale[ch] + b[ch];
      }
      expect_close(out, want, t, fmt::format("BatchNormalization {}", ir::data_type_name(t)));
    }
}

TEST(NormOps, InstanceAndGroupNormalizationMatchReference) {
  const std::vector<uint64_t> dims{2, 6, 3, 7};
  const uint64_t s = 21, c = 6;
  for (DT t : kTypes) {
    std::vector<double> x = stored(t, random_values(count_of(dims), 11));
    HostTensor tx = tensor(t, dims, x);
    std::vector<double> sc = stored(t, random_values(c, 12)), bi = stored(t, random_values(c, 13));
    HostTensor ts = tensor(t, {c}, sc), tb = tensor(t, {c}, bi);
    const double eps = static_cast<float>(1e-5f);
    HostTensor out = output(t, dims);
    ASSERT_TRUE(run(*build("InstanceNormalization"), {&tx, &ts, &tb}, out).is_ok());
    expect_close(out, block_norm_reference(x, s, sc, bi, eps, [&](uint64_t k, uint64_t) { return k % c; }),
                 t, "InstanceNormalization");
    // Opset 18: one scale per group; opset 21: one per channel.
    std::vector<double> gs(sc.begin(), sc.begin() + 3), gb(bi.begin(), bi.begin() + 3);
    HostTensor tgs = tensor(t, {3}, gs), tgb = tensor(t, {3}, gb);
    auto g18 = build("GroupNormalization", {{"num_groups", one_int(3)}}, 18);
    ASSERT_TRUE(run(*g18, {&tx, &tgs, &tgb}, out).is_ok());
    expect_close(out, block_norm_reference(x, 2 * s, gs, gb, eps, [](uint64_t k, uint64_t) { return k % 3; }),
                 t, "GroupNormalization-18");
    auto g21 = build("GroupNormalization", {{"num_groups", one_int(3)}}, 21);
    ASSERT_TRUE(run(*g21, {&tx, &ts, &tb}, out).is_ok());
    expect_close(out,
                 block_norm_reference(x, 2 * s, sc, bi, eps,
                                      [&](uint64_t k, uint64_t j) { return (k % 3) * 2 + j / s; }),
                 t, "GroupNormalization-21");
    EXPECT_NE(outcome(run(*g21, {&tx, &tgs, &tgb}, out)).find("scale must have shape [6], got [3]"),
              std::string::npos);
  }
}

TEST(NormOps, ZeroPlaneGivesTheBias) {
  HostTensor x = tensor(DT::Float32, {1, 2, 3}, {0, 0, 0, 1, 2, 3});
  HostTensor s = tensor(DT::Float32, {2}, {5, 1}), b = tensor(DT::Float32, {2}, {0.25, 0});
  HostTensor out = output(DT::Float32, {1, 2, 3});
  ASSERT_TRUE(run(*build("InstanceNormalization"), {&x, &s, &b}, out).is_ok());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(out.raw<float>(i), 0.25f);
}

TEST(NormOps, FactoryRefusals) {
  std::string error;
  EXPECT_EQ(try_build("BatchNormalization", {{"training_mode", one_int(2)}}, 15, &error), nullptr);
  EXPECT_EQ(error, "kernel execution failed: BatchNormalization: training_mode=1 is unsupported by "
                   "the inference-only CPU EP");
  EXPECT_EQ(try_build("GroupNormalization", {}, 18, &error), nullptr);
  EXPECT_EQ(error, "kernel execution failed: GroupNormalization: required num_groups attribute is missing");
  EXPECT_EQ(try_build("GroupNormalization", {{"num_groups", one_int(0)}}, 21, &error), nullptr);
  EXPECT_EQ(error, "kernel execution failed: GroupNormalization: num_groups must be positive, got 0");
  EXPECT_EQ(try_build("GroupNormalization", {{"num_groups", one_int(2)}, {"stash_type", one_int(0)}}, 21, &error),
            nullptr);
  EXPECT_EQ(error, "kernel execution failed: GroupNormalization: stash_type 0 unsupported (only 1 = float)");
  EXPECT_NE(try_build("GroupNormalization", {{"num_groups", one_int(2)}, {"stash_type", one_int(0)}}, 18),
            nullptr);
}

TEST(NormOps, ExecutionErrorsInOrder) {
  auto bn = build("BatchNormalization", {}, 15);
  HostTensor x = tensor(DT::Float32, {2, 4}, std::vector<double>(8, 1.0));
  HostTensor p4 = tensor(DT::Float32, {4}, {1, 1, 1, 1}), p3 = tensor(DT::Float32, {3}, {1, 1, 1});
  HostTensor h4 = tensor(DT::Float16, {4}, {1, 1, 1, 1});
  HostTensor out = output(DT::Float32, {2, 4});
  ep::TensorViewMut outs[2] = {out.view_mut(), out.view_mut()};
  std::vector<ep::TensorView> in{x.view(), p4.view(), p4.view(), p4.view(), p4.view()};
  EXPECT_EQ(outcome(bn->execute(in, outs)),
            "kernel execution failed: BatchNormalization: inference mode produces exactly 1 output, got 2");
  EXPECT_EQ(outcome(run(*bn, {&x, &p4, &p4, &p4, &p3}, out)),
            "kernel execution failed: BatchNormalization: input_var must have shape [4], got [3]");
  EXPECT_EQ(outcome(run(*bn, {&x, &p4, &p4, &h4, &p4}, out)),
            "kernel execution failed: BatchNormalization: all operands must share one dtype (WHAT: got a "
            "Float16 operand alongside Float32). WHY: ONNX elementwise ops are homogeneous — mixed-dtype "
            "inputs are undefined. HOW: insert a `Cast` so every operand is Float32.");
  EXPECT_EQ(outcome(run(*bn, {&x, &p4, &p4, &p4}, out)),
            "kernel execution failed: BatchNormalization: expected 5..=5 inputs, got 4");
  HostTensor flat = tensor(DT::Float32, {1, 3}, {1, 2, 3});
  HostTensor p = tensor(DT::Float32, {3}, {1, 1, 1});
  HostTensor o13 = output(DT::Float32, {1, 3});
  EXPECT_EQ(outcome(run(*build("InstanceNormalization"), {&flat, &p, &p}, o13)),
            "kernel execution failed: InstanceNormalization: X must have rank at least 3 (N,C,spatial...)");
  HostTensor empty = tensor(DT::Float32, {1, 3, 0}, {});
  HostTensor o130 = output(DT::Float32, {1, 3, 0});
  EXPECT_EQ(outcome(run(*build("InstanceNormalization"), {&empty, &p, &p}, o130)),
            "kernel execution failed: InstanceNormalization: channel and spatial dimensions must be non-empty");
  HostTensor x6 = tensor(DT::Float32, {1, 6, 2}, std::vector<double>(12, 1.0));
  HostTensor o6 = output(DT::Float32, {1, 6, 2}), o_bad = output(DT::Float32, {1, 6, 3});
  HostTensor p6 = tensor(DT::Float32, {6}, std::vector<double>(6, 1.0));
  auto g4 = build("GroupNormalization", {{"num_groups", one_int(4)}}, 21);
  EXPECT_EQ(outcome(run(*g4, {&x6, &p6, &p6}, o6)),
            "kernel execution failed: GroupNormalization: channel count 6 must be non-zero and divisible "
            "by num_groups 4");
  EXPECT_EQ(outcome(run(*g4, {&x6, &p6, &p6}, o_bad)),
            "kernel execution failed: GroupNormalization: output shape [1, 6, 3] must match X shape [1, 6, 2]");
  HostTensor ints = tensor(DT::Int32, {1, 6, 2}, std::vector<double>(12, 1.0));
  EXPECT_NE(outcome(run(*g4, {&ints, &p6, &p6}, o6)).find("unsupported element type Int32"),
            std::string::npos);
}

}  // namespace
}  // namespace dovra::ep_cpu
