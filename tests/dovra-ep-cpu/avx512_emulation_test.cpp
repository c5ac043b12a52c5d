// The AVX-512 bodies (RMS rows, the fused skip sum, the bfloat16 dot-product
// kernel) run through the CPU-feature override on emulated lanes, so machines
// without AVX-512 test their blocking, masking and summation order against
// plain references; machines with AVX-512 also check the emulation against
// the instructions bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/gemm/bf16_dot.hpp"
#include "dovra-ep-cpu/kernels/gemm/half_matmul.hpp"
#include "dovra-ep-cpu/kernels/lanes512/lanes512.hpp"
#include "dovra-ep-cpu/kernels/rmsnorm/rmsnorm.hpp"
#include "dovra-ep-cpu/kernels/skip_norm/skip_norm.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {
namespace {

struct Emulation {
  Emulation() { support::emulate_avx512_for_testing(true); }
  ~Emulation() { support::emulate_avx512_for_testing(false); }
};

bool can_emulate() { return support::detected_isa_tier() >= support::IsaTier::Avx2; }

std::vector<float> values(uint64_t n, unsigned seed, bool integers) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> real(-2.0f, 2.0f);
  std::uniform_int_distribution<int> small(-7, 7);
  std::vector<float> v(n);
  for (float& x : v) x = integers ? static_cast<float>(small(rng)) : real(rng);
  return v;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Lengths that reach every branch: empty, masked only, whole groups of 16,
// whole blocks of 32 and 64, and each followed by a masked tail.
const uint64_t kLengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 130, 257};

TEST(Avx512Emulation, TheOverrideSelectsTheAvx512BodiesAndFeatures) {
  if (!can_emulate()) GTEST_SKIP() << "no AVX2 tier to emulate from";
  {
    Emulation on;
    EXPECT_EQ(support::isa_tier(), support::IsaTier::Avx512);
    EXPECT_TRUE(support::avx512_emulated());
    EXPECT_EQ(best_rms_row_variant().name, "f32_rms_norm_row__avx512");
    EXPECT_EQ(best_add_skip_sum_squares(), &add_skip_sum_squares__avx512);
    EXPECT_TRUE(gemm::bf16_dot_path_available());
    support::set_isa_cap_for_testing(support::IsaTier::Avx2);
    EXPECT_FALSE(support::avx512_emulated());
    EXPECT_FALSE(gemm::bf16_dot_path_available());
    support::clear_isa_cap_for_testing();
  }
  EXPECT_FALSE(support::avx512_emulated());
  EXPECT_EQ(support::isa_tier(), support::detected_isa_tier());
}

TEST(Avx512Emulation, RmsRowBodiesMatchTheirReferences) {
  if (!can_emulate()) GTEST_SKIP() << "no AVX2 tier to emulate from";
  Emulation on;
  for (bool integers : {true, false})
    for (uint64_t n : kLengths) {
      SCOPED_TRACE(testing::Message() << "n " << n << (integers ? " integers" : " reals"));
      std::vector<float> x = values(n, 7 + static_cast<unsigned>(n), integers);
      std::vector<float> scale = values(n, 9, false);
      double exact = 0.0, magnitude = 0.0;
      for (float v : x) exact += double{v} * v, magnitude += double{v} * v;
      float got = sum_squares_f32(x);
      if (integers)
        EXPECT_EQ(got, static_cast<float>(exact));  // every partial sum is exact
      else
        EXPECT_NEAR(got, exact, 1e-6 * magnitude + 1e-30);
      // The scaling rounds twice per element whichever body runs.
      std::vector<float> want(n), y(n, -1.0f);
      rms_scale_row__scalar(x.data(), want.data(), scale.data(), 0.375f, n);
      rms_scale_row(x, y, scale, 0.375f);
      for (uint64_t j = 0; j < n; ++j) ASSERT_TRUE(same_bits(y[j], want[j])) << j;
    }
}

TEST(Avx512Emulation, SkipSumBodyMatchesItsReference) {
  if (!can_emulate()) GTEST_SKIP() << "no AVX2 tier to emulate from";
  Emulation on;
  AddSkipSumSquaresFn body = best_add_skip_sum_squares();
  for (bool with_bias : {false, true})
    for (uint64_t n : kLengths) {
      SCOPED_TRACE(testing::Message() << "n " << n << (with_bias ? " bias" : ""));
      std::vector<float> x = values(n, 1, true), skip = values(n, 2, true), bias = values(n, 3, true);
      const float* b = with_bias ? bias.data() : nullptr;
      std::vector<float> want(n), got(n + 1, -99.0f);
      float want_sum = add_skip_sum_squares__scalar(x.data(), skip.data(), b, want.data(), n);
      float got_sum = body(x.data(), skip.data(), b, got.data(), n);
      EXPECT_EQ(got_sum, want_sum);  // small integers: every order gives the exact sum
      for (uint64_t j = 0; j < n; ++j) ASSERT_TRUE(same_bits(got[j], want[j])) << j;
      EXPECT_EQ(got[n], -99.0f) << "the masked tail wrote past the row";
    }
}

std::vector<uint16_t> bf16_of(const std::vector<float>& v) {
  std::vector<uint16_t> h(v.size());
  for (size_t i = 0; i < v.size(); ++i) h[i] = f32_to_bf16_value(v[i]);
  return h;
}

// C = A * B through half_matmul_x86 on the dot-product path, against the
// exact sums of the (already bfloat16-exact) operands.
void expect_bf16_product(uint64_t m, uint64_t k, uint64_t n, bool integers) {
  SCOPED_TRACE(testing::Message() << m << "x" << k << "x" << n << (integers ? " integers" : ""));
  std::vector<float> a = values(m * k, 5, integers), b = values(k * n, 6, integers);
  std::vector<uint16_t> ah = bf16_of(a), bh = bf16_of(b);
  std::vector<float> c(m * n, -1.0f);
  gemm::half_matmul_x86(true, ah.data(), ah.size(), bh.data(), bh.size(), c.data(), c.size(), m, k,
                        n);
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t j = 0; j < n; ++j) {
      double exact = 0.0, magnitude = 0.0;
      for (uint64_t t = 0; t < k; ++t) {
        double p = double{bf16_to_f32_value(ah[i * k + t])} * bf16_to_f32_value(bh[t * n + j]);
        exact += p;
        magnitude += std::fabs(p);
      }
      float got = c[i * n + j];
      if (integers)
        ASSERT_EQ(got, static_cast<float>(exact)) << i << "," << j;
      else
        ASSERT_NEAR(got, exact, 1e-6 * magnitude) << i << "," << j;
    }
}

TEST(Avx512Emulation, Bf16DotPathGivesTheProducts) {
  if (!can_emulate()) GTEST_SKIP() << "no AVX2 tier to emulate from";
  Emulation on;
  // One full 32-value step and a masked step of 8; row chunks of 64, 64 and 2
  // with one column group of 3; shapes that leave partial groups of four.
  expect_bf16_product(3, 40, 5, true);
  expect_bf16_product(130, 33, 3, true);
  expect_bf16_product(6, 100, 9, false);
  expect_bf16_product(1, 1, 1, true);
  // k = 0 zero-fills C; an empty C is left untouched.
  std::vector<float> c(6, 5.0f);
  gemm::half_matmul_x86(true, nullptr, 0, nullptr, 0, c.data(), c.size(), 2, 0, 3);
  EXPECT_EQ(c, std::vector<float>(6, 0.0f));
  gemm::half_matmul_x86(true, nullptr, 0, nullptr, 0, nullptr, 0, 0, 4, 3);
}

TEST(Avx512Emulation, DotLanesFlushSubnormalsAndRoundEachAddition) {
  Emulated512::Bf16x32 a{}, b{};
  // Lane 0 adds 2^100 * 1 (value 1), then 1 * 1 (value 0): the second is
  // lost to rounding, as two separately rounded additions lose it.
  a.v[1] = f32_to_bf16_value(0x1p100f), b.v[1] = f32_to_bf16_value(1.0f);
  a.v[0] = f32_to_bf16_value(1.0f), b.v[0] = f32_to_bf16_value(1.0f);
  // Lane 1: a subnormal operand reads as zero.
  a.v[3] = 0x0001, b.v[3] = f32_to_bf16_value(0x1p100f);
  // Lane 2: a subnormal result becomes zero.
  a.v[5] = f32_to_bf16_value(0x1p-70f), b.v[5] = f32_to_bf16_value(0x1p-70f);
  float lanes[16];
  Emulated512::to_lanes(lanes, Emulated512::dot_bf16(Emulated512::zero(), a, b));
  EXPECT_EQ(lanes[0], 0x1p100f);
  EXPECT_EQ(lanes[1], 0.0f);
  EXPECT_EQ(lanes[2], 0.0f);
}

TEST(Avx512Emulation, EmulationMatchesTheInstructionsWhereTheyExist) {
  const support::CpuFeatures& f = support::cpu_features();
  if (!(support::detected_isa_tier() == support::IsaTier::Avx512 && f.avx512bf16))
    GTEST_SKIP() << "this machine lacks AVX-512 BF16";
  std::vector<float> x = values(257, 3, false), s = values(257, 4, false);
  std::vector<uint16_t> a = bf16_of(values(7 * 45, 8, false)), bt = bf16_of(values(5 * 45, 9, false));
  for (uint64_t n : kLengths) {
    std::vector<float> d1(n), d2(n);
    EXPECT_TRUE(same_bits(sum_squares__avx512(x.data(), n), sum_squares__avx512_emulated(x.data(), n)));
    EXPECT_TRUE(same_bits(
        add_skip_sum_squares__avx512(x.data(), s.data(), s.data(), d1.data(), n),
        add_skip_sum_squares__avx512_emulated(x.data(), s.data(), s.data(), d2.data(), n)));
    EXPECT_EQ(0, std::memcmp(d1.data(), d2.data(), n * sizeof(float)));
  }
  std::vector<float> c1(35), c2(35);
  gemm::bf16_dot_kernel_4x4(a.data(), bt.data(), c1.data(), 7, 45, 5);
  gemm::bf16_dot_kernel_4x4_emulated(a.data(), bt.data(), c2.data(), 7, 45, 5);
  EXPECT_EQ(0, std::memcmp(c1.data(), c2.data(), c1.size() * sizeof(float)));
}

}  // namespace
}  // namespace dovra::ep_cpu
