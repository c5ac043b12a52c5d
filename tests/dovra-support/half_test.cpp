#include "dovra-support/half.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace dovra::support {
namespace {

bool is_f16_nan(uint16_t h) { return (h & 0x7c00u) == 0x7c00u && (h & 0x3ffu) != 0; }
bool is_bf16_nan(uint16_t b) { return (b & 0x7f80u) == 0x7f80u && (b & 0x7fu) != 0; }
float bits_f32(uint32_t u) { return std::bit_cast<float>(u); }

// The value of a finite half, computed independently of the converter.
double f16_value(uint16_t h) {
  int exp = (h >> 10) & 0x1f;
  int man = h & 0x3ff;
  double mag = exp == 0 ? std::ldexp(man, -24) : std::ldexp(1024 + man, exp - 25);
  return (h & 0x8000u) ? -mag : mag;
}

TEST(Half, KnownBitPatterns) {
  struct Case { float v; uint16_t bits; bool exact; };
  const Case cases[] = {
      {1.0f, 0x3c00, true},       {-2.0f, 0xc000, true},     {0.5f, 0x3800, true},
      {65504.0f, 0x7bff, true},   {0.0f, 0x0000, true},      {-0.0f, 0x8000, true},
      {0x1p-14f, 0x0400, true},   {0x1p-24f, 0x0001, true},  {0x1.ff8p-15f, 0x03ff, true},
      {0.1f, 0x2e66, false},      {1.0f / 3, 0x3555, false}, {3.14159265f, 0x4248, false},
      {std::numeric_limits<float>::infinity(), 0x7c00, true},
      {-std::numeric_limits<float>::infinity(), 0xfc00, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f32_to_f16(c.v), c.bits) << c.v;
    if (c.exact) {
      EXPECT_EQ(std::bit_cast<uint32_t>(f16_to_f32(c.bits)), std::bit_cast<uint32_t>(c.v)) << c.v;
    }
  }
  EXPECT_EQ(half_from_f32(1.5f).bits, 0x3e00);
  EXPECT_EQ(to_f32(Half{0x3e00}), 1.5f);
}

TEST(Half, EveryPatternWidensExactlyAndNarrowsBack) {
  for (uint32_t i = 0; i <= 0xffff; ++i) {
    auto h = static_cast<uint16_t>(i);
    float f = f16_to_f32(h);
    if (is_f16_nan(h)) {
      ASSERT_TRUE(std::isnan(f)) << std::hex << i;
      ASSERT_TRUE(is_f16_nan(f32_to_f16(f))) << std::hex << i;
      ASSERT_EQ(f32_to_f16(f) & 0x8000u, h & 0x8000u) << std::hex << i;
      continue;
    }
    if ((h & 0x7fffu) == 0x7c00u) {
      ASSERT_TRUE(std::isinf(f) && std::signbit(f) == bool(h & 0x8000u)) << std::hex << i;
    } else {
      ASSERT_EQ(static_cast<double>(f), f16_value(h)) << std::hex << i;
    }
    ASSERT_EQ(f32_to_f16(f), h) << std::hex << i;
  }
}

// Every midpoint between adjacent halves is a tie (to the even neighbour);
// the floats just beside it round to the nearer half.
TEST(Half, NarrowingRoundsToNearestTiesToEven) {
  for (uint16_t h = 0; h < 0x7c00; ++h) {
    double lo = f16_value(h);
    double hi = h == 0x7bff ? 65536.0 : f16_value(static_cast<uint16_t>(h + 1));
    auto mid = static_cast<float>((lo + hi) / 2);  // exact: 12 significant bits
    auto up = static_cast<uint16_t>(h + 1);        // 0x7c00 is infinity
    uint16_t even = (h & 1u) ? up : h;
    for (float sign : {1.0f, -1.0f}) {
      uint16_t s = sign < 0 ? 0x8000 : 0;
      ASSERT_EQ(f32_to_f16(sign * mid), s | even) << std::hex << h;
      ASSERT_EQ(f32_to_f16(sign * std::nextafter(mid, 0.0f)), s | h) << std::hex << h;
      ASSERT_EQ(f32_to_f16(sign * std::nextafter(mid, 1e30f)), s | up) << std::hex << h;
    }
  }
}

TEST(Half, OverflowAndUnderflow) {
  struct Case { float v; uint16_t bits; };
  const Case cases[] = {
      {65519.996f, 0x7bff},  {65520.0f, 0x7c00}, {1e6f, 0x7c00}, {-1e6f, 0xfc00},
      {std::numeric_limits<float>::max(), 0x7c00},
      {0x1p-25f, 0x0000},    {-0x1p-25f, 0x8000},  // half the smallest subnormal ties to 0
      {0x1.000002p-25f, 0x0001}, {0x1.8p-24f, 0x0002},  // 1.5 ulp ties to even 2
      {0x1p-26f, 0x0000},    {std::numeric_limits<float>::denorm_min(), 0x0000},
      {-std::numeric_limits<float>::denorm_min(), 0x8000},
      {0x1.ffcp-15f, 0x0400},  // rounds up out of the subnormals
  };
  for (const Case& c : cases) EXPECT_EQ(f32_to_f16(c.v), c.bits) << c.v;
}

TEST(Half, NanStaysNan) {
  for (uint32_t u : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0x7fbfffffu, 0x7f802000u, 0xff800001u}) {
    uint16_t h = f32_to_f16(bits_f32(u));
    EXPECT_TRUE(is_f16_nan(h)) << std::hex << u;
    EXPECT_EQ(h & 0x8000u, (u >> 16) & 0x8000u) << std::hex << u;
  }
}

TEST(BFloat16, KnownBitPatternsAndRounding) {
  struct Case { uint32_t f32; uint16_t bits; };
  const Case cases[] = {
      {0x3f800000, 0x3f80},  // 1.0
      {0xc0000000, 0xc000},  // -2.0
      {0x3f808000, 0x3f80},  // tie, even stays
      {0x3f818000, 0x3f82},  // tie, odd rounds up
      {0x3f808001, 0x3f81},
      {0x3f807fff, 0x3f80},
      {0x7f7fffff, 0x7f80},  // max float overflows to infinity
      {0x7f7f7fff, 0x7f7f},
      {0xff7fffff, 0xff80},
      {0x7f800000, 0x7f80},
      {0x00000001, 0x0000},  // subnormals round like any other value
      {0x00008000, 0x0000},
      {0x00018000, 0x0002},
      {0x80000000, 0x8000},
  };
  for (const Case& c : cases) EXPECT_EQ(f32_to_bf16(bits_f32(c.f32)), c.bits) << std::hex << c.f32;
  EXPECT_EQ(bf16_from_f32(1.0f).bits, 0x3f80);
  EXPECT_EQ(to_f32(BFloat16{0x4049}), 3.140625f);
}

TEST(BFloat16, EveryPatternRoundTripsAndNanStaysNan) {
  for (uint32_t i = 0; i <= 0xffff; ++i) {
    auto b = static_cast<uint16_t>(i);
    float f = bf16_to_f32(b);
    ASSERT_EQ(std::bit_cast<uint32_t>(f), i << 16);
    if (is_bf16_nan(b)) {
      ASSERT_TRUE(is_bf16_nan(f32_to_bf16(f))) << std::hex << i;
    } else {
      ASSERT_EQ(f32_to_bf16(f), b) << std::hex << i;
    }
  }
  // A NaN whose payload lies only in the dropped bits must not become infinity.
  for (uint32_t u : {0x7f800001u, 0xff800001u, 0x7f80ffffu})
    EXPECT_TRUE(is_bf16_nan(f32_to_bf16(bits_f32(u)))) << std::hex << u;
}

}  // namespace
}  // namespace dovra::support
