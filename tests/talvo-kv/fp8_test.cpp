#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "talvo-kv/fp8.hpp"

namespace talvo::kv {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct EncodeCase {
  Fp8Format format;
  float value;
  uint8_t byte;
};

TEST(Fp8, EncodesTheTableCases) {
  const EncodeCase cases[] = {
      {Fp8Format::E4M3, 1.0f, 0x38},      {Fp8Format::E4M3, -2.0f, 0xC0},
      {Fp8Format::E4M3, 448.0f, 0x7E},    {Fp8Format::E4M3, 500.0f, 0x7E},
      {Fp8Format::E4M3, kInf, 0x7E},      {Fp8Format::E4M3, -kInf, 0xFE},
      {Fp8Format::E4M3, kNaN, 0x7F},      {Fp8Format::E4M3, -kNaN, 0xFF},
      {Fp8Format::E4M3, 0x1p-9f, 0x01},   {Fp8Format::E4M3, 0x1p-10f, 0x00},
      {Fp8Format::E4M3, -0.0f, 0x80},     {Fp8Format::E4M3, 1.9375f, 0x40},
      {Fp8Format::E4M3, 464.0f, 0x7E},    {Fp8Format::E4M3, 0x1.ep-7f, 0x08},
      {Fp8Format::E5M2, 1.0f, 0x3C},      {Fp8Format::E5M2, 57344.0f, 0x7B},
      {Fp8Format::E5M2, 60000.0f, 0x7B},  {Fp8Format::E5M2, kNaN, 0x7E},
      {Fp8Format::E5M2, 0x1p-16f, 0x01},  {Fp8Format::E5M2, -0.0f, 0x80},
      {Fp8Format::E5M2, -kInf, 0xFB},     {Fp8Format::E5M2, 0x1p-17f, 0x00},
  };
  for (const EncodeCase& c : cases)
    EXPECT_EQ(fp8_encode(c.format, c.value), c.byte)
        << "format " << int(c.format) << " value " << c.value;
}

TEST(Fp8, DecodesSpecialBytes) {
  EXPECT_TRUE(std::isnan(fp8_decode(Fp8Format::E4M3, 0x7F)));
  EXPECT_TRUE(std::isnan(fp8_decode(Fp8Format::E4M3, 0xFF)));
  EXPECT_EQ(fp8_decode(Fp8Format::E4M3, 0x7E), 448.0f);
  EXPECT_EQ(fp8_decode(Fp8Format::E4M3, 0x40), 2.0f);
  EXPECT_EQ(fp8_decode(Fp8Format::E4M3, 0x01), 0x1p-9f);
  EXPECT_EQ(fp8_decode(Fp8Format::E5M2, 0x7C), kInf);
  EXPECT_EQ(fp8_decode(Fp8Format::E5M2, 0xFC), -kInf);
  EXPECT_TRUE(std::isnan(fp8_decode(Fp8Format::E5M2, 0x7D)));
  EXPECT_EQ(fp8_decode(Fp8Format::E5M2, 0x01), 0x1p-16f);
  EXPECT_TRUE(std::signbit(fp8_decode(Fp8Format::E5M2, 0x80)));
}

// Every finite byte decodes to a value that encodes back to the same byte.
TEST(Fp8, FiniteBytesRoundTrip) {
  for (Fp8Format f : {Fp8Format::E4M3, Fp8Format::E5M2}) {
    for (int b = 0; b < 256; ++b) {
      float v = fp8_decode(f, static_cast<uint8_t>(b));
      if (!std::isfinite(v)) continue;
      EXPECT_EQ(fp8_encode(f, v), b) << "format " << int(f) << " byte " << b;
    }
  }
}

}  // namespace
}  // namespace talvo::kv
