// Conv with a constant W (an initializer): its weights are packed once and
// kept by the kernel, which must give exactly the bits of a kernel fed the
// same W at run time, on every later run, and must not serve the packed
// copy to a different W.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conv_test_support.hpp"
#include "dovra-ep-cpu/ops/conv.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace conv_test;

struct WeightCase {
  const char* what;
  Dims x, w;
  Attrs attrs;
};

Attrs pads(Ints p, Attrs more = {}) {
  more["pads"] = ints(std::move(p));
  return more;
}

// Each case exercises another route of the driver: few columns (the tiles
// read A in place unless it is packed), a depth past one 256-deep block,
// output rows not a multiple of the 6-row panel, groups, pointwise ones.
const WeightCase kCases[] = {
    {"few columns, 13 outputs", {1, 8, 7, 7}, {13, 8, 3, 3}, pads({1, 1, 1, 1})},
    {"two depth blocks, many columns", {1, 32, 12, 13}, {7, 32, 3, 3}, pads({1, 1, 1, 1})},
    {"strided, batch 2", {2, 5, 11, 12}, {6, 5, 3, 3}, pads({1, 1, 1, 1}, {{"strides", ints({2, 2})}})},
    {"dilated", {1, 4, 12, 12}, {5, 4, 3, 3}, pads({2, 2, 2, 2}, {{"dilations", ints({2, 2})}})},
    {"grouped", {1, 6, 9, 9}, {9, 2, 3, 3}, pads({1, 1, 1, 1}, {{"group", integer(3)}})},
    {"pointwise, deep", {2, 300, 4, 5}, {7, 300, 1, 1}, {}},
    {"pointwise grouped, wide", {1, 8, 10, 20}, {6, 4, 1, 1}, {{"group", integer(2)}}},
    {"one output channel per group", {1, 4, 5, 5}, {2, 2, 1, 1}, {{"group", integer(2)}}},
    {"depthwise", {1, 4, 6, 6}, {4, 1, 3, 3}, pads({1, 1, 1, 1}, {{"group", integer(4)}})},
    {"1-D", {2, 6, 40}, {5, 6, 3}, {{"strides", ints({2})}}},
    {"rows split across threads", {1, 32, 14, 14}, {96, 32, 3, 3}, pads({1, 1, 1, 1})},
};

std::vector<uint8_t> run_bytes(const ep::Kernel& k, const T& x, const T& w, const T& b,
                               const Dims& yd) {
  T y = out(x.dtype, yd);
  EXPECT_EQ(text(run(k, {&x, &w, &b}, {&y})), "(success)");
  return y.bytes;
}

TEST(ConvConstantWeight, GivesTheBitsOfAWeightFedAtRunTime) {
  each_tier(
      [&](const std::string& tier) {
        for (const WeightCase& c : kCases) {
          SCOPED_TRACE(std::string(c.what) + " on " + tier);
          auto fed = build("Conv", c.attrs, {c.x, c.w});
          auto constant = build("Conv", c.attrs, {c.x, c.w});
          ASSERT_TRUE(fed != nullptr && constant != nullptr);
          const bool flags[] = {false, true, true};
          constant->set_constant_inputs(flags);
          const Dims yd = fed->as_any().get<ConvKernel>()->geometry().y_shape;
          T x = random_f32(c.x, 31), w = random_f32(c.w, 32), b = random_f32({c.w[0]}, 33);
          const std::vector<uint8_t> want = run_bytes(*fed, x, w, b, yd);
          EXPECT_EQ(run_bytes(*constant, x, w, b, yd), want) << "first run";
          EXPECT_EQ(run_bytes(*constant, x, w, b, yd), want) << "second run";
          // Another W (another buffer, other values) is never served the
          // packed copy of the first; the first still is.
          T other = random_f32(c.w, 34);
          EXPECT_EQ(run_bytes(*constant, x, other, b, yd), run_bytes(*fed, x, other, b, yd))
              << "another weight";
          EXPECT_EQ(run_bytes(*constant, x, w, b, yd), want) << "the first weight again";
        }
      },
      true);
}

// A half-precision constant W is widened once and packed once; the result
// is the fed kernel's, rounded once.
TEST(ConvConstantWeight, HalfWeightsGiveTheFedBits) {
  const Dims xd{1, 8, 7, 7}, wd{13, 8, 3, 3}, yd{1, 13, 7, 7};
  const Attrs attrs = pads({1, 1, 1, 1});
  for (DT half : {DT::Float16, DT::BFloat16}) {
    SCOPED_TRACE(ir::data_type_name(half));
    auto cast = build("Cast", {{"to", integer(static_cast<int64_t>(half))}}, {});
    T x32 = random_f32(xd, 41), w32 = random_f32(wd, 42), b32 = random_f32({13}, 43);
    T x = out(half, xd), w = out(half, wd), b = out(half, {13});
    ASSERT_EQ(text(run(*cast, {&x32}, {&x})), "(success)");
    ASSERT_EQ(text(run(*cast, {&w32}, {&w})), "(success)");
    ASSERT_EQ(text(run(*cast, {&b32}, {&b})), "(success)");
    auto fed = build("Conv", attrs, {xd, wd});
    auto constant = build("Conv", attrs, {xd, wd});
    const bool flags[] = {false, true, true};
    constant->set_constant_inputs(flags);
    const std::vector<uint8_t> want = run_bytes(*fed, x, w, b, yd);
    EXPECT_EQ(run_bytes(*constant, x, w, b, yd), want);
    EXPECT_EQ(run_bytes(*constant, x, w, b, yd), want);
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
