// The activation and unary-math bodies: 8-lane bodies against the scalar
// formulas (through the dispatchers with the ISA tier capped), their special
// values and masked tails, the double-precision erf, the pool split rules and
// the task-pool driver.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "dovra-ep-cpu/kernels/activation/activation_dispatch.hpp"
#include "dovra-ep-cpu/kernels/activation/f32_pipeline.hpp"
#include "dovra-ep-cpu/kernels/activation/simd_activations.hpp"
#include "dovra-ep-cpu/kernels/gemm/backend.hpp"
#include "dovra-ep-cpu/kernels/unary/erf_f64.hpp"
#include "dovra-ep-cpu/kernels/unary/unary_math.hpp"
#include "dovra-ep-cpu/task_runtime/activation_driver.hpp"
#include "dovra-support/cpu_features.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::activation {
namespace {

using support::IsaTier;
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct TierCap {
  explicit TierCap(IsaTier t) { support::set_isa_cap_for_testing(t); }
  ~TierCap() { support::clear_isa_cap_for_testing(); }
};

bool have_avx2() { return support::detected_isa_tier() >= IsaTier::Avx2; }

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

std::vector<float> sample_inputs(float lo, float hi, size_t n, uint32_t seed) {
  std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 2.5f, -2.5f, lo, hi};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  while (v.size() < n) v.push_back(d(rng));
  return v;
}

// One dispatcher over an array: the function and the tolerance (absolute
// plus relative) within which the 8-lane body must follow the formula.
struct Case {
  const char* name;
  std::function<void(const float*, uint64_t, float*)> run;
  float lo, hi, abs_tol, rel_tol;
};

std::vector<Case> cases() {
  auto unary = [](UnaryMathKind k) {
    return [k](const float* i, uint64_t n, float* o) { unary_math_f32(k, i, n, o, n); };
  };
  auto set = [](SqrtErfTanh op) {
    return [op](const float* i, uint64_t n, float* o) { unary_sqrt_erf_tanh_f32(op, i, n, o, n); };
  };
  using U = UnaryMathKind;
  return {
      {"Abs", unary(U::Abs), -10, 10, 0, 0},
      {"Neg", unary(U::Neg), -10, 10, 0, 0},
      {"Reciprocal", unary(U::Reciprocal), -10, 10, 0, 0},
      {"Exp", unary(U::Exp), -90, 89, 1e-38f, 4e-7f},  // denormals below -87.3
      {"Log", unary(U::Log), 1e-30f, 1e30f, 1e-7f, 4e-7f},
      {"Sign", unary(U::Sign), -3, 3, 0, 0},
      {"Floor", unary(U::Floor), -1e4f, 1e4f, 0, 0},
      {"Ceil", unary(U::Ceil), -1e4f, 1e4f, 0, 0},
      {"Round", unary(U::Round), -1e4f, 1e4f, 0, 0},
      {"Sigmoid", unary(U::Sigmoid), -30, 30, 2e-7f, 4e-6f},
      {"Softsign", unary(U::Softsign), -50, 50, 0, 2e-7f},
      {"Sqrt", set(SqrtErfTanh::Sqrt), 0, 1e6f, 0, 0},
      {"Erf", set(SqrtErfTanh::Erf), -5, 5, 3e-7f, 2e-6f},
      {"Tanh", set(SqrtErfTanh::Tanh), -12, 12, 3e-7f, 3e-6f},
      {"Relu", [](const float* i, uint64_t n, float* o) { relu_f32(i, n, o, n); }, -5, 5, 0, 0},
      {"LeakyRelu", [](const float* i, uint64_t n, float* o) { leaky_relu_f32(i, n, o, n, 0.1f); },
       -5, 5, 0, 0},
      {"HardSigmoid",
       [](const float* i, uint64_t n, float* o) { hard_sigmoid_f32(i, n, o, n, 0.2f, 0.5f); }, -5,
       5, 1e-7f, 0},
      {"ThresholdedRelu",
       [](const float* i, uint64_t n, float* o) { thresholded_relu_f32(i, n, o, n, 1.0f); }, -5, 5,
       0, 0},
      {"Elu", [](const float* i, uint64_t n, float* o) { elu_f32(i, n, o, n, 1.5f); }, -20, 20,
       2e-7f, 2e-6f},
      {"Selu", [](const float* i, uint64_t n, float* o) { selu_f32(i, n, o, n, 1.67f, 1.05f); },
       -20, 20, 3e-7f, 2e-6f},
      {"Celu", [](const float* i, uint64_t n, float* o) { celu_f32(i, n, o, n, 0.7f); }, -20, 20,
       2e-7f, 2e-6f},
      // Near x = -16.5 the vector form's 1 + e^x rounds up by half an ulp of 1
      // (it has no log1p), an error of up to |x| * 6e-8.
      {"Mish", [](const float* i, uint64_t n, float* o) { mish_f32(i, n, o, n); }, -30, 30, 1.2e-6f,
       3e-6f},
      // Near alpha x = -18 the vector sigmoid is off by ~5e-8, times |x| ~ 10.
      {"QuickGelu", [](const float* i, uint64_t n, float* o) { quick_gelu_f32(1.702f, i, n, o, n); },
       -30, 30, 1e-6f, 4e-6f},
      // Where erf or tanh saturate at -1 in single precision the vector forms
      // give -0 while the double-precision formula still has x/2 * ~2e-7.
      {"GeluErf", [](const float* i, uint64_t n, float* o) { gelu_erf_f32(i, n, o, n); }, -8, 8,
       1e-6f, 2e-6f},
      {"GeluTanh", [](const float* i, uint64_t n, float* o) { gelu_tanh_f32(i, n, o, n); }, -8, 8,
       1e-6f, 3e-6f},
  };
}

TEST(ActivationBodies, VectorBodiesFollowTheScalarFormulas) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2/FMA here";
  for (const Case& c : cases()) {
    std::vector<float> x = sample_inputs(c.lo, c.hi, 4099, 11);
    std::vector<float> scalar(x.size()), vec(x.size());
    {
      TierCap cap(IsaTier::Scalar);
      c.run(x.data(), x.size(), scalar.data());
    }
    {
      TierCap cap(IsaTier::Avx2);
      c.run(x.data(), x.size(), vec.data());
    }
    for (size_t i = 0; i < x.size(); ++i) {
      if (bits(vec[i]) == bits(scalar[i]) || (std::isnan(vec[i]) && std::isnan(scalar[i])))
        continue;
      float tol = c.abs_tol + c.rel_tol * std::fabs(scalar[i]);
      EXPECT_NEAR(vec[i], scalar[i], tol) << c.name << " at x = " << x[i];
      if (std::fabs(vec[i] - scalar[i]) > tol) break;  // one report per function
    }
  }
}

// Special values shared by both sides: NaN stays NaN, -inf handling of the
// GELU forms and Mish, clamps at the ends.
TEST(ActivationBodies, SpecialValuesAgreeOnBothTiers) {
  std::vector<IsaTier> tiers = {IsaTier::Scalar};
  if (have_avx2()) tiers.push_back(IsaTier::Avx2);
  for (IsaTier tier : tiers) {
    TierCap cap(tier);
    // 32 copies so the dispatchers take the vector body when allowed.
    auto run = [](auto f, float x) {
      std::vector<float> in(32, x), out(32, 123.0f);
      f(in.data(), 32, out.data());
      return out[31];
    };
    auto gelu_erf = [](const float* i, uint64_t n, float* o) { gelu_erf_f32(i, n, o, n); };
    auto gelu_tanh = [](const float* i, uint64_t n, float* o) { gelu_tanh_f32(i, n, o, n); };
    auto quick = [](const float* i, uint64_t n, float* o) { quick_gelu_f32(0.5f, i, n, o, n); };
    auto mish = [](const float* i, uint64_t n, float* o) { mish_f32(i, n, o, n); };
    for (auto f : {+gelu_erf, +gelu_tanh, +quick, +mish}) {
      EXPECT_EQ(bits(run(f, -kInf)), 0u);
      EXPECT_TRUE(std::isnan(run(f, kNaN)));
      EXPECT_EQ(run(f, kInf), kInf);
    }
    auto unary = [](UnaryMathKind k) {
      return [k](const float* i, uint64_t n, float* o) { unary_math_f32(k, i, n, o, n); };
    };
    EXPECT_EQ(bits(run(unary(UnaryMathKind::Sign), -0.0f)), 0u);
    EXPECT_EQ(bits(run(unary(UnaryMathKind::Round), -0.5f)), bits(-0.0f));
    EXPECT_EQ(run(unary(UnaryMathKind::Round), 2.5f), 2.0f);
    EXPECT_EQ(run(unary(UnaryMathKind::Floor), -0.5f), -1.0f);
    EXPECT_EQ(bits(run(unary(UnaryMathKind::Ceil), -0.5f)), bits(-0.0f));
    EXPECT_EQ(run(unary(UnaryMathKind::Log), 0.0f), -kInf);
    EXPECT_TRUE(std::isnan(run(unary(UnaryMathKind::Log), -1.0f)));
    EXPECT_EQ(run(unary(UnaryMathKind::Exp), 0.0f), 1.0f);
    EXPECT_EQ(run(unary(UnaryMathKind::Sigmoid), 0.0f), 0.5f);
    EXPECT_EQ(run(unary(UnaryMathKind::Reciprocal), -0.0f), -kInf);
    auto erf = [](const float* i, uint64_t n, float* o) {
      unary_sqrt_erf_tanh_f32(SqrtErfTanh::Erf, i, n, o, n);
    };
    EXPECT_EQ(run(erf, kInf), 1.0f);
    EXPECT_EQ(run(erf, -kInf), -1.0f);
    EXPECT_EQ(bits(run(erf, -0.0f)), bits(-0.0f));
    auto thr = [](const float* i, uint64_t n, float* o) { thresholded_relu_f32(i, n, o, n, 1.0f); };
    EXPECT_EQ(bits(run(thr, kNaN)), 0u);
    EXPECT_EQ(bits(run(thr, 1.0f)), 0u);
    auto relu = [](const float* i, uint64_t n, float* o) { relu_f32(i, n, o, n); };
    EXPECT_EQ(bits(run(relu, -0.0f)), bits(-0.0f));
  }
}

TEST(ActivationBodies, CoreEdgeValuesOfTheVectorBodies) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2/FMA here";
  auto one = [](void (*f)(const float*, uint64_t, float*), float x) {
    float out = 0.0f;
    f(&x, 1, &out);
    return out;
  };
  EXPECT_EQ(one(exp_f32_avx2, 0.0f), 1.0f);
  EXPECT_TRUE(std::isfinite(one(exp_f32_avx2, 88.72283f)));
  EXPECT_EQ(one(exp_f32_avx2, 88.7229f), kInf);
  EXPECT_EQ(one(exp_f32_avx2, -103.9f), std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(bits(one(exp_f32_avx2, -kInf)), 0u);
  EXPECT_NEAR(one(exp_f32_avx2, -100.0f), 3.78e-44f, 2e-45f);
  EXPECT_EQ(bits(one(log_f32_avx2, 1.0f)), 0u);
  EXPECT_NEAR(one(log_f32_avx2, std::numeric_limits<float>::denorm_min()), -103.27893f, 1e-4f);
  EXPECT_EQ(bits(one(log_f32_avx2, -1.0f)), 0x7fc00000u);
  EXPECT_EQ(bits(one(log_f32_avx2, std::bit_cast<float>(0x7fc12345u))), 0x7fc12345u);
  EXPECT_EQ(one(log_f32_avx2, kInf), kInf);
  EXPECT_EQ(one(erf_f32_avx2, 3.93f), 1.0f);
  EXPECT_NEAR(one(erf_f32_avx2, 0.921875f), 0.80767369f, 2e-7f);
  EXPECT_NEAR(one(erf_f32_avx2, std::nextafter(0.921875f, 1.0f)), 0.80767369f, 2e-7f);
  EXPECT_EQ(one(tanh_f32_avx2, -9.5f), -1.0f);
  EXPECT_EQ(one(sigmoid_f32_avx2, 18.0f), 1.0f);
  EXPECT_EQ(bits(one(sigmoid_f32_avx2, -18.0f)), 0u);
  EXPECT_EQ(bits(one(gelu_tanh_f32_avx2, -6.0f)), bits(-0.0f));
  float celu = 0.0f, three = 3.0f;
  celu_f32_avx2(&three, 1, &celu, 0.5f);
  EXPECT_EQ(celu, 3.0f);
}

// Every count from 0 to 40 gives the same bits per element as one long run,
// leaves the elements past the count untouched, and in-place runs agree.
TEST(ActivationBodies, MaskedTailsAndInPlaceRuns) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2/FMA here";
  using Body = void (*)(const float*, uint64_t, float*);
  std::vector<float> x = sample_inputs(-6, 6, 48, 3);
  for (Body body : {abs_f32_avx2, sign_f32_avx2, exp_f32_avx2, log_f32_avx2, erf_f32_avx2,
                    tanh_f32_avx2, sigmoid_f32_avx2, gelu_erf_f32_avx2, mish_f32_avx2}) {
    std::vector<float> whole(48);
    body(x.data(), 48, whole.data());
    for (uint64_t count = 0; count <= 40; ++count) {
      std::vector<float> out(48, kNaN);
      body(x.data(), count, out.data());
      for (uint64_t i = 0; i < 48; ++i) {
        if (i < count) ASSERT_EQ(bits(out[i]), bits(whole[i])) << count << " " << i;
        else ASSERT_TRUE(std::isnan(out[i]));
      }
      std::vector<float> in_place(x.begin(), x.begin() + count);
      body(in_place.data(), count, in_place.data());
      for (uint64_t i = 0; i < count; ++i) ASSERT_EQ(bits(in_place[i]), bits(whole[i]));
    }
  }
}

TEST(ActivationBodies, BiasRowsRestartTheBiasOnEveryRow) {
  std::vector<float> x = sample_inputs(-3, 3, 37, 5);
  std::vector<float> bias = {0.5f, -1.0f, 0.25f, 2.0f, -0.75f};
  for (auto [vec, scalar] :
       {std::pair{&bias_gelu_erf_f32, &gelu_erf_f32}, std::pair{&bias_gelu_tanh_f32, &gelu_tanh_f32}}) {
    for (IsaTier tier : {IsaTier::Scalar, IsaTier::Avx2}) {
      if (tier > support::detected_isa_tier()) continue;
      TierCap cap(tier);
      std::vector<float> out(37, kNaN), sum(37), expect(37);
      for (size_t i = 0; i < 37; ++i) sum[i] = x[i] + bias[i % 5];
      vec(bias.data(), 5, x.data(), 37, out.data(), 37);
      scalar(sum.data(), 37, expect.data(), 37);
      for (size_t i = 0; i < 37; ++i) ASSERT_EQ(bits(out[i]), bits(expect[i])) << i;
    }
  }
  EXPECT_THROW(bias_gelu_erf_f32(bias.data(), 0, x.data(), 37, x.data(), 37),
               support::InternalFault);
}

TEST(ErfF64, FollowsTheLibraryErfOnEveryRange) {
  struct { double x, erf; } table[] = {
      {0.5, 0.5204998778130465},   {1.0, 0.8427007929497149},  {2.0, 0.9953222650189527},
      {5.0, 0.9999999999984626},   {1e-30, 1.1283791670955127e-30}, {0.84375, 0.7672256612323416},
      {1.25, 0.9229001282564582},  {2.857, 0.9999466417399131}, {3.5, 0.9999992569016276},
      {-0.3, -0.3286267594591274}, {-1.1, -0.8802050695740817}, {5.99, 1.0}};
  for (auto [x, e] : table) EXPECT_NEAR(erf_f64(x), e, 2e-16 * std::max(1.0, std::fabs(e))) << x;
  EXPECT_EQ(erf_f64(7.0), 1.0);
  EXPECT_EQ(erf_f64(-7.0), -1.0);
  EXPECT_EQ(std::bit_cast<uint64_t>(erf_f64(-0.0)), std::bit_cast<uint64_t>(-0.0));
  EXPECT_EQ(erf_f64(std::numeric_limits<double>::infinity()), 1.0);
  EXPECT_TRUE(std::isnan(erf_f64(std::nan(""))));
}

TEST(PoolSplit, ChunkRules) {
  EXPECT_EQ(split_for_task_pool(1048576, 9), (PoolSplit{true, 116512}));
  EXPECT_EQ(split_for_task_pool(1048576, 2), (PoolSplit{true, 524288}));
  EXPECT_EQ(split_for_task_pool(1000001, 4), (PoolSplit{true, 250008}));
  EXPECT_EQ(split_for_task_pool(1048576, 1), (PoolSplit{}));
  EXPECT_EQ(split_for_task_pool(196608, 8), (PoolSplit{true, 24576}));  // 128 x 1536
  EXPECT_EQ(split_for_task_pool(20000, 8), (PoolSplit{true, 16384}));   // the floor
  EXPECT_EQ(split_for_task_pool(16384, 8), (PoolSplit{false, 16384}));
  EXPECT_EQ(split_rows_for_task_pool(3145728, 768, 16), (PoolSplit{true, 196608}));
  EXPECT_EQ(split_rows_for_task_pool(196608, 1536, 8), (PoolSplit{true, 24576}));
  EXPECT_EQ(split_rows_for_task_pool(2400000, 300000, 9), (PoolSplit{true, 300000}));
  EXPECT_EQ(split_rows_for_task_pool(1048576, 1048576, 9), (PoolSplit{false, 1048576}));
  EXPECT_EQ(next_stage_end(0, 8200), 8200u);
  EXPECT_EQ(next_stage_end(0, 16400), 8192u);
  EXPECT_EQ(next_stage_end(8192, 16400), 16400u);
  EXPECT_EQ(next_stage_end(16384, 16416), 16416u);
  EXPECT_EQ(next_stage_end(8192, 16416), 16384u);
}

// A large array through the pool gives the bits of one serial call, from a
// SerialScope and from inside a pool task alike.
TEST(ActivationDriver, PoolRunsMatchSerialRuns) {
  const uint64_t n = 2 * kTaskPoolMinElements + 13;
  std::vector<float> x(n);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> d(-6.0f, 6.0f);
  for (float& v : x) v = d(rng);
  std::vector<float> pooled(n), serial(n, kNaN);
  gelu_erf_f32(x.data(), n, pooled.data(), n);
  {
    SerialScope scope;
    EXPECT_TRUE(in_serial_scope());
    gelu_erf_f32(x.data(), n, serial.data(), n);
  }
  EXPECT_FALSE(in_serial_scope());
  EXPECT_EQ(std::memcmp(pooled.data(), serial.data(), n * 4), 0);
  std::vector<float> scalar_pooled(n), scalar_serial(n);
  {
    TierCap cap(IsaTier::Scalar);
    unary_math_f32(UnaryMathKind::Sigmoid, x.data(), n, scalar_pooled.data(), n);
    SerialScope scope;
    unary_math_f32(UnaryMathKind::Sigmoid, x.data(), n, scalar_serial.data(), n);
  }
  EXPECT_EQ(std::memcmp(scalar_pooled.data(), scalar_serial.data(), n * 4), 0);
}

TEST(ActivationDriver, CoversEveryElementOnceAndRefusesAZeroChunk) {
  const uint64_t n = 1000003;
  std::vector<uint8_t> hits(n, 0);
  task_runtime::for_each_chunk_on_task_pool(n, n, 4096, [&](uint64_t s, uint64_t c) {
    for (uint64_t i = s; i < s + c; ++i) ++hits[i];
  });
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << i;
  EXPECT_THROW(task_runtime::for_each_chunk_on_task_pool(0, 0, 0, [](uint64_t, uint64_t) {}),
               support::InternalFault);
  EXPECT_THROW(task_runtime::for_each_chunk_on_task_pool(10, 20, 8, [](uint64_t, uint64_t) {}),
               support::InternalFault);
}

// Exact GELU and Erf record one ledger entry per call, also for no elements.
TEST(ActivationDriver, GeluAndErfRecordLedgerEntries) {
  gemm::reset_dispatch_ledger_for_testing();
  setenv("DOVRA_CPU_DISPATCH_LEDGER", "1", 1);
  std::vector<float> x(5, 0.5f), y(5);
  gelu_erf_f32(x.data(), 0, y.data(), 0);
  unary_sqrt_erf_tanh_f32(SqrtErfTanh::Erf, x.data(), 5, y.data(), 5);
  gelu_tanh_f32(x.data(), 5, y.data(), 5);
  auto entries = gemm::dispatch_ledger_snapshot();
  unsetenv("DOVRA_CPU_DISPATCH_LEDGER");
  gemm::reset_dispatch_ledger_for_testing();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].size0, 0u);
  EXPECT_EQ(entries[1].size0, 5u);
  EXPECT_EQ(entries[1].kind, 4);
  EXPECT_EQ(entries[1].label, "f32");
}

}  // namespace
}  // namespace dovra::ep_cpu::activation
