// The single-value rounding rules of the half-precision and bfloat16
// conversions at their edges, and the owned-vector forms.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {
namespace {

struct Case {
  uint32_t f32;
  uint16_t bits;
};

TEST(ConvertRounding, F32ToHalfEdges) {
  const Case cases[] = {
      {0x477fe000u, 0x7bff},  // 65504
      {0x477fef00u, 0x7bff},  // 65519
      {0x477ff000u, 0x7c00},  // 65520 rounds to infinity
      {0x33800000u, 0x0001},  // 2^-24
      {0x33000000u, 0x0000},  // 2^-25: a tie, to even
      {0x33000001u, 0x0001},
      {0x33c00000u, 0x0002},  // 1.5 * 2^-24
      {0x34200000u, 0x0002},  // 2.5 * 2^-24
      {0x38800000u, 0x0400},  // 2^-14
      {0x3dcccccdu, 0x2e66},  // 0.1
      {0x80000000u, 0x8000},
      {0xff800000u, 0xfc00},
      {0x7fc00000u, 0x7e00},
      {0x7f800001u, 0x7e00},  // a signalling NaN comes out quiet
      {0x7fa00000u, 0x7f00},
  };
  for (auto tier : {support::IsaTier::Scalar, support::IsaTier::Avx2}) {
    if (tier > support::detected_isa_tier()) continue;
    support::set_isa_cap_for_testing(tier);
    std::vector<float> in;
    std::vector<uint16_t> want;
    // Repeated past a full 8-lane block so the tail and the block both run.
    for (int r = 0; r < 3; ++r)
      for (const Case& c : cases) {
        in.push_back(std::bit_cast<float>(c.f32));
        want.push_back(c.bits);
      }
    for (const Case& c : cases) EXPECT_EQ(f32_to_f16_value(std::bit_cast<float>(c.f32)), c.bits);
    std::vector<uint16_t> got(in.size());
    f32_slice_to_f16(in, got);
    EXPECT_EQ(got, want);
    EXPECT_EQ(f32_vec_to_f16(in), want);
    support::clear_isa_cap_for_testing();
  }
}

TEST(ConvertRounding, BFloat16Edges) {
  const Case narrow[] = {{0x3f808000u, 0x3f80}, {0x3f818000u, 0x3f82}, {0x3f808001u, 0x3f81},
                         {0x7f7fffffu, 0x7f80}, {0x7f800001u, 0x7fc0}};
  std::vector<float> in;
  std::vector<uint16_t> want;
  for (int r = 0; r < 4; ++r)
    for (const Case& c : narrow) {
      in.push_back(std::bit_cast<float>(c.f32));
      want.push_back(c.bits);
    }
  EXPECT_EQ(f32_vec_to_bf16(in), want);
  EXPECT_TRUE(f32_vec_to_bf16({}).empty());
  EXPECT_TRUE(f32_vec_to_f16({}).empty());
  const Case widen[] = {{0x7fc10000u, 0x7f81}, {0xffc10000u, 0xff81}, {0x7f800000u, 0x7f80}};
  for (const Case& c : widen) EXPECT_EQ(std::bit_cast<uint32_t>(bf16_to_f32_value(c.bits)), c.f32);
}

}  // namespace
}  // namespace dovra::ep_cpu
