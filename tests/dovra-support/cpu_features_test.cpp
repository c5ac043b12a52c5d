#include "dovra-support/cpu_features.hpp"

#include <gtest/gtest.h>

namespace dovra::support {
namespace {

struct CapReset {
  ~CapReset() { clear_isa_cap_for_testing(); }
};

TEST(CpuFeatures, TestCapLowersTheTierButNeverRaisesIt) {
  CapReset reset;
  const IsaTier detected = detected_isa_tier();
  EXPECT_EQ(isa_tier(), detected);
  for (IsaTier cap : {IsaTier::Scalar, IsaTier::Avx2, IsaTier::Avx512}) {
    set_isa_cap_for_testing(cap);
    IsaTier expected = cap < detected ? cap : detected;
    EXPECT_EQ(isa_tier(), expected) << isa_tier_name(cap);
    EXPECT_EQ(detected_isa_tier(), detected);
    EXPECT_GE(isa_tier(), IsaTier::Scalar);
    EXPECT_EQ(isa_tier() >= IsaTier::Avx512, expected == IsaTier::Avx512);
  }
  clear_isa_cap_for_testing();
  EXPECT_EQ(isa_tier(), detected);
}

// A tier promises every feature its kernels use, each backed by OS state.
TEST(CpuFeatures, DetectedTierIsConsistentWithTheFeatures) {
  const CpuFeatures& f = cpu_features();
  IsaTier tier = detected_isa_tier();
  if (tier >= IsaTier::Avx2) {
    EXPECT_TRUE(f.avx && f.avx2 && f.fma && f.f16c);
  }
  if (tier >= IsaTier::Avx512) {
    EXPECT_TRUE(f.avx512f && f.avx512bw && f.avx512vl && f.avx512dq);
  }
  if (f.avx2 || f.fma || f.f16c) {
    EXPECT_TRUE(f.avx);
  }
  if (f.avx512bw || f.avx512vl || f.avx512dq || f.avx512vnni || f.avx512bf16 || f.avx512fp16) {
    EXPECT_TRUE(f.avx512f);
  }
  EXPECT_EQ(&cpu_features(), &f);  // read once
}

TEST(CpuFeatures, TierNames) {
  EXPECT_EQ(isa_tier_name(IsaTier::Scalar), "scalar");
  EXPECT_EQ(isa_tier_name(IsaTier::Avx2), "avx2");
  EXPECT_EQ(isa_tier_name(IsaTier::Avx512), "avx512");
}

}  // namespace
}  // namespace dovra::support
