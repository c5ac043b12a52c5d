// The pooling kernels: the factories' checks, the window geometry of every
// padding rule, the reductions' edge cases (padding-only and NaN windows,
// ties, storage order, divisors), the runtime checks, and the row walker
// and vector bodies against the output-by-output walker, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "../conv/conv_test_support.hpp"
#include "dovra-ep-cpu/kernels/pool/pool.hpp"
#include "dovra-ep-cpu/ops/pool.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace conv_test;
const std::string kFail = "kernel execution failed: ";
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(PoolFactory, RefusesWhatItCannotRun) {
  const Dims x{1, 2, 5, 5};
  const Attrs k33{{"kernel_shape", ints({3, 3})}};
  auto with = [&](Attrs extra) {
    extra.insert(k33.begin(), k33.end());
    return extra;
  };
  struct Case {
    const char* op;
    Attrs attrs;
    std::vector<Dims> shapes;
    std::string message;
  };
  const Case cases[] = {
      {"AveragePool", k33, {}, "AveragePool: missing input shape"},
      {"MaxPool", k33, {{2, 5}}, "MaxPool: input must have rank >= 3"},
      {"LpPool", k33, {{2, 5}}, "LpPool: input must have rank >= 3"},
      {"LpPool", with({{"p", integer(0)}}), {x}, "LpPool: p must be a positive 32-bit integer"},
      {"LpPool", with({{"p", integer(2147483648)}}), {x}, "LpPool: p must be a positive 32-bit integer"},
      {"MaxPool", {}, {x}, "Pool: kernel_shape is required"},
      {"MaxPool", {{"kernel_shape", Attr{std::vector<float>{3, 3}}}}, {x}, "Pool: kernel_shape is required"},
      {"MaxPool", {{"kernel_shape", ints({3})}}, {x}, "Pool: kernel_shape must contain 2 positive values"},
      {"MaxPool", {{"kernel_shape", ints({3, 0})}}, {x}, "Pool: kernel_shape must contain 2 positive values"},
      {"AveragePool", with({{"pads", ints({1, 1})}}), {x}, "Pool: pads must contain 2 * 2 non-negative values"},
      {"AveragePool", with({{"strides", ints({1, 0})}}), {x}, "Pool: strides must contain 2 positive values"},
      {"AveragePool", with({{"dilations", ints({1})}}), {x}, "Pool: dilations must contain 2 positive values"},
      {"MaxPool", with({{"auto_pad", text_attr("same")}}), {x}, "Pool: unsupported auto_pad \"same\""},
  };
  for (const Case& c : cases) EXPECT_EQ(create_error(c.op, c.attrs, c.shapes), kFail + c.message) << c.op;
  EXPECT_EQ(create_error("GlobalLpPool", {{"p", integer(-1)}}, {}), kFail + "GlobalLpPool: p must be a positive 32-bit integer");
  EXPECT_NE(build("GlobalMaxPool", {}, {}), nullptr);
}

// The output extents a pool resolves for one spatial axis of length `in`.
Dims pooled(Attrs attrs, uint64_t in) {
  auto k = build("MaxPool", attrs, {{1, 1, in}});
  if (k == nullptr) return {};
  const uint64_t spatial[] = {in};
  pool::PoolGeometry g = k->as_any().get<PoolKernel>()->geometry(spatial);
  return {g.out[0], static_cast<uint64_t>(g.pad_begin[0])};
}

TEST(PoolGeometry, EveryPaddingRule) {
  auto a = [](std::initializer_list<std::pair<const std::string, Attr>> l) { return Attrs(l); };
  // VALID truncates toward zero: one window of the taps in range.
  EXPECT_EQ(pooled(a({{"kernel_shape", ints({3})}, {"strides", ints({2})}, {"auto_pad", text_attr("VALID")}}), 2),
            (Dims{1, 0}));
  EXPECT_EQ(pooled(a({{"kernel_shape", ints({3})}, {"strides", ints({2})}, {"auto_pad", text_attr("VALID")}}), 1),
            (Dims{0, 0}));
  EXPECT_EQ(pooled(a({{"kernel_shape", ints({2})}, {"strides", ints({2})}, {"ceil_mode", integer(1)}}), 5), (Dims{3, 0}));
  EXPECT_EQ(pooled(a({{"kernel_shape", ints({2})}, {"strides", ints({2})}}), 5), (Dims{2, 0}));
  // The extra window would start in the end padding: not counted.
  EXPECT_EQ(pooled(a({{"kernel_shape", ints({2})}, {"strides", ints({2})}, {"pads", ints({0, 1})}, {"ceil_mode", integer(1)}}), 4),
            (Dims{2, 0}));
  EXPECT_EQ(pooled(a({{"kernel_shape", ints({3})}, {"strides", ints({2})}, {"auto_pad", text_attr("SAME_UPPER")}}), 5),
            (Dims{3, 1}));
  EXPECT_EQ(pooled(a({{"kernel_shape", ints({3})}, {"strides", ints({2})}, {"auto_pad", text_attr("SAME_UPPER")}}), 6),
            (Dims{3, 0}));
  EXPECT_EQ(pooled(a({{"kernel_shape", ints({3})}, {"strides", ints({2})}, {"auto_pad", text_attr("SAME_LOWER")}}), 6),
            (Dims{3, 1}));
}

struct Pooled {
  std::string error;
  std::vector<float> y;
  std::vector<int64_t> indices;
};

Pooled pool_run(const char* op, const Attrs& attrs, const T& x, const Dims& y_dims, bool indices = false) {
  auto k = build(op, attrs, {x.dims});
  T y = out(DT::Float32, y_dims), i = out(DT::Int64, y_dims);
  std::vector<T*> outs{&y};
  if (indices) outs.push_back(&i);
  Pooled r{text(run(*k, {&x}, outs)), values<float>(y), values<int64_t>(i)};
  if (!indices) r.indices.clear();
  return r;
}

TEST(PoolExecute, WindowsOfPaddingNaNAndTies) {
  // Padding-only windows: Average gives 0 with and without padding counted,
  // Max gives -inf at index 0.
  T x = f32({1, 1, 1, 1}, {5.0f});
  Attrs far{{"kernel_shape", ints({1, 1})}, {"pads", ints({0, 0, 0, 2})}, {"strides", ints({1, 2})}};
  EXPECT_EQ(pool_run("AveragePool", far, x, {1, 1, 1, 2}).y, (std::vector<float>{5.0f, 0.0f}));
  Attrs far_counted = far;
  far_counted["count_include_pad"] = integer(1);
  EXPECT_EQ(pool_run("AveragePool", far_counted, x, {1, 1, 1, 2}).y, (std::vector<float>{5.0f, 0.0f}));
  Pooled m = pool_run("MaxPool", far, x, {1, 1, 1, 2}, true);
  EXPECT_EQ(m.y, (std::vector<float>{5.0f, -kInf}));
  EXPECT_EQ(m.indices, (std::vector<int64_t>{0, 0}));
  // NaN never wins; ties keep the first tap in kernel order.
  T nan_x = f32({1, 1, 2, 2}, {kNaN, kNaN, 3.0f, 3.0f});
  Attrs row{{"kernel_shape", ints({1, 2})}};
  m = pool_run("MaxPool", row, nan_x, {1, 1, 2, 1}, true);
  EXPECT_EQ(m.y, (std::vector<float>{-kInf, 3.0f}));
  EXPECT_EQ(m.indices, (std::vector<int64_t>{0, 2}));
  // Storage order 1: position (h, w) of X [1, 1, 2, 3] is h + 2w.
  T six = f32({1, 1, 2, 3}, {0, 1, 2, 3, 4, 5});
  Attrs unit{{"kernel_shape", ints({1, 1})}, {"storage_order", integer(1)}};
  EXPECT_EQ(pool_run("MaxPool", unit, six, {1, 1, 2, 3}, true).indices, (std::vector<int64_t>{0, 2, 4, 1, 3, 5}));
  // Indices count from the first element of X, planes included.
  T two = f32({1, 2, 1, 2}, {1, 2, 4, 3});
  EXPECT_EQ(pool_run("MaxPool", row, two, {1, 2, 1, 1}, true).indices, (std::vector<int64_t>{1, 2}));
  // count_include_pad divides by the kernel volume, also past the end
  // padding under ceil_mode.
  T ramp = f32({1, 1, 1, 5}, {1, 2, 3, 4, 5});
  Attrs ceil{{"kernel_shape", ints({1, 2})}, {"strides", ints({1, 2})}, {"ceil_mode", integer(1)}, {"count_include_pad", integer(1)}};
  EXPECT_EQ(pool_run("AveragePool", ceil, ramp, {1, 1, 1, 3}).y, (std::vector<float>{1.5f, 3.5f, 2.5f}));
  ceil.erase("count_include_pad");
  EXPECT_EQ(pool_run("AveragePool", ceil, ramp, {1, 1, 1, 3}).y, (std::vector<float>{1.5f, 3.5f, 5.0f}));
  // Lp with p = 3 over |v|.
  T lp = f32({1, 1, 1, 2}, {-2.0f, 1.0f});
  EXPECT_FLOAT_EQ(pool_run("LpPool", {{"kernel_shape", ints({1, 2})}, {"p", integer(3)}}, lp, {1, 1, 1, 1}).y[0],
                  std::pow(9.0f, 1.0f / 3.0f));
}

TEST(PoolExecute, RefusesOutputsAndInputsThatDoNotFit) {
  const Attrs k22{{"kernel_shape", ints({2, 2})}};
  T x = random_f32({1, 2, 4, 4}, 1), y = out(DT::Float32, {1, 2, 3, 3}), i = out(DT::Int64, {1, 2, 3, 3});
  T i32 = out(DT::Int32, {1, 2, 3, 3}), y_bad = out(DT::Float32, {1, 2, 3, 4}), x3 = random_f32({1, 2, 4}, 2);
  auto avg = build("AveragePool", k22, {x.dims});
  auto max = build("MaxPool", k22, {x.dims});
  EXPECT_EQ(text(run(*avg, {&x, &x}, {&y})), kFail + "Pool: expected 1..=1 inputs, got 2");
  EXPECT_EQ(text(run(*avg, {&x}, {&y, &i})), kFail + "AveragePool and LpPool have exactly one output");
  EXPECT_EQ(text(run(*max, {&x}, {&y, &i, &i})), kFail + "MaxPool: supports at most two outputs");
  EXPECT_EQ(text(run(*max, {&x}, {&y, &i32})), kFail + "MaxPool: Indices must be an Int64 tensor with the output shape");
  EXPECT_EQ(text(run(*max, {&x}, {&y_bad})), kFail + "Pool: output shape [1, 2, 3, 4] does not match expected [1, 2, 3, 3]");
  // The attribute lists were sized for rank 4 at creation.
  EXPECT_EQ(text(run(*max, {&x3}, {&y})), kFail + "Pool: input rank 3 differs from the rank 4 the kernel was created for");
  auto global = build("GlobalAveragePool", {}, {});
  T g_bad = out(DT::Float32, {1, 2, 1});
  EXPECT_EQ(text(run(*global, {&x}, {&g_bad})), kFail + "GlobalPool: output shape [1, 2, 1] does not match expected [1, 2, 1, 1]");
  T flat = random_f32({2, 3}, 3);
  EXPECT_EQ(text(run(*global, {&flat}, {&g_bad})), kFail + "GlobalPool: input must have rank >= 3");
}

TEST(PoolExecute, GlobalPoolsAndMixedTypes) {
  T empty = f32({1, 2, 0, 3}, {});
  for (auto [op, want] : {std::pair{"GlobalAveragePool", 0.0f}, std::pair{"GlobalMaxPool", -kInf}}) {
    auto k = build(op, {}, {});
    T y = out(DT::Float32, {1, 2, 1, 1});
    ASSERT_EQ(text(run(*k, {&empty}, {&y})), "(success)");
    EXPECT_EQ(values<float>(y), (std::vector<float>{want, want})) << op;
  }
  T planes = f32({1, 2, 1, 3}, {1, kNaN, 2, kNaN, kNaN, kNaN});
  auto max = build("GlobalMaxPool", {}, {});
  T y = out(DT::Float32, {1, 2, 1, 1});
  ASSERT_EQ(text(run(*max, {&planes}, {&y})), "(success)");
  EXPECT_EQ(values<float>(y), (std::vector<float>{2.0f, -kInf}));
  // A Float16 X with a Float32 Y: the values widened, no narrowing.
  auto cast = build("Cast", {{"to", integer(10)}}, {});
  T x = random_f32({2, 3, 4, 5}, 9), xh = out(DT::Float16, {2, 3, 4, 5}), xw = out(DT::Float32, {2, 3, 4, 5});
  ASSERT_EQ(text(run(*cast, {&x}, {&xh})), "(success)");
  auto widen = build("Cast", {{"to", integer(1)}}, {});
  ASSERT_EQ(text(run(*widen, {&xh}, {&xw})), "(success)");
  for (const char* op : {"GlobalAveragePool", "GlobalLpPool"}) {
    auto k = build(op, {}, {});
    T from_half = out(DT::Float32, {2, 3, 1, 1}), from_wide = from_half;
    ASSERT_EQ(text(run(*k, {&xh}, {&from_half})), "(success)");
    ASSERT_EQ(text(run(*k, {&xw}, {&from_wide})), "(success)");
    EXPECT_EQ(from_half.bytes, from_wide.bytes) << op;
  }
  // The mean of each plane is its sum in index order over the count.
  auto avg = build("GlobalAveragePool", {}, {});
  T x9 = random_f32({1, 9, 7, 7}, 4), y9 = out(DT::Float32, {1, 9, 1, 1});
  ASSERT_EQ(text(run(*avg, {&x9}, {&y9})), "(success)");
  std::vector<float> xv = values<float>(x9);
  for (int p = 0; p < 9; ++p) {
    float sum = 0.0f;
    for (int i = 0; i < 49; ++i) sum += xv[p * 49 + i];
    EXPECT_EQ(values<float>(y9)[p], sum / 49.0f) << p;
  }
}

// Two-dimensional Average and Max through the row walker (every tier) give
// the output-by-output walker's bits, NaN and signed zeros included.
TEST(PoolWalkers, RowsGiveTheGenericBits) {
  struct Case {
    Dims in, kernel, strides, dilations;
    Ints pads;
  };
  const Case cases[] = {
      {{9, 11}, {3, 3}, {2, 2}, {1, 1}, {1, 1, 1, 1}},
      {{12, 40}, {3, 3}, {1, 1}, {1, 1}, {1, 1, 1, 1}},
      {{12, 41}, {3, 3}, {2, 2}, {1, 1}, {0, 0, 2, 2}},
      {{7, 33}, {2, 4}, {1, 3}, {2, 1}, {1, 2, 0, 3}},
      {{5, 6}, {5, 7}, {1, 2}, {1, 1}, {2, 3, 2, 3}},
      {{4, 18}, {1, 1}, {1, 2}, {1, 1}, {0, 0, 0, 0}},
      {{6, 80}, {3, 3}, {2, 2}, {1, 1}, {1, 1, 1, 1}},
      {{5, 100}, {2, 3}, {1, 1}, {1, 2}, {0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    pool::PoolGeometry g;
    g.planes = 3;
    g.in = c.in;
    g.kernel = c.kernel;
    g.strides = c.strides;
    g.dilations = c.dilations;
    g.pad_begin = {c.pads[0], c.pads[1]};
    for (size_t a = 0; a < 2; ++a) {
      int64_t x = static_cast<int64_t>(c.in[a]) + c.pads[a] + c.pads[a + 2] -
                  static_cast<int64_t>((c.kernel[a] - 1) * c.dilations[a] + 1);
      g.out.push_back(static_cast<uint64_t>(x / static_cast<int64_t>(c.strides[a]) + 1));
    }
    const uint64_t size = count(c.in), outs = count(g.out);
    std::vector<float> x = random_values(3 * size, 17);
    for (size_t i = 0; i < x.size(); i += 13) x[i] = i % 2 ? kNaN : -0.0f;
    for (pool::PoolKind kind : {pool::PoolKind::Max, pool::PoolKind::Average})
      for (bool counted : {false, true}) {
        const pool::PoolOptions o{kind, counted, false, 2};
        std::vector<float> want(3 * outs), got(3 * outs);
        for (uint64_t p = 0; p < 3; ++p)
          pool::pool_plane_generic(g, o, p, x.data() + p * size, want.data() + p * outs, nullptr);
        for (const pool::PoolVariant& v : pool::pool_variants()) {
          if (v.tier > support::detected_isa_tier()) continue;
          std::fill(got.begin(), got.end(), 7.0f);
          // The last plane ends the buffer: vector loads must stop before it.
          for (uint64_t p = 0; p < 3; ++p)
            pool::pool_plane_rows(v, g, o, x.data() + p * size, x.data() + x.size(), got.data() + p * outs);
          EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * 4))
              << v.name << " kind " << int(kind) << " in " << c.in[0] << "x" << c.in[1];
        }
      }
  }
}

TEST(PoolBodies, GlobalMaxOnEveryTier) {
  for (const pool::PoolVariant& v : pool::pool_variants()) {
    if (v.tier > support::detected_isa_tier()) continue;
    for (uint64_t n : {0, 1, 7, 8, 9, 31, 100}) {
      std::vector<float> x = random_values(n, static_cast<uint32_t>(n));
      for (size_t i = 0; i < n; i += 3) x[i] = kNaN;
      float want = -kInf;
      for (float e : x) want = e > want ? e : want;
      EXPECT_EQ(v.max_plane(x.data(), n), want) << v.name << " n " << n;
    }
  }
}

// Eight planes' means, every sum in index order: the same bits on every tier.
TEST(PoolBodies, GlobalMeanOnEveryTier) {
  for (const pool::PoolVariant& v : pool::pool_variants()) {
    if (v.tier > support::detected_isa_tier()) continue;
    for (uint64_t size : {1, 7, 8, 9, 49, 100}) {
      std::vector<float> x = random_values(8 * size, static_cast<uint32_t>(size));
      float want[8], got[8];
      for (uint64_t p = 0; p < 8; ++p) {
        float sum = 0.0f;
        for (uint64_t i = 0; i < size; ++i) sum += x[p * size + i];
        want[p] = sum / static_cast<float>(size);
      }
      v.mean8(x.data(), size, got);
      EXPECT_EQ(0, std::memcmp(got, want, sizeof got)) << v.name << " size " << size;
    }
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
