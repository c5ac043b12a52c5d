// The activation group quantiser and the nibble-layout GEMV.
#include <immintrin.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <limits>

#include "dovra-ep-cpu/kernels/matmul_nbits/body_tiers.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/int4_nibble.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/quantize_group.hpp"
#include "matmul_nbits/nbits_body_fixtures.hpp"

namespace dovra::ep_cpu::nbits_test {
namespace {

using namespace dovra::ep_cpu::nbits;

// The two roundings over bit patterns [lo, hi) of non-negative floats, four
// at a time (so the sweep takes a fraction of a second): how many differ.
__attribute__((target("sse4.1"))) uint64_t rounding_mismatches(uint32_t lo, uint32_t hi) {
  const __m128i step = _mm_set1_epi32(4);
  const __m128 bias = _mm_set1_ps(0.49999997f), half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f);
  __m128i bits = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(lo)), _mm_setr_epi32(0, 1, 2, 3));
  uint64_t bad = 0;
  for (uint32_t at = lo; at < hi; at += 4, bits = _mm_add_epi32(bits, step)) {
    const __m128 v = _mm_castsi128_ps(bits);
    const __m128 biased = _mm_round_ps(_mm_add_ps(v, bias), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m128 t = _mm_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m128 up = _mm_and_ps(_mm_cmpge_ps(_mm_sub_ps(v, t), half), one);
    bad += __builtin_popcount(_mm_movemask_ps(_mm_cmpneq_ps(biased, _mm_add_ps(t, up))));
  }
  return bad;
}

// Every float in [0, 32768]: the biased truncation equals rounding halves
// away from zero. Negative values mirror these bit for bit (copysign,
// truncation and a round-to-nearest add are odd functions); the sweep uses
// the two forms of the header specialised to v >= 0, checked on samples.
TEST(NbitsQuantize, BiasedTruncationRoundsHalvesAwayFromZeroEverywhere) {
  EXPECT_EQ(rounding_mismatches(0, 0x47000004u), 0u);
  for (float v : {0.5f, 2.5f, 0.49999997f, 32767.5f, 1.5f, 8191.75f, 0.0f, 32768.0f})
    for (float s : {v, -v}) EXPECT_EQ(round_half_away_biased(s), round_half_away(s)) << s;
}

TEST(NbitsQuantize, CodesAndScalesOfTheSmallGroups) {
  const float g[] = {1.0f, -1.0f, 0.25f};
  int8_t i8[3];
  uint8_t u8[3];
  int16_t i16[3];
  EXPECT_EQ(quantize_group_i8_portable(g, 3, i8, 3), 1.0f / 127.0f);
  EXPECT_EQ(std::vector<int>(i8, i8 + 3), (std::vector<int>{127, -127, 32}));
  quantize_group_u8_portable(g, 3, u8, 3);
  EXPECT_EQ(std::vector<int>(u8, u8 + 3), (std::vector<int>{255, 1, 160}));
  EXPECT_EQ(quantize_group_i16_portable(g, 3, i16, 3), 1.0f / 32767.0f);
  EXPECT_EQ(std::vector<int>(i16, i16 + 3), (std::vector<int>{32767, -32767, 8192}));
  // Products of exactly k + 0.5 round away from zero: absmax 127 makes v = x.
  const float halves[] = {127.0f, 2.5f, -2.5f, 0.5f};
  int8_t h[4];
  quantize_group_i8_portable(halves, 4, h, 4);
  EXPECT_EQ(std::vector<int>(h, h + 4), (std::vector<int>{127, 3, -3, 1}));
}

TEST(NbitsQuantize, ZeroNanAndInfiniteGroups) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  uint8_t u8[4] = {7, 7, 7, 7};
  const float zeros[] = {0.0f, -0.0f};
  EXPECT_EQ(quantize_group_u8_portable(zeros, 2, u8, 4), 0.0f);
  EXPECT_EQ(std::vector<int>(u8, u8 + 4), (std::vector<int>{128, 128, 128, 128}));
  const float with_nan[] = {1.0f, nan, -1.0f};
  int8_t i8[3];
  EXPECT_EQ(quantize_group_i8_portable(with_nan, 3, i8, 3), 1.0f / 127.0f);
  EXPECT_EQ(std::vector<int>(i8, i8 + 3), (std::vector<int>{127, 0, -127}));
  const float with_inf[] = {1.0f, INFINITY, -3.0f};
  EXPECT_EQ(quantize_group_i8_portable(with_inf, 3, i8, 3), INFINITY);
  EXPECT_EQ(std::vector<int>(i8, i8 + 3), (std::vector<int>{0, 0, 0}));
  const float all_nan[] = {nan, nan};
  EXPECT_EQ(quantize_group_i8_portable(all_nan, 2, i8, 2), 0.0f);
}

// The vector forms against the portable ones: random groups of every
// remainder length, groups holding a NaN or an infinity, and groups whose
// products land exactly on halves (amax 254: inv = 0.5).
struct QuantizerForms {
  const char* name;
  bool usable;
  float (*i8)(const float*, uint64_t, int8_t*, uint64_t);
  float (*u8)(const float*, uint64_t, uint8_t*, uint64_t);
  float (*i16)(const float*, uint64_t, int16_t*, uint64_t);
};

TEST(NbitsQuantize, VectorFormsEqualThePortableOnes) {
  const QuantizerForms forms[] = {
      {"avx512", avx512_quantizer_enabled(), quantize_group_i8_avx512, quantize_group_u8_avx512,
       quantize_group_i16_avx512},
      {"avx2", body_has_avx2(), quantize_group_i8_avx2, quantize_group_u8_avx2,
       quantize_group_i16_avx2},
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const QuantizerForms& form : forms) {
    if (!form.usable) {
      std::cout << "[ skipped  ] the " << form.name << " quantiser is not usable here\n";
      continue;
    }
    for (uint64_t n : {1u, 7u, 8u, 9u, 16u, 33u, 64u, 100u}) {
      for (int special = 0; special < 5; ++special) {
        std::vector<float> x = random_row(n, static_cast<unsigned>(n) + special, -40.0f, 40.0f);
        if (special == 1) x[n / 2] = nan;
        if (special == 2) x[n - 1] = -INFINITY;
        if (special == 3)
          for (uint64_t t = 0; t < n; ++t) x[t] = (t % 2 ? -1.0f : 1.0f) * static_cast<float>(t % 255);
        if (special == 3) x[0] = 254.0f;
        if (special == 4) std::fill(x.begin(), x.end(), 0.0f);
        std::vector<int8_t> a(n), b(n, 99);
        std::vector<uint8_t> c(n), d(n, 99);
        std::vector<int16_t> e(n), f(n, 99);
        EXPECT_TRUE(same_bits(quantize_group_i8_portable(x.data(), n, a.data(), n),
                              form.i8(x.data(), n, b.data(), n)));
        EXPECT_TRUE(same_bits(quantize_group_u8_portable(x.data(), n, c.data(), n),
                              form.u8(x.data(), n, d.data(), n)));
        EXPECT_TRUE(same_bits(quantize_group_i16_portable(x.data(), n, e.data(), n),
                              form.i16(x.data(), n, f.data(), n)));
        EXPECT_EQ(a, b) << form.name << " n=" << n << " case " << special;
        EXPECT_EQ(c, d) << form.name << " n=" << n << " case " << special;
        EXPECT_EQ(e, f) << form.name << " n=" << n << " case " << special;
      }
    }
  }
}

// ---- nibble layout --------------------------------------------------------------

TEST(NbitsNibble, ActivationLayoutPairsEachByteWithItsTwoValues) {
  struct Case {
    uint64_t bs, byte, lo, hi;
  };
  for (const Case& c : {Case{16, 3, 3, 11}, Case{64, 20, 36, 52}, Case{32, 0, 0, 16}})
    for (const int sign : {1, -1}) {
      // Element e of the block holds ±(e + 1), so a value's position names its element.
      std::vector<float> x(c.bs);
      for (uint64_t e = 0; e < c.bs; ++e) x[e] = static_cast<float>(sign * static_cast<int>(e + 1));
      x[c.bs - 1] = sign * 127.0f;  // amax 127: codes equal the values
      NibbleActivation a = quantize_nibble_activation(x, c.bs, c.bs, c.bs);
      EXPECT_EQ(a.values[c.lo], static_cast<int16_t>(sign * static_cast<int>(2 * c.byte + 1))) << c.bs;
      EXPECT_EQ(a.values[c.hi], static_cast<int16_t>(sign * static_cast<int>(2 * c.byte + 2))) << c.bs;
    }
}

TEST(NbitsNibble, ShortBlocksNanAndHalfCodes) {
  std::vector<float> x = random_row(50, 3);
  x[40] = std::numeric_limits<float>::quiet_NaN();
  NibbleActivation a = quantize_nibble_activation(x, 50, 64, 32);
  int8_t codes[18];
  const float scale = quantize_group_i8_portable(x.data() + 32, 18, codes, 18);
  EXPECT_EQ(a.scales[1], scale);
  int32_t sum = 0;
  for (int8_t c : codes) sum += c;
  EXPECT_EQ(a.block_sums[1], sum);
  EXPECT_EQ(codes[8], 0) << "the NaN codes as 0";
  for (uint64_t p = 32 + 9; p < 32 + 16; ++p) EXPECT_EQ(a.values[p], 0) << p;       // even elements 18..30
  for (uint64_t p = 32 + 16 + 9; p < 64; ++p) EXPECT_EQ(a.values[p], 0) << p;       // odd elements 19..31

  const float amax254[] = {254.0f, 1.0f, -1.0f};
  int8_t c3[3];
  quantize_group_i8_portable(amax254, 3, c3, 3);
  EXPECT_EQ(c3[1], 1);
  EXPECT_EQ(c3[2], -1);

  NibbleActivation zero = quantize_nibble_activation(std::vector<float>(32, 0.0f), 32, 32, 32);
  EXPECT_EQ(zero.scales[0], 0.0f);
  EXPECT_EQ(zero.block_sums[0], 0);
}

struct NibbleFixture {
  QuantWeights w;
  std::vector<float> x;
  NibbleActivation act;
  NibbleEnv env;
  NibbleFixture(uint64_t n, uint64_t k, uint64_t bs, bool zp, unsigned seed)
      : w(random_weights(n, k, 4, bs, zp, false, seed)), x(random_row(k, seed + 1)),
        act(quantize_nibble_activation(x, k, w.kb() * bs, bs)) {
    env.activation = &act;
    env.weights = w.b;
    env.scales = w.scales;
    if (zp) env.zero_points = std::span<const uint8_t>(*w.zero_points);
    env.k_blocks = w.kb();
    env.bs = bs;
  }
};

TEST(NbitsNibble, KernelsAgreeWithEachOtherAndTheProduct) {
  struct Case {
    uint64_t n, k, bs;
    bool zp;
  };
  for (const Case& c : {Case{3, 50, 32, true}, Case{4, 16 * 9, 16, false}, Case{5, 64 * 5 + 7, 64, true},
                        Case{2, 128 * 4, 128, false}, Case{3, 32 * 9 - 5, 32, true},
                        Case{2, 32 * 10, 32, false}, Case{2, 256 * 5, 256, true},
                        Case{2, 512 * 4, 512, false}}) {
    NibbleFixture f(c.n, c.k, c.bs, c.zp, static_cast<unsigned>(c.k));
    std::vector<float> body(c.n), scalar(c.n), twin(c.n);
    int4_nibble_gemv(f.env, 0, body, c.n);
    int4_nibble_gemv_scalar(f.env, 0, scalar.data(), c.n);
    int4_nibble_gemv_lanes4(f.env, 0, twin.data(), c.n);
    for (uint64_t j = 0; j < c.n; ++j) {
      if (tier_runs_here(1)) {
        std::vector<float> avx2(c.n);
        int4_nibble_gemv_avx2(f.env, 0, avx2.data(), c.n);
        EXPECT_TRUE(same_bits(avx2[j], twin[j])) << "bs=" << c.bs << " column " << j;
      }
      const double mag = magnitude_of(f.w, f.x, j);
      EXPECT_NEAR(scalar[j], twin[j], 1e-5 * mag + 1e-5);
      // Activation codes carry 1/254 of the block maximum in error.
      EXPECT_NEAR(body[j], reference_column(f.w, f.x, j), 0.01 * mag + 1e-3) << j;
    }
    for (uint64_t i = 0; i < f.w.kb(); ++i)
      EXPECT_EQ(int4_nibble_block_dot_scalar(f.w.b.data() + i * c.bs / 2, f.act.values.data() + i * c.bs, c.bs),
                tier_runs_here(1) ? int4_nibble_block_dot_avx2(f.w.b.data() + i * c.bs / 2,
                                                               f.act.values.data() + i * c.bs, c.bs)
                                  : int4_nibble_block_dot_scalar(f.w.b.data() + i * c.bs / 2,
                                                                 f.act.values.data() + i * c.bs, c.bs));
  }
}

TEST(NbitsNibble, ByteLayoutPairsGroupsAndKeepsTheCodes) {
  // 32 * 5 elements: groups 0-1 and 2-3 paired, group 4 alone.
  std::vector<float> x(160);
  for (uint64_t e = 0; e < x.size(); ++e) x[e] = static_cast<float>(e % 32 + 1);
  for (uint64_t g = 0; g < 5; ++g) x[32 * g + 31] = 127.0f;  // codes equal the values
  NibbleActivation a = quantize_nibble_activation(x, 160, 160, 32);
  ASSERT_EQ(a.bytes.size(), 160u);
  struct Case {
    uint64_t element, position;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 32}, Case{2, 1}, Case{32, 16}, Case{33, 48}, Case{35, 49},
                        Case{64, 64}, Case{97, 112}, Case{128, 128}, Case{129, 144}, Case{159, 159}})
    EXPECT_EQ(nibble_byte_position(c.element, 160), c.position) << c.element;
  for (uint64_t e = 0; e < 160; ++e)
    EXPECT_EQ(a.bytes[nibble_byte_position(e, 160)], a.values[e / 32 * 32 + (e % 2 == 0 ? e % 32 / 2 : 16 + e % 32 / 2)])
        << e;
  EXPECT_TRUE(quantize_nibble_activation(std::vector<float>(32, 1.0f), 32, 32, 16).bytes.empty());
}

// The largest magnitudes the byte multiply-adds meet: every nibble 15 against
// codes of +-127, in blocks up to 512, where the 16-bit sums of four units
// are nearest their limit.
TEST(NbitsNibble, LargestCodesAndNibblesStayExact) {
  for (uint64_t bs : {32u, 256u, 512u}) {
    for (float sign : {1.0f, -1.0f}) {
      const uint64_t k = 4 * bs;
      QuantWeights w = random_weights(2, k, 4, bs, false, false, 5);
      std::fill(w.b.begin(), w.b.end(), uint8_t{0xFF});
      std::vector<float> x(k, sign);
      NibbleActivation act = quantize_nibble_activation(x, k, k, bs);
      NibbleEnv env;
      env.activation = &act;
      env.weights = w.b;
      env.scales = w.scales;
      env.k_blocks = w.kb();
      env.bs = bs;
      std::vector<float> twin(2);
      int4_nibble_gemv_lanes4(env, 0, twin.data(), 2);
      if (tier_runs_here(1)) {
        std::vector<float> avx2(2);
        int4_nibble_gemv_avx2(env, 0, avx2.data(), 2);
        for (int j = 0; j < 2; ++j) EXPECT_TRUE(same_bits(avx2[j], twin[j])) << bs;
      }
      // (15 - 8) * 127 per element, times the two scales.
      for (uint64_t j = 0; j < 2; ++j) {
        double want = 0.0;
        for (uint64_t i = 0; i < 4; ++i)
          want += double(sign) * 7.0 * 127.0 * double(bs) * act.scales[i] * w.scales[j * 4 + i];
        EXPECT_NEAR(twin[j], want, 1e-4 * std::fabs(want)) << bs;
      }
    }
  }
}

std::string stop_text(const NibbleEnv& env, uint64_t first, uint64_t count, uint64_t slots) {
  std::vector<float> out(slots);
  try {
    int4_nibble_gemv(env, first, out, count);
  } catch (const support::InternalFault& f) {
    return f.what();
  }
  return "";
}

TEST(NbitsNibble, InconsistentSizesStopWithTheirText) {
  NibbleFixture f(2, 64, 32, true, 7);
  const uint64_t huge = std::numeric_limits<uint64_t>::max() / 4;
  struct Case {
    std::string text;
    std::function<void(NibbleEnv&, NibbleActivation&)> spoil;
    uint64_t first = 0, count = 2, slots = 2;
  };
  std::vector<Case> cases = {
      {"block_size must be a power of two and at least 16, got 48", [](NibbleEnv& e, NibbleActivation&) { e.bs = 48; }},
      {"one result slot per output column", [](NibbleEnv&, NibbleActivation&) {}, 0, 2, 1},
      {"k_blocks * block_size overflows", [&](NibbleEnv& e, NibbleActivation&) { e.k_blocks = huge; }},
      {"activation was laid out for a different k_blocks/block_size", [](NibbleEnv& e, NibbleActivation&) { e.k_blocks = 3; }},
      {"one block sum each", [](NibbleEnv&, NibbleActivation& a) { a.block_sums.pop_back(); }},
      {"one block scale each", [](NibbleEnv&, NibbleActivation& a) { a.scales.pop_back(); }},
      {"packed weights hold 64 bytes, need 96", [](NibbleEnv&, NibbleActivation&) {}, 1, 2, 2},
      {"outputs.end * row_bytes overflows", [](NibbleEnv&, NibbleActivation&) {}, huge, 1, 1},
      {"scales hold 3, need 4", [](NibbleEnv& e, NibbleActivation&) { e.scales = e.scales.first(3); }},
      {"zero points hold 1, need 2", [](NibbleEnv& e, NibbleActivation&) { e.zero_points = e.zero_points->first(1); }},
  };
  for (Case& c : cases) {
    NibbleActivation act = f.act;
    NibbleEnv env = f.env;
    env.activation = &act;
    c.spoil(env, act);
    EXPECT_EQ(stop_text(env, c.first, c.count, c.slots), c.text);
  }
}

}  // namespace
}  // namespace dovra::ep_cpu::nbits_test
