// The quantised-activation bodies: integer dots equal at every tier, f32
// results against an exact integer reference, tier kernels against their
// twins, and the layouts the vector tiers read.
#include <algorithm>
#include <cmath>
#include <random>

#include "dovra-ep-cpu/kernels/matmul_nbits/q_bodies.hpp"
#include "matmul_nbits/nbits_body_fixtures.hpp"

namespace dovra::ep_cpu::nbits_test {
namespace {

using namespace dovra::ep_cpu::nbits;

std::vector<int8_t> random_codes(uint64_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int8_t> c(n);
  for (int8_t& v : c) v = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
  return c;
}

// Natural-order codes regrouped for tiers 2 and 3: even elements of each 32
// first, then odd ones; the corrections 8 * (sum of each 4).
struct Int4Q8Data {
  uint64_t n, k_blocks;
  QuantWeights w;
  std::vector<int8_t> natural, grouped;
  std::vector<float> ascales;
  std::vector<int32_t> corrections;
  Int4Q8Data(uint64_t n_, uint64_t k_blocks_, unsigned seed)
      : n(n_), k_blocks(k_blocks_), w(random_weights(n_, 32 * k_blocks_, 4, 32, false, false, seed)),
        natural(random_codes(32 * k_blocks_, seed + 1)), grouped(natural.size()) {
    ascales = random_row(k_blocks, seed + 2, 0.001f, 0.02f);
    for (uint64_t g = 0; g < k_blocks; ++g)
      for (uint64_t e = 0; e < 32; ++e) grouped[32 * g + (e % 2 == 0 ? e / 2 : 16 + e / 2)] = natural[32 * g + e];
    for (uint64_t q = 0; q < grouped.size() / 4; ++q)
      corrections.push_back(8 * (grouped[4 * q] + grouped[4 * q + 1] + grouped[4 * q + 2] + grouped[4 * q + 3]));
  }
  Int4Q8Env env(uint8_t tier) const {
    return Int4Q8Env{w.b, 16 * k_blocks, w.scales, tier >= 2 ? grouped : natural, ascales, corrections,
                     32, k_blocks, tier};
  }
  double want(uint64_t col) const {
    double acc = 0.0;
    for (uint64_t j = 0; j < k_blocks; ++j) {
      int64_t f = 0;
      for (uint64_t e = 0; e < 32; ++e) {
        const uint8_t byte = w.b[(col * k_blocks + j) * 16 + e / 2];
        f += (int64_t((e % 2 == 0 ? byte & 0xF : byte >> 4)) - 8) * natural[32 * j + e];
      }
      acc += double(w.scales[col * k_blocks + j]) * ascales[j] * double(f);
    }
    return acc;
  }
};

TEST(NbitsQBodies, Int4Q8AtEveryTierMatchesTheIntegerProduct) {
  for (uint64_t blocks : {1u, 3u, 8u, 9u, 17u}) {
    Int4Q8Data d(3, blocks, 40 + static_cast<unsigned>(blocks));
    for (uint8_t tier = 0; tier <= 3; ++tier) {
      Int4Q8Env env = d.env(tier);
      std::vector<float> out(3);
      gemv_int4_q8_rows(env, 0, out.data(), 3);  // unsupported tiers run their twins
      for (uint64_t c = 0; c < 3; ++c)
        EXPECT_NEAR(out[c], d.want(c), 1e-5 * std::fabs(d.want(c)) + 1e-3)
            << blocks << " blocks, tier " << int(tier);
    }
  }
}

TEST(NbitsQBodies, Int4Q8TierKernelsEqualTheirTwins) {
  for (uint64_t blocks : {3u, 9u, 16u}) {
    Int4Q8Data d(1, blocks, 60 + static_cast<unsigned>(blocks));
    Int4Q8Row row{d.w.b.data(), d.w.scales.data(), d.grouped.data(), d.ascales.data(),
                  d.corrections.data(), blocks};
    if (tier_runs_here(2))
      EXPECT_TRUE(same_bits(int4_q8_row_dot_avxvnni(row), int4_q8_row_dot_lanes8(row))) << blocks;
    if (tier_runs_here(3))
      EXPECT_TRUE(same_bits(int4_q8_row_dot_avx512vnni(row), int4_q8_row_dot_lanes16(row))) << blocks;
  }
}

TEST(NbitsQBodies, Int4Q8CodeEightContributesNothing) {
  Int4Q8Data d(1, 3, 80);
  std::fill(d.w.b.begin(), d.w.b.end(), uint8_t{0x88});  // every code 8: weight 0
  Int4Q8Row row{d.w.b.data(), d.w.scales.data(), d.grouped.data(), d.ascales.data(),
                d.corrections.data(), 3};
  EXPECT_EQ(int4_q8_row_dot_lanes8(row), 0.0f);
  EXPECT_EQ(int4_q8_row_dot_lanes16(row), 0.0f);
  EXPECT_EQ(int4_q8_row_dot_scalar(Int4Q8Row{d.w.b.data(), d.w.scales.data(), d.natural.data(),
                                             d.ascales.data(), nullptr, 3}, 32), 0.0f);
}

struct I8U8Data {
  uint64_t n, k_blocks, bs;
  std::vector<int8_t> weights;
  std::vector<int32_t> wsums;
  std::vector<float> wscales, ascales;
  std::vector<uint8_t> codes;
  I8U8Data(uint64_t n_, uint64_t k_blocks_, uint64_t bs_, unsigned seed)
      : n(n_), k_blocks(k_blocks_), bs(bs_) {
    std::mt19937 rng(seed);
    weights.resize(n * k_blocks * bs);
    for (int8_t& v : weights) v = static_cast<int8_t>(static_cast<int>(rng() % 31) - 15);
    for (uint64_t b = 0; b < n * k_blocks; ++b) {
      int32_t s = 0;
      for (uint64_t j = 0; j < bs; ++j) s += weights[b * bs + j];
      wsums.push_back(s);
    }
    wscales = random_row(n * k_blocks, seed + 1, 0.01f, 0.1f);
    ascales = random_row(k_blocks, seed + 2, 0.001f, 0.01f);
    codes.resize(k_blocks * bs);
    for (uint8_t& c : codes) c = static_cast<uint8_t>(1 + rng() % 255);
  }
  I8U8Env env(uint8_t tier) const { return I8U8Env{weights, wsums, wscales, codes, ascales, bs, k_blocks, tier}; }
};

TEST(NbitsQBodies, I8U8TiersGiveIdenticalOutputs) {
  for (uint64_t bs : {16u, 32u, 64u, 128u, 256u}) {
    I8U8Data d(3, 5, bs, 90 + static_cast<unsigned>(bs));
    std::vector<float> first(3);
    gemv_i8_u8_rows(d.env(0), 0, first.data(), 3);
    for (uint8_t tier = 1; tier <= 3; ++tier) {
      if (!tier_runs_here(tier)) continue;
      std::vector<float> out(3);
      gemv_i8_u8_rows(d.env(tier), 0, out.data(), 3);
      for (int c = 0; c < 3; ++c) EXPECT_TRUE(same_bits(out[c], first[c])) << bs << " tier " << int(tier);
    }
    for (uint64_t len : {bs, bs - 3, uint64_t{7}})
      for (uint8_t tier = 1; tier <= 3; ++tier)
        if (supported_tier_mask() >> tier & 1)
          EXPECT_EQ(u8_i8_dot_for(static_cast<IsaTier>(tier))(d.codes.data(), d.weights.data(), len),
                    dot_u8_i8_scalar(d.codes.data(), d.weights.data(), len));
  }
}

// Rows that share the weights give, in a group of up to four, each row's
// own GEMV bits, over any column range and at every tier.
TEST(NbitsQBodies, I8U8RowGroupsGiveEachRowsOwnBits) {
  for (uint64_t bs : {16u, 32u, 128u}) {
    I8U8Data d(7, 5, bs, 40 + static_cast<unsigned>(bs));
    std::vector<I8U8Data> acts;
    for (unsigned r = 0; r < kI8U8RowGroup; ++r) acts.emplace_back(1, 5, bs, 200 + r);
    for (uint8_t tier = 0; tier <= 3; ++tier) {
      if (tier != 0 && !tier_runs_here(tier)) continue;
      for (uint64_t rows = 1; rows <= kI8U8RowGroup; ++rows) {
        std::vector<I8U8Env> envs;
        for (uint64_t r = 0; r < rows; ++r)
          envs.push_back(I8U8Env{d.weights, d.wsums, d.wscales, acts[r].codes, acts[r].ascales, bs, 5, tier});
        std::vector<std::vector<float>> got(rows, std::vector<float>(5, -1.0f));
        std::vector<float*> outs;
        for (auto& g : got) outs.push_back(g.data());
        gemv_i8_u8_row_group(I8U8RowGroup{envs, outs}, 2, 5);  // columns 2..6
        for (uint64_t r = 0; r < rows; ++r) {
          std::vector<float> want(5);
          gemv_i8_u8_rows(envs[r], 2, want.data(), 5);
          for (int c = 0; c < 5; ++c)
            EXPECT_TRUE(same_bits(got[r][c], want[c])) << bs << " tier " << int(tier) << " rows " << rows;
        }
      }
    }
  }
}

TEST(NbitsQBodies, I8U8ZeroActivationGivesZero) {
  I8U8Data d(2, 3, 32, 7);
  std::fill(d.codes.begin(), d.codes.end(), uint8_t{128});
  std::vector<float> out(2, 1.0f);
  gemv_i8_u8_rows(d.env(2), 0, out.data(), 2);  // tier 2 on any processor
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f}));
}

struct U8Q16Data {
  uint64_t n, k, bs, group, k_blocks;
  std::vector<uint8_t> weights;
  std::vector<float> scales, offsets, gscales, xsum;
  std::vector<int16_t> codes;
  U8Q16Data(uint64_t n_, uint64_t k_, uint64_t bs_, uint64_t group_, unsigned seed)
      : n(n_), k(k_), bs(bs_), group(group_), k_blocks((k_ + bs_ - 1) / bs_) {
    std::mt19937 rng(seed);
    weights.resize(n * k);
    for (uint8_t& w : weights) w = static_cast<uint8_t>(rng());
    codes.resize(k);
    for (int16_t& c : codes) c = static_cast<int16_t>(static_cast<int>(rng() % 65535) - 32767);
    scales = random_row(n * k_blocks, seed + 1, 0.01f, 0.1f);
    offsets = random_row(n * k_blocks, seed + 2);
    gscales = random_row((k + group - 1) / group, seed + 3, 1e-5f, 1e-4f);
    xsum = random_row(k_blocks, seed + 4);
  }
  U8Q16Env env() const { return U8Q16Env{weights, scales, offsets, codes, gscales, xsum, k, bs, k_blocks, group}; }
  double want(uint64_t col) const {
    double acc = 0.0;
    for (uint64_t i = 0; i < k_blocks; ++i) {
      double d = 0.0;
      for (uint64_t t = i * bs; t < std::min(k, (i + 1) * bs); ++t)
        d += double(weights[col * k + t]) * codes[t] * gscales[t / group];
      acc += d * scales[col * k_blocks + i] - double(offsets[col * k_blocks + i]) * xsum[i];
    }
    return acc;
  }
};

TEST(NbitsQBodies, U8Q16GroupDotsAgreeOnEveryPath) {
  struct Case {
    uint64_t k, bs, group;
  };
  for (const Case& c : {Case{40, 32, 32}, Case{128, 64, 16}, Case{200, 128, 64}, Case{100, 16, 16}}) {
    U8Q16Data d(2, c.k, c.bs, c.group, static_cast<unsigned>(c.k + c.group));
    std::vector<float> out(2);
    gemv_u8_q16_rows(d.env(), 0, out.data(), 2);
    for (uint64_t col = 0; col < 2; ++col)
      EXPECT_NEAR(out[col], d.want(col), 1e-4 * std::fabs(d.want(col)) + 1e-3) << c.k << "/" << c.group;
    for (uint64_t i = 0; i < d.k_blocks; ++i) {
      const uint64_t begin = i * c.bs, len = std::min(c.k, begin + c.bs) - begin;
      U8Q16Block b{d.weights.data() + begin, d.codes.data() + begin, d.gscales.data() + begin / c.group, len, c.group};
      const float scalar = dot_u8_q16_groups_scalar(b);
      const float twin16 = dot_u8_q16_groups_lanes(b, 16), twin32 = dot_u8_q16_groups_lanes(b, 32);
      EXPECT_NEAR(twin16, scalar, 1e-5 * std::fabs(scalar) + 1e-4);
      EXPECT_NEAR(twin32, scalar, 1e-5 * std::fabs(scalar) + 1e-4);
      if (body_has_avx2()) EXPECT_TRUE(same_bits(dot_u8_q16_groups_avx2(b), twin16)) << c.k;
      if (body_has_avx512bw()) EXPECT_TRUE(same_bits(dot_u8_q16_groups_avx512bw(b), twin32)) << c.k;
    }
  }
}

// Offsets left out: the bodies form each block's offset from its scale and
// zero-point byte (128 without), and every output equals the one from
// offsets prepared the same way, on the eight-column path and the
// one-column tail alike.
TEST(NbitsQBodies, U8Q16FormedOffsetsGiveThePreparedBits) {
  struct Case {
    uint64_t k, bs, group;
    bool zero_points;
  };
  for (const Case& c : {Case{40, 32, 32, true}, Case{256, 32, 32, true}, Case{256, 32, 32, false},
                        Case{200, 128, 64, true}, Case{128, 64, 16, false}}) {
    const uint64_t n = 19;
    U8Q16Data d(n, c.k, c.bs, c.group, static_cast<unsigned>(c.k + 7 * c.group));
    std::vector<uint8_t> zp(n * d.k_blocks);
    std::mt19937 rng(static_cast<unsigned>(c.k));
    for (uint8_t& z : zp) z = static_cast<uint8_t>(rng());
    for (uint64_t i = 0; i < zp.size(); ++i)
      d.offsets[i] = d.scales[i] * (c.zero_points ? static_cast<float>(zp[i]) : 128.0f);
    std::vector<float> given(n), formed(n);
    gemv_u8_q16_rows(d.env(), 0, given.data(), n);
    U8Q16Env e = d.env();
    e.offsets = {};
    if (c.zero_points) e.zero_points = zp;
    gemv_u8_q16_rows(e, 0, formed.data(), n);
    for (uint64_t col = 0; col < n; ++col)
      EXPECT_TRUE(same_bits(formed[col], given[col])) << c.k << " column " << col;
    gemv_u8_q16_rows(e, 5, formed.data(), n - 5);
    for (uint64_t col = 5; col < n; ++col) EXPECT_TRUE(same_bits(formed[col - 5], given[col])) << col;
  }
}

// Tiles of eight rows give every column the bits of rows, for ranges that
// start inside a tile, end in a narrow last tile, or hold one column, with
// offsets given or formed.
TEST(NbitsQBodies, U8Q16TiledWeightsGiveTheRowsBits) {
  struct Case {
    uint64_t n, k, bs, group;
    int offsets;  // 0 given, 1 formed from zero points, 2 formed from 128
  };
  for (const Case& c : {Case{19, 256, 32, 32, 0}, Case{19, 40, 32, 32, 1}, Case{16, 256, 32, 32, 2},
                        Case{11, 200, 128, 64, 1}, Case{9, 128, 64, 16, 2}, Case{21, 100, 16, 16, 0}}) {
    U8Q16Data d(c.n, c.k, c.bs, c.group, static_cast<unsigned>(c.n * c.k + c.group));
    std::vector<uint8_t> zp;
    if (c.offsets == 1) {
      zp.resize(c.n * d.k_blocks);
      std::mt19937 rng(static_cast<unsigned>(c.n));
      for (uint8_t& z : zp) z = static_cast<uint8_t>(rng());
    }
    U8Q16Env rows = d.env();
    if (c.offsets != 0) rows.offsets = {};
    rows.zero_points = zp;
    const U8Tiles t(c.n, c.k, c.bs, d.weights, d.scales, c.offsets == 0 ? d.offsets : std::vector<float>{}, zp);
    U8Q16Env tiled = rows;
    tiled.weights = t.weights;
    tiled.scales = t.scales;
    tiled.offsets = t.offsets;
    tiled.zero_points = t.zero_points;
    tiled.tiled_n = c.n;
    std::vector<float> want(c.n);
    gemv_u8_q16_rows(rows, 0, want.data(), c.n);
    expect_ranges_give(
        want, [&](uint64_t first, float* out, uint64_t count) { gemv_u8_q16_rows(tiled, first, out, count); },
        std::to_string(c.n) + "/" + std::to_string(c.k));
  }
}

// Eight columns at a time on AVX2: every output equals the one computed for
// its column alone (ranges shorter than eight take the one-column loop), the
// last block with a remainder included.
TEST(NbitsQBodies, U8Q16ColumnGroupsGiveTheSingleColumnBits) {
  struct Case {
    uint64_t k, bs, group;
  };
  for (const Case& c : {Case{40, 32, 32}, Case{128, 64, 16}, Case{200, 128, 64}, Case{256, 32, 32}}) {
    const uint64_t n = 19;
    U8Q16Data d(n, c.k, c.bs, c.group, static_cast<unsigned>(c.k * 3 + c.group));
    d.gscales[0] = 0.0f;  // the first group's products are all zeros, -0 where a lane is negative
    std::vector<float> all(n), one(1);
    gemv_u8_q16_rows(d.env(), 0, all.data(), n);
    for (uint64_t col = 0; col < n; ++col) {
      gemv_u8_q16_rows(d.env(), col, one.data(), 1);
      EXPECT_TRUE(same_bits(all[col], one[0])) << c.k << "/" << c.group << " column " << col;
      EXPECT_NEAR(all[col], d.want(col), 1e-4 * std::fabs(d.want(col)) + 1e-3) << c.k << " column " << col;
    }
    std::vector<float> tail(n - 3);
    gemv_u8_q16_rows(d.env(), 3, tail.data(), n - 3);
    for (uint64_t col = 3; col < n; ++col) EXPECT_TRUE(same_bits(tail[col - 3], all[col])) << col;
  }
}

}  // namespace
}  // namespace dovra::ep_cpu::nbits_test
