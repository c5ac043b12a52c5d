#include "dovra-ep-cpu/kernels/convert/convert.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace dovra::ep_cpu {
namespace {

template <class T>
std::vector<uint32_t> bits_of(const std::vector<T>& v) {
  std::vector<uint32_t> out;
  for (T x : v) {
    if constexpr (sizeof(T) == 4) out.push_back(std::bit_cast<uint32_t>(x));
    else out.push_back(x);
  }
  return out;
}

// f32 inputs that reach every narrowing rule: ties, overflow, subnormals,
// signed zeros, infinities and NaNs with payloads, then random patterns.
std::vector<float> narrowing_inputs() {
  std::vector<float> v = {0.0f, -0.0f, 1.0f, 1.0f + 0x1p-11f, 1.0f + 0x1p-10f + 0x1p-11f,
                          65504.0f, 65519.0f, 65520.0f, -65520.0f, 0x1p-24f, 0x1p-25f,
                          0x1.8p-25f, 0x1p-26f, std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), 0x1.fffffep127f,
                          std::bit_cast<float>(0x7fc00001u), std::bit_cast<float>(0xff812345u),
                          std::bit_cast<float>(0x7f800001u), 1.00390625f, 1.01171875f};
  std::mt19937 rng(7);
  for (int i = 0; i < 4000; ++i) v.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng())));
  return v;
}

std::vector<uint16_t> all_16bit_patterns() {
  std::vector<uint16_t> v(65536);
  for (uint32_t i = 0; i < 65536; ++i) v[i] = static_cast<uint16_t>(i);
  return v;
}

TEST(Convert, EveryVariantMatchesTheScalarBody) {
  const ConvertVariant& scalar = convert_variants()[0];
  auto halves = all_16bit_patterns();
  auto floats = narrowing_inputs();
  for (const ConvertVariant& v : convert_variants()) {
    if (v.tier > support::detected_isa_tier()) {
      GTEST_LOG_(INFO) << "skipping " << v.name << ": not supported here";
      continue;
    }
    // Lengths around the 8-lane tile and a large odd one.
    for (size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, halves.size() - 1}) {
      std::vector<float> want(n, NAN), got(n, NAN);
      scalar.f16_to_f32(halves.data(), want.data(), n);
      v.f16_to_f32(halves.data(), got.data(), n);
      EXPECT_EQ(bits_of(got), bits_of(want)) << v.name << " f16->f32 n=" << n;
      scalar.bf16_to_f32(halves.data(), want.data(), n);
      v.bf16_to_f32(halves.data(), got.data(), n);
      EXPECT_EQ(bits_of(got), bits_of(want)) << v.name << " bf16->f32 n=" << n;
    }
    for (size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, floats.size() - 1}) {
      std::vector<uint16_t> want(n, 0xdead), got(n, 0xbeef);
      scalar.f32_to_f16(floats.data(), want.data(), n);
      v.f32_to_f16(floats.data(), got.data(), n);
      EXPECT_EQ(bits_of(got), bits_of(want)) << v.name << " f32->f16 n=" << n;
      scalar.f32_to_bf16(floats.data(), want.data(), n);
      v.f32_to_bf16(floats.data(), got.data(), n);
      EXPECT_EQ(bits_of(got), bits_of(want)) << v.name << " f32->bf16 n=" << n;
    }
  }
}

TEST(Convert, SingleValueRules) {
  struct Narrow { float in; uint16_t half, bf16; };
  const Narrow cases[] = {
      {1.0f, 0x3c00, 0x3f80},
      {65520.0f, 0x7c00, 0x4780},            // beyond half's range: infinity
      {1.0f + 0x1p-11f, 0x3c00, 0x3f80},      // a tie rounds to even
      {1.0f + 0x1p-10f + 0x1p-11f, 0x3c02, 0x3f80},
      {1.00390625f, 0x3c04, 0x3f80},          // bf16 tie to even
      {1.01171875f, 0x3c0c, 0x3f82},          // bf16 tie rounds up to even
      {0x1p-26f, 0x0000, 0x3280},             // below half the smallest subnormal
      {-0.0f, 0x8000, 0x8000},
  };
  for (const Narrow& c : cases) {
    EXPECT_EQ(f32_to_f16_value(c.in), c.half) << c.in;
    EXPECT_EQ(f32_to_bf16_value(c.in), c.bf16) << c.in;
  }
  // NaNs stay NaNs with the quiet bit set, keeping their top payload bits.
  EXPECT_EQ(f32_to_bf16_value(std::bit_cast<float>(0x7f810000u)), 0x7fc1);
  EXPECT_EQ(std::bit_cast<uint32_t>(bf16_to_f32_value(0x7f81)), 0x7fc10000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(f16_to_f32_value(0x7c01)), 0x7fc02000u);
  EXPECT_EQ(f16_to_f32_value(0x0001), 0x1p-24f);  // subnormals widen exactly
}

}  // namespace
}  // namespace dovra::ep_cpu
