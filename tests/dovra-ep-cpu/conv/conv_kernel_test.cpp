// Conv: the factory's checks and geometry, the runtime checks, and the
// values of every path (pointwise, column jobs, whole column matrix,
// depthwise) against a direct sum, on every ISA tier and GEMM back end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "conv_test_support.hpp"
#include "dovra-ep-cpu/kernels/conv/conv2d.hpp"
#include "dovra-ep-cpu/kernels/conv/conv_bodies.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"
#include "dovra-ep-cpu/ops/conv.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace conv_test;
const std::string kFail = "kernel execution failed: ";

TEST(ConvFactory, RefusesWhatItCannotRun) {
  const Dims x{1, 4, 5, 5}, w{2, 4, 3, 3};
  struct Case {
    Attrs attrs;
    std::vector<Dims> shapes;
    std::string message;
  };
  const Case cases[] = {
      {{}, {}, "Conv: missing X shape"},
      {{}, {x}, "Conv: missing W shape"},
      {{}, {{1, 4, 5, 5, 5}, {2, 4, 3, 3, 3}}, "Conv: requires matching rank-3 NCL or rank-4 NCHW tensors, got X=[1, 4, 5, 5, 5], W=[2, 4, 3, 3, 3]"},
      {{}, {x, {2, 4, 3}}, "Conv: requires matching rank-3 NCL or rank-4 NCHW tensors, got X=[1, 4, 5, 5], W=[2, 4, 3]"},
      {{{"group", integer(0)}}, {x, w}, "Conv: group must be positive, got 0"},
      {{{"group", integer(3)}}, {x, w}, "Conv: incompatible channels/group: X channels=4, W=[2, 4, 3, 3], group=3"},
      {{{"group", integer(2)}}, {x, w}, "Conv: incompatible channels/group: X channels=4, W=[2, 4, 3, 3], group=2"},
      {{}, {x, {2, 4, 0, 3}}, "Conv: kernel dimensions must be positive, got [0, 3]"},
      {{{"kernel_shape", ints({3, 2})}}, {x, w}, "Conv: kernel_shape must match W spatial shape [3, 3], got [3, 2]"},
      {{{"strides", ints({1})}}, {x, w}, "Conv: strides must contain 2 positive values, got [1]"},
      {{{"dilations", ints({1, 0})}}, {x, w}, "Conv: dilations must contain 2 positive values, got [1, 0]"},
      {{{"pads", ints({1, 1})}, {"auto_pad", text_attr("VALID")}}, {x, w},
       "Conv: pads must contain 4 non-negative values, got [1, 1]"},
      {{{"pads", ints({0, 0, -1, 0})}}, {x, w}, "Conv: pads must contain 4 non-negative values, got [0, 0, -1, 0]"},
      {{{"auto_pad", text_attr("same_upper")}}, {x, w}, "Conv: unsupported auto_pad \"same_upper\""},
  };
  for (const Case& c : cases) EXPECT_EQ(create_error("Conv", c.attrs, c.shapes), kFail + c.message);
  // Values of another kind count as absent.
  EXPECT_NE(build("Conv", {{"group", Attr{2.0f}}, {"kernel_shape", Attr{std::vector<float>{7.0f}}}}, {x, w}), nullptr);
}

// The output dims the factory resolves, through a run on zeros.
Dims conv_output(const Attrs& attrs, const Dims& x, const Dims& w) {
  auto k = build("Conv", attrs, {x, w});
  if (k == nullptr) return {};
  const auto* conv = k->as_any().get<ConvKernel>();
  return conv != nullptr ? conv->geometry().y_shape : Dims{};
}

TEST(ConvFactory, ResolvesPadsAndExtents) {
  const Dims x{1, 1, 5}, w{1, 1, 2};
  const auto pads = [&](const char* mode) {
    auto k = build("Conv", {{"auto_pad", text_attr(mode)}}, {x, w});
    return k->as_any().get<ConvKernel>()->geometry().pads;
  };
  EXPECT_EQ(pads("SAME_UPPER"), (Dims{0, 1}));
  EXPECT_EQ(pads("SAME_LOWER"), (Dims{1, 0}));
  EXPECT_EQ(conv_output({{"auto_pad", text_attr("SAME_UPPER")}}, x, w), (Dims{1, 1, 5}));
  // Same padding: ceil(in / stride), whatever the kernel and the pads given.
  EXPECT_EQ(conv_output({{"auto_pad", text_attr("SAME_LOWER")}, {"strides", ints({2})}, {"pads", ints({9, 9})}},
                        {1, 1, 7}, {1, 1, 5}),
            (Dims{1, 1, 4}));
  // A kernel larger than the padded input leaves an empty axis.
  EXPECT_EQ(conv_output({}, {1, 2, 2, 2}, {3, 2, 3, 3}), (Dims{1, 3, 0, 0}));
  EXPECT_EQ(conv_output({{"auto_pad", text_attr("VALID")}, {"pads", ints({5, 5, 5, 5})}}, {1, 2, 2, 2}, {3, 2, 3, 3}),
            (Dims{1, 3, 0, 0}));
  EXPECT_EQ(conv_output({{"pads", ints({1, 0, 2, 3})}, {"strides", ints({2, 3})}, {"dilations", ints({2, 1})}},
                        {2, 4, 9, 10}, {6, 4, 3, 2}),
            (Dims{2, 6, 4, 4}));
}

TEST(ConvExecute, RefusesInputsThatDoNotMatchTheKernel) {
  auto k = build("Conv", {}, {{1, 2, 4, 4}, {3, 2, 3, 3}});
  ASSERT_NE(k, nullptr);
  T x = random_f32({1, 2, 4, 4}, 1), w = random_f32({3, 2, 3, 3}, 2), y = out(DT::Float32, {1, 3, 2, 2});
  T bias_bad = random_f32({3, 1}, 3), x_other = random_f32({1, 2, 5, 4}, 4), y16 = out(DT::Float16, {1, 3, 2, 2});
  EXPECT_EQ(text(run(*k, {&x}, {&y})), kFail + "Conv: expected 2..=3 inputs, got 1");
  EXPECT_EQ(text(run(*k, {&x, &w}, {})), kFail + "Conv: expected at least 1 output(s), got 0");
  EXPECT_EQ(text(run(*k, {&x, &w}, {&y16})), kFail + "Conv: X, W, optional B, and Y must share f32, f16, or bf16 dtype");
  EXPECT_EQ(text(run(*k, {&x_other, &w}, {&y})),
            kFail + "Conv: runtime shapes X=[1, 2, 5, 4], W=[3, 2, 3, 3], Y=[1, 3, 2, 2]; expected X=[1, 2, 4, 4], "
                    "W=[3, 2, 3, 3], Y=[1, 3, 2, 2]");
  EXPECT_EQ(text(run(*k, {&x, &w, &bias_bad}, {&y})), kFail + "Conv: bias must have shape [3], got [3, 1]");
  T absent_bias = absent();
  EXPECT_EQ(text(run(*k, {&x, &w, &absent_bias}, {&y})), "(success)");
}

// The direct sum of a 2-D convolution (1-D as height 1), in f64.
std::vector<double> reference(const T& xt, const T& wt, const T* bt, const Dims& yd, const Ints& strides,
                              const Ints& dilations, const Ints& begins, int64_t group) {
  const std::vector<float> x = values<float>(xt), w = values<float>(wt);
  const bool one_d = xt.dims.size() == 3;
  auto at = [&](const Dims& d, size_t i) { return one_d ? (i == 2 ? 1 : d[i == 3 ? 2 : i]) : d[i]; };
  const int64_t n = at(xt.dims, 0), c = at(xt.dims, 1), h = at(xt.dims, 2), wd = at(xt.dims, 3);
  const int64_t m = at(wt.dims, 0), cg = at(wt.dims, 1), kh = at(wt.dims, 2), kw = at(wt.dims, 3);
  const int64_t oh = at(yd, 2), ow = at(yd, 3), mg = m / group;
  const int64_t sh = one_d ? 1 : strides[0], sw = strides.back(), dh = one_d ? 1 : dilations[0];
  const int64_t dw = dilations.back(), pt = one_d ? 0 : begins[0], pl = begins.back();
  std::vector<double> y(n * m * oh * ow);
  for (int64_t b = 0; b < n; ++b)
    for (int64_t o = 0; o < m; ++o)
      for (int64_t r = 0; r < oh; ++r)
        for (int64_t q = 0; q < ow; ++q) {
          double sum = bt != nullptr ? values<float>(*bt)[o] : 0.0;
          for (int64_t ci = 0; ci < cg; ++ci)
            for (int64_t i = 0; i < kh; ++i)
              for (int64_t j = 0; j < kw; ++j) {
                int64_t ih = r * sh + i * dh - pt, iw = q * sw + j * dw - pl;
                if (ih < 0 || ih >= h || iw < 0 || iw >= wd) continue;
                sum += double(w[((o * cg + ci) * kh + i) * kw + j]) *
                       x[((b * c + o / mg * cg + ci) * h + ih) * wd + iw];
              }
          y[((b * m + o) * oh + r) * ow + q] = sum;
        }
  (void)c;
  return y;
}

struct ValueCase {
  const char* what;
  Dims x, w;
  Ints strides, dilations, pads;  // empty: the defaults
  int64_t group = 1;
  bool bias = true;
};

TEST(ConvExecute, EveryPathGivesTheDirectSum) {
  const ValueCase cases[] = {
      {"3x3 padded", {2, 3, 7, 9}, {4, 3, 3, 3}, {}, {}, {1, 1, 1, 1}},
      {"strided, asymmetric pads", {2, 3, 7, 9}, {4, 3, 3, 3}, {2, 1}, {}, {1, 2, 0, 1}},
      {"dilated", {1, 3, 11, 12}, {2, 3, 3, 3}, {}, {2, 3}, {2, 2, 2, 2}},
      {"grouped", {1, 4, 6, 6}, {6, 2, 3, 3}, {}, {}, {1, 1, 1, 1}, 2},
      {"depthwise stride 2", {2, 5, 17, 23}, {5, 1, 3, 3}, {2, 2}, {}, {1, 1, 1, 1}, 5},
      {"depthwise stride 1 wide", {1, 3, 6, 37}, {3, 1, 3, 5}, {}, {}, {1, 2, 1, 2}, 3},
      {"depthwise multiplier", {1, 5, 8, 7}, {10, 1, 3, 3}, {1, 2}, {2, 1}, {0, 1, 2, 0}, 5},
      {"one input channel", {1, 1, 9, 9}, {3, 1, 3, 3}, {}, {}, {}},
      {"pointwise", {2, 8, 5, 5}, {3, 8, 1, 1}, {}, {}, {}},
      {"pointwise grouped", {1, 8, 4, 6}, {6, 8 / 2, 1, 1}, {}, {}, {}, 2, false},
      {"1x1 stride 2", {1, 8, 9, 9}, {4, 8, 1, 1}, {2, 2}, {}, {}},
      {"panels across rows", {1, 16, 33, 35}, {20, 16, 3, 3}, {}, {}, {1, 1, 1, 1}},
      {"one output channel", {1, 4, 9, 9}, {1, 4, 3, 3}, {}, {}, {1, 1, 1, 1}},
      // Work enough for row groups on a pool of several threads, which then
      // share one column matrix built ahead (two depth blocks).
      {"rows split across threads", {1, 32, 14, 14}, {96, 32, 3, 3}, {}, {}, {1, 1, 1, 1}},
      {"stem-like", {1, 3, 30, 30}, {8, 3, 7, 7}, {2, 2}, {}, {3, 3, 3, 3}},
      {"stride 2, wide rows", {1, 3, 9, 70}, {4, 3, 3, 3}, {2, 2}, {}, {1, 1, 1, 1}},
      {"stride 3 wide padding", {1, 2, 10, 40}, {3, 2, 2, 4}, {3, 3}, {}, {4, 5, 4, 5}},
      {"1-D", {2, 3, 20}, {4, 3, 5}, {3}, {2}, {2, 1}},
      {"1-D depthwise", {1, 4, 50}, {4, 1, 3}, {2}, {}, {1, 1}, 4},
      {"empty output", {1, 2, 2, 2}, {1, 2, 3, 3}, {}, {}, {}},
      {"no output channels", {1, 2, 4, 4}, {0, 2, 3, 3}, {}, {}, {}},
  };
  each_tier(
      [&](const std::string& tier) {
        for (const ValueCase& c : cases) {
          SCOPED_TRACE(std::string(c.what) + " on " + tier);
          const size_t n = c.x.size() - 2;
          Attrs attrs{{"group", integer(c.group)}};
          if (!c.strides.empty()) attrs["strides"] = ints(c.strides);
          if (!c.dilations.empty()) attrs["dilations"] = ints(c.dilations);
          if (!c.pads.empty()) attrs["pads"] = ints(c.pads);
          auto k = build("Conv", attrs, {c.x, c.w});
          ASSERT_NE(k, nullptr);
          const Dims yd = k->as_any().get<ConvKernel>()->geometry().y_shape;
          T x = random_f32(c.x, 11), w = random_f32(c.w, 12), b = random_f32({c.w[0]}, 13);
          T y = out(DT::Float32, yd);
          std::vector<const T*> in{&x, &w};
          if (c.bias) in.push_back(&b);
          ASSERT_EQ(text(run(*k, in, {&y})), "(success)");
          const Ints ones(n, 1), zeros(n, 0);
          Ints begins(c.pads.empty() ? zeros : Ints(c.pads.begin(), c.pads.begin() + n));
          expect_close(values<float>(y),
                       reference(x, w, c.bias ? &b : nullptr, yd, c.strides.empty() ? ones : c.strides,
                                 c.dilations.empty() ? ones : c.dilations, begins, c.group),
                       2e-5, c.what);
        }
      },
      true);
}

TEST(ConvExecute, HalfTypesComputeInF32AndRoundOnce) {
  const Dims xd{1, 2, 5, 6}, wd{3, 2, 3, 3};
  auto k = build("Conv", {{"pads", ints({1, 1, 1, 1})}}, {xd, wd});
  T x32 = random_f32(xd, 21), w32 = random_f32(wd, 22), y32 = out(DT::Float32, {1, 3, 5, 6});
  ASSERT_EQ(text(run(*k, {&x32, &w32}, {&y32})), "(success)");
  for (DT half : {DT::Float16, DT::BFloat16}) {
    auto cast = build("Cast", {{"to", integer(static_cast<int64_t>(half))}}, {});
    auto back = build("Cast", {{"to", integer(1)}}, {});
    T xh = out(half, xd), wh = out(half, wd), yh = out(half, {1, 3, 5, 6}), yw = out(DT::Float32, {1, 3, 5, 6});
    ASSERT_EQ(text(run(*cast, {&x32}, {&xh})), "(success)");
    ASSERT_EQ(text(run(*cast, {&w32}, {&wh})), "(success)");
    ASSERT_EQ(text(run(*k, {&xh, &wh}, {&yh})), "(success)");
    // The f32 run on the widened operands, rounded once, is the half result.
    T xw = out(DT::Float32, xd), ww = out(DT::Float32, wd), ref = out(DT::Float32, {1, 3, 5, 6}), refh = out(half, {1, 3, 5, 6});
    ASSERT_EQ(text(run(*back, {&xh}, {&xw})), "(success)");
    ASSERT_EQ(text(run(*back, {&wh}, {&ww})), "(success)");
    ASSERT_EQ(text(run(*k, {&xw, &ww}, {&ref})), "(success)");
    ASSERT_EQ(text(run(*cast, {&ref}, {&refh})), "(success)");
    EXPECT_EQ(yh.bytes, refh.bytes) << ir::data_type_name(half);
  }
}

// The fused Relu gives what a separate Relu node gives: NaN stays NaN, -0
// stays -0, negatives become +0.
TEST(ConvExecute, FusedReluIsTheSeparateRelu) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Dims xd{1, 2, 3, 4}, wd{2, 2, 1, 1};
  std::vector<float> xv = random_values(count(xd), 5);
  xv[3] = nan;
  T x = f32(xd, xv), w = random_f32(wd, 6);
  auto plain = build("Conv", {}, {xd, wd});
  auto fused = build("Conv", {{"activation", text_attr("Relu")}}, {xd, wd});
  auto lower = build("Conv", {{"activation", text_attr("relu")}}, {xd, wd});
  auto relu = build("Relu", {}, {});
  T y = out(DT::Float32, {1, 2, 3, 4}), r = y, yf = y, yl = y;
  ASSERT_EQ(text(run(*plain, {&x, &w}, {&y})), "(success)");
  ASSERT_EQ(text(run(*relu, {&y}, {&r})), "(success)");
  ASSERT_EQ(text(run(*fused, {&x, &w}, {&yf})), "(success)");
  ASSERT_EQ(text(run(*lower, {&x, &w}, {&yl})), "(success)");
  EXPECT_EQ(yf.bytes, r.bytes);
  EXPECT_EQ(yl.bytes, y.bytes);  // only "Relu" selects the activation
  EXPECT_TRUE(std::isnan(values<float>(yf)[3]));
  // The row body on every tier: -0 and NaN pass, the rest as Relu.
  for (const conv::ConvVariant& v : conv::conv_variants()) {
    if (v.tier > support::detected_isa_tier()) continue;
    std::vector<float> row{-0.0f, nan, -1.0f, 2.0f, 0.0f, -3.5f, 4.0f, -0.0f, 1e-30f, -1e-30f, nan};
    std::vector<float> want(row.size());
    for (size_t i = 0; i < row.size(); ++i) want[i] = 0.0f > row[i] ? 0.0f : row[i];
    v.bias_relu(row.data(), row.size(), -0.0f, true);  // as without a bias
    for (size_t i = 0; i < row.size(); ++i) {
      EXPECT_EQ(std::signbit(row[i]), std::signbit(want[i])) << v.name << " " << i;
      EXPECT_TRUE(row[i] == want[i] || (std::isnan(row[i]) && std::isnan(want[i]))) << v.name << " " << i;
    }
  }
}

// The vector bodies give the scalar bits, and never read past `x_end`.
TEST(ConvBodies, EveryTierMatchesTheScalarBody) {
  const auto& table = conv::conv_variants();
  const conv::ConvVariant& ref = table.front();
  for (const conv::ConvVariant& v : table) {
    if (v.tier > support::detected_isa_tier()) continue;
    // Rows of a 3-row plane, its last row ending the buffer exactly.
    for (uint64_t stride : {1, 2, 3})
      for (uint64_t width : {1, 7, 9, 16, 40, 77})
        for (auto [kw, dilation, pad] : {std::tuple{3, 1, 1}, {1, 1, 0}, {5, 2, 3}, {2, 3, 0}}) {
          std::vector<float> x = random_values(3 * width, static_cast<uint32_t>(width * stride));
          std::vector<float> w = random_values(3 * kw, 7);
          const float* in[3] = {x.data(), x.data() + width, x.data() + 2 * width};
          const float* taps[3] = {w.data(), w.data() + kw, w.data() + 2 * kw};
          conv::DepthwiseRow r{in, taps};
          r.rows = 3;
          r.kw = kw;
          r.stride = stride;
          r.dilation = dilation;
          r.pad = pad;
          r.width = static_cast<int64_t>(width);
          r.x_end = x.data() + x.size();
          const int64_t span = static_cast<int64_t>((kw - 1) * dilation) + 1;
          r.out_w = width + 2 * pad < static_cast<uint64_t>(span) ? 0 : (width + 2 * pad - span) / stride + 1;
          std::vector<float> a(r.out_w, -7.0f), b(r.out_w, 5.0f);
          v.depthwise_row(r, a.data());
          ref.depthwise_row(r, b.data());
          EXPECT_TRUE(a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0)
              << v.name << " stride " << stride << " width " << width << " kw " << kw;
        }
    // Lanes element by element, in a run, every other element, a run with
    // padding at either end (its origin before the plane, its padding past
    // the plane's end) and padding alone.
    std::vector<float> plane = random_values(64, 9);
    using H = conv::PanelLanes::Half;
    for (auto [h0, h1] : {std::pair{H::Elements, H::Elements}, {H::Run, H::Every2nd}, {H::Every2nd, H::Run},
                          {H::PaddedRun, H::PaddedRun}, {H::Padding, H::Run}, {H::Run, H::Padding}}) {
      conv::PanelLanes lanes{};
      lanes.half[0] = h0;
      lanes.half[1] = h1;
      lanes.run_origin[0] = -2;  // lanes 2..7 read 0..5
      lanes.run_origin[1] = 58;  // lanes 8..13 read 58..63
      for (int l = 0; l < 16; ++l) {
        const H kind = l < 8 ? h0 : h1;
        const int32_t start = l < 8 ? 3 : 40, i = l % 8;
        const bool padded = l < 8 ? i < 2 : i >= 6;
        lanes.at[l] = kind == H::Run        ? start + i
                      : kind == H::Every2nd ? start + 2 * i
                      : kind == H::Padding  ? -1
                      : kind == H::PaddedRun ? (padded ? -1 : lanes.run_origin[l / 8] + i)
                                             : (l % 3 == 0 ? -1 : (l * 7) % 64);
      }
      float a[16], b[16];
      v.lanes16(a, plane.data(), lanes);
      ref.lanes16(b, plane.data(), lanes);
      EXPECT_EQ(0, std::memcmp(a, b, sizeof a)) << v.name;
    }
  }
}

// The column-to-image row: every tier adds the same values and leaves the
// elements between the written ones as they were, -0 included.
TEST(ConvBodies, StridedAddsMatchTheScalarBody) {
  const auto& table = conv::conv_variants();
  for (const conv::ConvVariant& v : table) {
    if (v.tier > support::detected_isa_tier()) continue;
    for (uint64_t stride : {1, 2, 3})
      for (uint64_t count : {1, 7, 8, 9, 16, 17, 40}) {
        const uint64_t len = (count - 1) * stride + 1;  // the row ends at the last element written
        std::vector<float> src = random_values(count, 5), a = random_values(len, 6);
        for (size_t i = 1; i < a.size(); i += 2) a[i] = -0.0f;
        std::vector<float> b = a;
        v.add_strided(a.data(), src.data(), count, stride);
        table.front().add_strided(b.data(), src.data(), count, stride);
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), len * 4)) << v.name << " stride " << stride << " count " << count;
      }
  }
}

// The column jobs' packing holds the column matrix's values, chunk by chunk.
TEST(ConvBodies, PackedColumnsHoldTheColumnMatrix) {
  conv::Conv2dShape s;
  s.batch = 1;
  s.channels = 3;
  s.height = 7;
  s.width = 10;
  s.kernel_h = 2;
  s.kernel_w = 3;
  s.stride_h = 2;
  s.stride_w = 1;
  s.dilation_h = 1;
  s.dilation_w = 2;
  s.pad_top = 1;
  s.pad_left = 2;
  s.out_h = 4;
  s.out_w = 9;
  const uint64_t depth = 3 * 2 * 3, cols = 4 * 9;
  std::vector<float> x = random_values(3 * 7 * 10, 4), col(depth * cols);
  conv::im2col_rows(s, x.data(), 3, col.data());
  const conv::Im2colSource source{&s, x.data(), nullptr};
  for (uint64_t kb : {0, 5})
    for (uint64_t c0 : {0, 16}) {
      const uint64_t kc = std::min<uint64_t>(7, depth - kb), w = std::min<uint64_t>(20, cols - c0);
      std::vector<float> panels(2 * gemm::kSgemmPanelFloats, -9.0f);
      conv::im2col_pack(&source, panels.data(), kb, kc, c0, w);
      for (uint64_t t = 0; t < kc; ++t)
        for (uint64_t p = 0; p < 32; ++p) {
          float got = panels[p / 16 * gemm::kSgemmPanelFloats + t * 16 + p % 16];
          float want = p < w ? col[(kb + t) * cols + c0 + p] : 0.0f;
          EXPECT_EQ(got, want) << "kb " << kb << " c0 " << c0 << " t " << t << " p " << p;
        }
    }
}

}  // namespace
}  // namespace dovra::ep_cpu
