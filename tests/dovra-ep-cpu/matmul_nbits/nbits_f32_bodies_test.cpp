// The f32-activation row-range bodies and the four-wide panels against an
// f64 product of the dequantised weights, each tier forced through the tier
// byte, and the vector dots against their twins bit for bit.
#include <cstring>

#include "dovra-ep-cpu/kernels/matmul_nbits/f32_bodies.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/int4_panels.hpp"
#include "matmul_nbits/nbits_body_fixtures.hpp"

namespace dovra::ep_cpu::nbits_test {
namespace {

using namespace dovra::ep_cpu::nbits;

struct Int4Case {
  uint64_t n, k, bs;
  bool zero_points;
  bool bias;
};

struct Int4Fixture {
  QuantWeights w;
  std::vector<float> x, xsum, bias;
  Int4F32Env env;
  Int4Fixture(const Int4Case& c, unsigned seed)
      : w(random_weights(c.n, c.k, 4, c.bs, c.zero_points, false, seed)),
        x(random_row(c.k, seed + 1)),
        xsum(block_sums(x, c.k, c.bs)) {
    if (c.bias) bias = random_row(c.n, seed + 2);
    env.weights = w.b;
    env.row_bytes = w.kb() * w.blob();
    env.scales = ScaleView::of(w.scales);
    if (w.zero_points) env.zero_points = *w.zero_points;
    env.zp_row_bytes = w.zp_row();
    env.bias = bias;
    env.x = x;
    env.xsum = xsum;
    env.k = c.k;
    env.bs = c.bs;
    env.k_blocks = w.kb();
  }
  double want(uint64_t n) const {
    return reference_column(w, x, n) + (bias.empty() ? 0.0 : double(bias[n]));
  }
};

const Int4Case kInt4Cases[] = {
    {5, 100, 32, false, false}, {3, 70, 16, true, true},   {4, 200, 64, true, false},
    {6, 300, 128, false, true}, {2, 256, 128, true, true}, {7, 33, 32, true, false},
};

TEST(NbitsF32Bodies, Int4RowsMatchTheProductAtEveryTier) {
  for (const Int4Case& c : kInt4Cases) {
    Int4Fixture f(c, 11 + static_cast<unsigned>(c.k));
    for (int tier = 0; tier <= 3; ++tier) {
      if (!tier_runs_here(tier)) continue;
      f.env.tier = static_cast<uint8_t>(tier);
      std::vector<float> out(c.n - 1, -1.0f);
      gemv_int4_f32_rows(f.env, 1, out.data(), c.n - 1);
      for (uint64_t j = 0; j + 1 < c.n; ++j)
        expect_near_sum(out[j], f.want(j + 1), magnitude_of(f.w, f.x, j + 1),
                        "k=" + std::to_string(c.k) + " bs=" + std::to_string(c.bs) +
                            " tier=" + std::to_string(tier));
    }
  }
}

TEST(NbitsF32Bodies, VectorDotsEqualTheirTwinsAndNearTheScalarDot) {
  QuantWeights w = random_weights(1, 256, 4, 128, false, false, 5);
  std::vector<float> x = random_row(256, 6);
  for (uint64_t bs : {32u, 64u, 128u}) {
    const float scalar = int4_f32_block_dot_scalar(w.b.data(), x.data(), bs);
    const float twin8 = int4_f32_block_dot_lanes8(w.b.data(), x.data(), bs);
    const float twin16 = int4_f32_block_dot_lanes16(w.b.data(), x.data(), bs);
    EXPECT_NEAR(twin8, scalar, 1e-4 * bs);
    EXPECT_NEAR(twin16, scalar, 1e-4 * bs);
    if (tier_runs_here(1))
      EXPECT_TRUE(same_bits(int4_f32_block_dot_avx2(w.b.data(), x.data(), bs), twin8)) << bs;
    if (tier_runs_here(3))
      EXPECT_TRUE(same_bits(int4_f32_block_dot_avx512(w.b.data(), x.data(), bs), twin16)) << bs;
  }
}

TEST(NbitsF32Bodies, PartialBlocksAndSixteenTakeTheScalarDot) {
  EXPECT_FALSE(int4_f32_takes_vector_dot(32, 4));  // K = 100: the last block
  EXPECT_FALSE(int4_f32_takes_vector_dot(16, 16));
  EXPECT_TRUE(int4_f32_takes_vector_dot(64, 64));
  // At tier 0 every block takes the scalar dot: the body is the rounded
  // products summed in order, block by block.
  Int4Fixture f({1, 100, 32, false, false}, 8);
  float out = 0.0f, want = 0.0f;
  gemv_int4_f32_rows(f.env, 0, &out, 1);
  for (uint64_t i = 0; i < 4; ++i) {
    const float d = int4_f32_block_dot_scalar(f.w.b.data() + 16 * i, f.x.data() + 32 * i, i < 3 ? 32 : 4);
    want += (d - 8.0f * f.xsum[i]) * f.w.scales[i];
  }
  EXPECT_EQ(out, want);
}

TEST(NbitsF32Bodies, BiasIsTheStartWhenEveryScaleIsZero) {
  Int4Fixture f({4, 96, 32, true, true}, 3);
  std::fill(f.w.scales.begin(), f.w.scales.end(), 0.0f);
  f.env.tier = 1;
  std::vector<float> out(4), panel(4);
  gemv_int4_f32_rows(f.env, 0, out.data(), 4);
  gemv_int4_f32_panel4(f.env, 0, panel.data(), 4);
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(out[j], f.bias[j]);
    EXPECT_EQ(panel[j], f.bias[j]);
  }
}

TEST(NbitsF32Bodies, CountZeroWritesNothing) {
  Int4Fixture f({2, 64, 32, false, false}, 4);
  float sentinel = 42.0f;
  gemv_int4_f32_rows(f.env, 0, &sentinel, 0);
  gemv_int4_f32_panel4(f.env, 0, &sentinel, 0);
  EXPECT_EQ(sentinel, 42.0f);
}

TEST(NbitsF32Bodies, ScaleViewWidensHalfAndBfloatScales) {
  const uint16_t bf[] = {0x7F81, 0x7F80};
  ScaleView b{{gemm::BlockScaleKind::Bf16, bf, 2}};
  uint32_t bits;
  float v = b.get(0);
  std::memcpy(&bits, &v, 4);
  EXPECT_EQ(bits, 0x7FC10000u);
  EXPECT_EQ(b.get(1), INFINITY);
  const uint16_t h[] = {0x0001};
  ScaleView f16{{gemm::BlockScaleKind::F16, h, 1}};
  EXPECT_EQ(f16.get(0), std::ldexp(1.0f, -24));
  EXPECT_THROW(f16.get(1), support::InternalFault);
}

TEST(NbitsF32Bodies, Int4SimdSwitchTurnsOffForAnyTextButEmptyOrZero) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"", true}, {" 0 ", true}, {"0", true},
      {"1", false},         {"yes", false}, {"off", false},
  };
  for (const auto& [raw, on] : cases) EXPECT_EQ(int4_simd_switch_on(raw), on) << raw.value_or("<unset>");
}

TEST(NbitsF32Bodies, AnUnsupportedTierByteFallsBackToTheDetectedTier) {
  ScopedCap cap(support::IsaTier::Scalar);
  EXPECT_EQ(supported_tier_mask(), 1);
  EXPECT_EQ(effective_tier(3), IsaTier::Scalar);
  EXPECT_EQ(effective_tier(1), IsaTier::Scalar);
}

TEST(NbitsF32Bodies, U8NbitsAndDenseRowsMatchTheProduct) {
  // 8-bit: unpadded rows, offsets s * z prepared with the zero points.
  QuantWeights w8 = random_weights(3, 70, 8, 32, true, false, 9);
  std::vector<float> x = random_row(70, 10);
  std::vector<float> xsum = block_sums(x, 70, 32);
  std::vector<uint8_t> u8(3 * 70);
  std::vector<float> offsets(3 * w8.kb());
  for (uint64_t n = 0; n < 3; ++n) {
    for (uint64_t t = 0; t < 70; ++t) u8[n * 70 + t] = w8.b[(n * w8.kb() + t / 32) * 32 + t % 32];
    for (uint64_t i = 0; i < w8.kb(); ++i)
      offsets[n * w8.kb() + i] = w8.scales[n * w8.kb() + i] * (*w8.zero_points)[n * w8.kb() + i];
  }
  U8F32Env u{u8, w8.scales, offsets, x, xsum, 70, 32, w8.kb()};
  std::vector<float> out(3);
  gemv_u8_f32_rows(u, 0, out.data(), 3);
  for (uint64_t n = 0; n < 3; ++n) EXPECT_NEAR(out[n], reference_column(w8, x, n), 1e-3) << n;
  // Offsets left out: formed from the scales and zero-point bytes, the same bits.
  U8F32Env formed = u;
  formed.offsets = {};
  formed.zero_points = *w8.zero_points;
  std::vector<float> again(3);
  gemv_u8_f32_rows(formed, 0, again.data(), 3);
  for (uint64_t n = 0; n < 3; ++n) EXPECT_TRUE(same_bits(again[n], out[n])) << n;
  // In tiles of eight rows (three columns: one narrow tile), the same bits.
  std::vector<uint8_t> tiled_w(3 * 70), tiled_zp(3 * w8.kb());
  std::vector<float> tiled_s(3 * w8.kb());
  for (uint64_t n = 0; n < 3; ++n)
    for (uint64_t i = 0; i < w8.kb(); ++i) {
      const U8BlockAt at = u8_block_at(n, i, 70, 32, w8.kb(), 3);
      std::copy_n(u8.begin() + n * 70 + i * 32, std::min<uint64_t>(32, 70 - i * 32), tiled_w.begin() + at.weights);
      tiled_s[at.index] = w8.scales[n * w8.kb() + i];
      tiled_zp[at.index] = (*w8.zero_points)[n * w8.kb() + i];
    }
  U8F32Env tiled{tiled_w, tiled_s, {}, x, xsum, 70, 32, w8.kb(), tiled_zp, 3};
  gemv_u8_f32_rows(tiled, 1, again.data(), 2);
  for (uint64_t n = 1; n < 3; ++n) EXPECT_TRUE(same_bits(again[n - 1], out[n])) << n;

  for (bool zp : {true, false}) {  // without zero points 2-bit codes centre on 2
    QuantWeights w = random_weights(3, 70, 2, 16, zp, false, 12);
    NbitsF32Env e{w.b, w.kb() * w.blob(), w.scales, {}, w.zp_row(), x, 2, 70, 16, w.kb()};
    if (zp) e.zero_points = *w.zero_points;
    gemv_nbits_f32_rows(e, 0, out.data(), 3);
    for (uint64_t n = 0; n < 3; ++n) EXPECT_NEAR(out[n], reference_column(w, x, n), 1e-4) << n << zp;
  }
  QuantWeights w2 = random_weights(3, 70, 2, 16, true, false, 12);

  std::vector<float> dense = reference_dequant(w2);
  F32RowsEnv d{dense, x, 70};
  gemv_f32_rows(d, 1, out.data(), 2);
  for (uint64_t n = 1; n < 3; ++n) EXPECT_NEAR(out[n - 1], reference_column(w2, x, n), 1e-4) << n;
}

// The 8-bit f32 body over tiles of eight rows gives every column the bits
// of rows: whole tiles on the eight-column pass (blocks of a multiple of 16
// vectorised, a short last block per column), ranges starting inside a
// tile, a narrow last tile, offsets given or formed.
TEST(NbitsF32Bodies, U8TiledWeightsGiveTheRowsBits) {
  struct Case {
    uint64_t n, k, bs;
    int offsets;  // 0 given, 1 formed from zero points, 2 formed from 128
  };
  for (const Case& c : {Case{19, 70, 32, 1}, Case{16, 256, 32, 2}, Case{19, 256, 32, 0},
                        Case{21, 100, 16, 1}, Case{9, 192, 64, 2}}) {
    const uint64_t kb = (c.k + c.bs - 1) / c.bs;
    std::mt19937 rng(static_cast<unsigned>(c.n * c.k));
    std::vector<uint8_t> w(c.n * c.k), zp;
    for (uint8_t& b : w) b = static_cast<uint8_t>(rng());
    std::vector<float> s = random_row(c.n * kb, 3, 0.01f, 0.1f), off, x = random_row(c.k, 4);
    if (c.offsets == 0) off = random_row(c.n * kb, 5);
    if (c.offsets == 1) {
      zp.resize(c.n * kb);
      for (uint8_t& z : zp) z = static_cast<uint8_t>(rng());
    }
    // Column 0's first block all zero codes against negative values: every
    // product is -0, which the sums must leave as the one-column loop does.
    for (uint64_t t = 0; t < c.bs; ++t) {
      w[t] = 0;
      x[t] = -std::fabs(x[t]) - 0.5f;
    }
    const std::vector<float> xsum = block_sums(x, c.k, c.bs);
    const U8F32Env rows{w, s, off, x, xsum, c.k, c.bs, kb, zp, 0};
    const U8Tiles t(c.n, c.k, c.bs, w, s, off, zp);
    const U8F32Env tiled{t.weights, t.scales, t.offsets, x, xsum, c.k, c.bs, kb, t.zero_points, c.n};
    std::vector<float> want(c.n);
    gemv_u8_f32_rows(rows, 0, want.data(), c.n);
    expect_ranges_give(
        want, [&](uint64_t first, float* out, uint64_t count) { gemv_u8_f32_rows(tiled, first, out, count); },
        std::to_string(c.n) + "/" + std::to_string(c.k));
  }
}

TEST(NbitsF32Bodies, PanelsAgreeWithTheRowsBodyAndTheirTwin) {
  for (const Int4Case& c : kInt4Cases) {
    Int4Fixture f(c, 21 + static_cast<unsigned>(c.n));
    f.env.tier = 0;
    std::vector<float> rows(c.n), panel(c.n), twin(c.n);
    gemv_int4_f32_rows(f.env, 0, rows.data(), c.n);
    gemv_int4_f32_panel4(f.env, 0, panel.data(), c.n);
    {
      ScopedCap cap(support::IsaTier::Scalar);
      gemv_int4_f32_panel4(f.env, 0, twin.data(), c.n);
    }
    for (uint64_t j = 0; j < c.n; ++j) {
      EXPECT_NEAR(panel[j], rows[j], 1e-5 * magnitude_of(f.w, f.x, j) + 1e-5) << j;
      EXPECT_TRUE(same_bits(panel[j], twin[j])) << "k=" << c.k << " column " << j;
    }
  }
}

TEST(NbitsF32Bodies, GebpRowsLandAtTheirRowOfY) {
  const uint64_t m = 6, n = 3, k = 70, bs = 32;
  QuantWeights w = random_weights(n, k, 4, bs, true, false, 31);
  std::vector<float> x = random_row(m * k, 32), xsum, bias = random_row(n, 33);
  for (uint64_t r = 0; r < m; ++r) {
    std::vector<float> row(x.begin() + r * k, x.begin() + (r + 1) * k);
    std::vector<float> s = block_sums(row, k, bs);
    xsum.insert(xsum.end(), s.begin(), s.end());
  }
  Int4GebpEnv env;
  env.weights = Int4F32Env{w.b, w.kb() * w.blob(), ScaleView::of(w.scales), *w.zero_points,
                           w.zp_row(), bias, x, xsum, k, bs, w.kb(), 0};
  env.m = m;
  env.n = n;
  std::vector<float> y(m * n, NAN), twin(m * n, NAN);
  env.y = y;
  gebp_int4_f32_columns(env, 1, 3);
  {
    ScopedCap cap(support::IsaTier::Scalar);
    env.y = twin;
    gebp_int4_f32_columns(env, 1, 3);
  }
  for (uint64_t r = 0; r < m; ++r) {
    EXPECT_TRUE(std::isnan(y[r * n])) << "column 0 is outside the range";
    std::vector<float> row(x.begin() + r * k, x.begin() + (r + 1) * k);
    for (uint64_t a = 1; a < n; ++a) {
      EXPECT_NEAR(y[r * n + a], reference_column(w, row, a) + bias[a], 1e-3) << r << "," << a;
      EXPECT_TRUE(same_bits(y[r * n + a], twin[r * n + a]));
    }
  }
}

}  // namespace
}  // namespace dovra::ep_cpu::nbits_test
