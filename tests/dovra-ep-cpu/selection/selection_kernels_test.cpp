// The selection kernels (Compress, Where, TopK, NonMaxSuppression, NonZero,
// Unique) built through the CPU provider's registry: results, the exact
// refusals users see, and randomised selections checked against a simple
// reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/selection/nms.hpp"
#include "kernel_test_tensors.hpp"
#include "registry_kernels.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using Attr = ir::AttributeValue;
using namespace dovra::ep_cpu::kernel_test;

TEST(SelectionSelect, CompressWhereTile) {
  T x = f32({2, 3}, {0, 1, 2, 3, 4, 5});
  {
    auto k = build("Compress");
    T c = boolean({3}, {1, 0, 1}), y = out(DT::Float32, {2});
    ASSERT_TRUE(run(*k, {&x, &c}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), (std::vector<float>{0, 2}));
  }
  {
    auto k = build("Compress", {{"axis", Attr{int64_t{1}}}});
    T c = boolean({2}, {0, 1}), y = out(DT::Float32, {2, 1});
    ASSERT_TRUE(run(*k, {&x, &c}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), (std::vector<float>{1, 4}));
    T cu = make<uint8_t>(DT::Uint8, {2}, {0, 1});
    EXPECT_EQ(fail_text(run(*k, {&x, &cu}, {&y})),
              std::string(kFail) + "Compress: condition must be a one-dimensional Bool tensor");
  }
  {
    auto k = build("Where");
    T c = boolean({2, 1}, {1, 0}), a = f32({1, 3}, {1, 2, 3}), b = f32({}, {9});
    T y = out(DT::Float32, {2, 3});
    ASSERT_TRUE(run(*k, {&c, &a, &b}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), (std::vector<float>{1, 2, 3, 9, 9, 9}));
    T a2 = f32({2}, {1, 2});
    EXPECT_EQ(fail_text(run(*k, {&c, &a2, &b}, {&y})),
              std::string(kFail) +
                  "Where: operand shape [2] is not broadcast-compatible with output shape [2, 3]. "
                  "WHY: axis 1 has extent 2, expected 1 or 3. HOW: reshape the operand to "
                  "broadcast against the output.");
    T ci = i32({2, 1}, {1, 0});
    EXPECT_EQ(fail_text(run(*k, {&ci, &a, &b}, {&y})),
              std::string(kFail) + "Where: condition must be Bool, got Int32. WHY: `Where` selects "
                                   "on a boolean mask. HOW: pass a Bool condition tensor.");
  }
  {
    auto k = build("Tile");
    T reps = i32({2}, {2, 1}), y = out(DT::Float32, {4, 3});
    ASSERT_TRUE(run(*k, {&x, &reps}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), (std::vector<float>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
    T reps2 = i64({2}, {1, 2}), y2 = out(DT::Float32, {2, 6});
    ASSERT_TRUE(run(*k, {&x, &reps2}, {&y2}).is_ok());
    EXPECT_EQ(values<float>(y2), (std::vector<float>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}));
    T zero = i64({2}, {2, 0}), ye = out(DT::Float32, {4, 0});
    EXPECT_TRUE(run(*k, {&x, &zero}, {&ye}).is_ok());
    T neg = i64({2}, {-1, 1});
    EXPECT_EQ(fail_text(run(*k, {&x, &neg}, {&y})),
              std::string(kFail) + "Tile: repeats must be non-negative and match input rank");
  }
}

// Random shapes for the byte-moving selections, checked against direct
// references: Where with broadcasting, Tile, OneHot with wild indices and
// Unique against an ordered map.
TEST(SelectionSelect, FuzzAgainstReference) {
  std::mt19937 rng(2024);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto count = [](const std::vector<uint64_t>& d) {
    uint64_t n = 1;
    for (uint64_t v : d) n *= v;
    return n;
  };
  for (int iter = 0; iter < 100; ++iter) {
    size_t rank = static_cast<size_t>(pick(0, 3));
    std::vector<uint64_t> dims(rank), cd(rank), xd(rank);
    for (size_t i = 0; i < rank; ++i) {
      dims[i] = static_cast<uint64_t>(pick(0, 3));
      cd[i] = pick(0, 1) ? dims[i] : 1;
      xd[i] = pick(0, 1) ? dims[i] : 1;
    }
    std::vector<uint8_t> c(count(cd));
    for (auto& v : c) v = static_cast<uint8_t>(pick(0, 1));
    std::vector<int64_t> xv(count(xd)), yv(count(dims));
    for (auto& v : xv) v = pick(0, 99);
    for (auto& v : yv) v = -pick(0, 99);
    T tc = make(DT::Bool, cd, c), tx = make(DT::Int64, xd, xv), ty = make(DT::Int64, dims, yv);
    T o = out(DT::Int64, dims);
    ASSERT_TRUE(run(*build("Where"), {&tc, &tx, &ty}, {&o}).is_ok());
    std::vector<uint64_t> idx(rank, 0), cs = row_major_strides(cd), xs = row_major_strides(xd);
    auto got = values<int64_t>(o);
    for (uint64_t e = 0; e < count(dims); ++e) {
      uint64_t co = 0, xo = 0, rem = e;
      std::vector<uint64_t> os = row_major_strides(dims);
      for (size_t i = 0; i < rank; ++i) {
        uint64_t k = rem / os[i];
        rem %= os[i];
        co += (cd[i] == 1 ? 0 : k) * cs[i];
        xo += (xd[i] == 1 ? 0 : k) * xs[i];
      }
      EXPECT_EQ(got[e], c[co] ? xv[xo] : yv[e]);
    }
    // Tile of x by random repeats.
    std::vector<int64_t> reps(rank);
    std::vector<uint64_t> td(rank);
    for (size_t i = 0; i < rank; ++i) td[i] = xd[i] * static_cast<uint64_t>(reps[i] = pick(0, 3));
    T tr = i64({rank}, reps), tt = out(DT::Int64, td);
    ASSERT_TRUE(run(*build("Tile"), {&tx, &tr}, {&tt}).is_ok());
    auto tiled = values<int64_t>(tt);
    std::vector<uint64_t> ts = row_major_strides(td);
    for (uint64_t e = 0; e < tiled.size(); ++e) {
      uint64_t src = 0, rem = e;
      for (size_t i = 0; i < rank; ++i) {
        src += (rem / ts[i]) % xd[i] * xs[i];
        rem %= ts[i];
      }
      EXPECT_EQ(tiled[e], xv[src]);
    }
    // OneHot with indices anywhere in [-2d-2, 2d+2].
    int64_t depth = pick(0, 4);
    std::vector<int64_t> ind(count(dims));
    for (auto& v : ind) v = pick(-2 * static_cast<int>(depth) - 2, 2 * static_cast<int>(depth) + 2);
    std::vector<uint64_t> hd = dims;
    hd.push_back(static_cast<uint64_t>(depth));
    T ti = make(DT::Int64, dims, ind), tdp = i64({}, {depth}), tv = f32({2}, {0, 1}), th = out(DT::Float32, hd);
    ASSERT_TRUE(run(*build("OneHot"), {&ti, &tdp, &tv}, {&th}).is_ok());
    auto hot = values<float>(th);
    for (uint64_t p = 0; p < ind.size(); ++p)
      for (int64_t j = 0; j < depth; ++j) {
        int64_t v = ind[p] < 0 ? ind[p] + depth : ind[p];
        EXPECT_EQ(hot[p * static_cast<uint64_t>(depth) + static_cast<uint64_t>(j)], v == j ? 1.0f : 0.0f);
      }
    // Unique of the flattened y values.
    std::map<int64_t, std::pair<int64_t, int64_t>> seen;  // value -> (first, count)
    for (uint64_t p = 0; p < yv.size(); ++p) {
      auto [it, fresh] = seen.try_emplace(yv[p], static_cast<int64_t>(p), 0);
      ++it->second.second;
    }
    uint64_t n = seen.size();
    T uy = out(DT::Int64, {n}), ui = out(DT::Int64, {n}), uinv = out(DT::Int64, {yv.size()}), uc = out(DT::Int64, {n});
    T flat = make(DT::Int64, {yv.size()}, yv);
    ASSERT_TRUE(run(*build("Unique"), {&flat}, {&uy, &ui, &uinv, &uc}).is_ok());
    std::vector<int64_t> want_y, want_first, want_count;
    for (auto& [v, fc] : seen) {
      want_y.push_back(v);
      want_first.push_back(fc.first);
      want_count.push_back(fc.second);
    }
    EXPECT_EQ(values<int64_t>(uy), want_y);
    EXPECT_EQ(values<int64_t>(ui), want_first);
    EXPECT_EQ(values<int64_t>(uc), want_count);
  }
}

// ---- Range ----

TEST(SelectionTopK, OrderTiesAndNaN) {
  auto k = build("TopK", {{"axis", Attr{int64_t{0}}}});
  T x = f32({4}, {3, 1, 2, 3}), kk = i64({1}, {2});
  T v = out(DT::Float32, {2}), ix = out(DT::Int64, {2});
  ASSERT_TRUE(run(*k, {&x, &kk}, {&v, &ix}).is_ok());
  EXPECT_EQ(values<float>(v), (std::vector<float>{3, 3}));
  EXPECT_EQ(values<int64_t>(ix), (std::vector<int64_t>{0, 3}));
  auto ks = build("TopK", {{"largest", Attr{int64_t{0}}}});
  ASSERT_TRUE(run(*ks, {&x, &kk}, {&v, &ix}).is_ok());
  EXPECT_EQ(values<int64_t>(ix), (std::vector<int64_t>{1, 2}));
  float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  T xn = f32({4}, {inf, nan, -0.0f, 0.0f}), k1 = i64({}, {1});
  T v1 = out(DT::Float32, {1}), i1 = out(DT::Int64, {1});
  ASSERT_TRUE(run(*k, {&xn, &k1}, {&v1, &i1}).is_ok());
  EXPECT_EQ(values<int64_t>(i1)[0], 1);
  T xz = f32({2}, {-0.0f, 0.0f});
  ASSERT_TRUE(run(*k, {&xz, &k1}, {&v1, &i1}).is_ok());
  EXPECT_EQ(values<int64_t>(i1)[0], 1);
  T k5 = i64({}, {5}), v5 = out(DT::Float32, {5}), i5 = out(DT::Int64, {5});
  EXPECT_EQ(fail_text(run(*k, {&x, &k5}, {&v5, &i5})), std::string(kFail) + "TopK: K exceeds selected axis");
  // Random lanes against a full stable sort.
  std::mt19937 rng(7);
  for (int iter = 0; iter < 50; ++iter) {
    uint64_t rows = rng() % 4 + 1, len = rng() % 30 + 1, kv = rng() % (len + 1);
    std::vector<float> data(rows * len);
    for (auto& d : data) d = static_cast<float>(static_cast<int>(rng() % 7) - 3);
    T xr = f32({rows, len}, data), kr = i64({}, {static_cast<int64_t>(kv)});
    T vr = out(DT::Float32, {rows, kv}), ir = out(DT::Int64, {rows, kv});
    auto kernel = build("TopK");
    ASSERT_TRUE(run(*kernel, {&xr, &kr}, {&vr, &ir}).is_ok());
    for (uint64_t r = 0; r < rows; ++r) {
      std::vector<int64_t> pos(len);
      for (uint64_t j = 0; j < len; ++j) pos[j] = static_cast<int64_t>(j);
      std::stable_sort(pos.begin(), pos.end(), [&](int64_t a, int64_t b) { return data[r * len + a] > data[r * len + b]; });
      for (uint64_t j = 0; j < kv; ++j) EXPECT_EQ(values<int64_t>(ir)[r * kv + j], pos[j]);
    }
  }
}

// ---- NonMaxSuppression, NonZero ----

TEST(SelectionNms, SuppressesOverlapsAndSizesItsOutput) {
  auto k = build("NonMaxSuppression");
  T boxes = f32({1, 3, 4}, {0, 0, 1, 1, 0, 0.1f, 1, 1.1f, 0, 10, 1, 11});
  T scores = f32({1, 1, 3}, {0.9f, 0.8f, 0.7f});
  T maxo = i64({1}, {10}), iou = f32({1}, {0.5f});
  T y = out(DT::Int64, {2, 3});
  ASSERT_TRUE(run(*k, {&boxes, &scores, &maxo, &iou}, {&y}).is_ok());
  EXPECT_EQ(values<int64_t>(y), (std::vector<int64_t>{0, 0, 0, 0, 0, 2}));
  std::vector<ep::TensorView> views{view(boxes), view(scores), view(maxo), view(iou)};
  bool req[] = {true};
  auto sized = k->execute_kernel_sized(views, req);
  ASSERT_TRUE(sized.is_ok());
  EXPECT_EQ(sized.value()[0].dims, (std::vector<uint64_t>{2, 3}));
  bool no[] = {false};
  EXPECT_EQ(k->execute_kernel_sized(views, no).error().display(),
            std::string(kFail) + "NonMaxSuppression: required selected_indices output must be present; got requested slots [false]");
  T y0 = out(DT::Int64, {0, 3});
  ASSERT_TRUE(run(*k, {&boxes, &scores}, {&y0}).is_ok());
  EXPECT_EQ(create_error("NonMaxSuppression", {{"center_point_box", Attr{int64_t{2}}}}),
            std::string(kFail) + "NonMaxSuppression: center_point_box must be 0 or 1, got 2");
}

TEST(SelectionNms, NonZeroCoordinates) {
  auto k = build("NonZero");
  T x = f32({2, 2}, {1, 0, -0.0f, std::numeric_limits<float>::quiet_NaN()});
  T y = out(DT::Int64, {2, 2});
  ASSERT_TRUE(run(*k, {&x}, {&y}).is_ok());
  EXPECT_EQ(values<int64_t>(y), (std::vector<int64_t>{0, 1, 0, 1}));
  T xi = i32({2}, {1, 0});
  EXPECT_NE(fail_text(run(*k, {&xi}, {&y})).find("NonZero: unsupported element type Int32"), std::string::npos);
}

// ---- Unique ----

TEST(SelectionUnique, SortedAndFirstOccurrence) {
  T x = f32({6}, {2, 1, 1, 3, 4, 3});
  for (bool sorted : {true, false}) {
    auto k = build("Unique", {{"sorted", Attr{int64_t{sorted ? 1 : 0}}}});
    T y = out(DT::Float32, {4}), ix = out(DT::Int64, {4}), inv = out(DT::Int64, {6}), c = out(DT::Int64, {4});
    ASSERT_TRUE(run(*k, {&x}, {&y, &ix, &inv, &c}).is_ok());
    if (sorted) {
      EXPECT_EQ(values<float>(y), (std::vector<float>{1, 2, 3, 4}));
      EXPECT_EQ(values<int64_t>(ix), (std::vector<int64_t>{1, 0, 3, 4}));
      EXPECT_EQ(values<int64_t>(inv), (std::vector<int64_t>{1, 0, 0, 2, 3, 2}));
      EXPECT_EQ(values<int64_t>(c), (std::vector<int64_t>{2, 1, 2, 1}));
    } else {
      EXPECT_EQ(values<float>(y), (std::vector<float>{2, 1, 3, 4}));
      EXPECT_EQ(values<int64_t>(inv), (std::vector<int64_t>{0, 1, 1, 2, 3, 2}));
      EXPECT_EQ(values<int64_t>(c), (std::vector<int64_t>{1, 2, 2, 1}));
    }
  }
  auto ka = build("Unique", {{"axis", Attr{int64_t{1}}}});
  T m = f32({3, 3}, {1, 0, 0, 1, 0, 0, 2, 3, 4}), y = out(DT::Float32, {3, 3}), ix = out(DT::Int64, {3});
  ASSERT_TRUE(run(*ka, {&m}, {&y, &ix}).is_ok());
  EXPECT_EQ(values<float>(y), (std::vector<float>{0, 0, 1, 0, 0, 1, 3, 4, 2}));
  EXPECT_EQ(values<int64_t>(ix), (std::vector<int64_t>{1, 2, 0}));
  float nan = std::numeric_limits<float>::quiet_NaN();
  auto k = build("Unique");
  T xn = f32({4}, {nan, 1.0f, -nan, -0.0f}), yn = out(DT::Float32, {3}), cn = out(DT::Int64, {3});
  T in2 = out(DT::Int64, {3}), inv2 = out(DT::Int64, {4});
  ASSERT_TRUE(run(*k, {&xn}, {&yn, &in2, &inv2, &cn}).is_ok());
  EXPECT_EQ(values<int64_t>(cn), (std::vector<int64_t>{1, 1, 2}));
  T bad = out(DT::Int64, {4});
  EXPECT_EQ(fail_text(run(*k, {&xn}, {&yn, &in2, &inv2, &bad})),
            std::string(kFail) + "Unique: counts must have dtype Int64 and shape [3], got Int64[4]");
}

// ---- CumSum, CumProd, IsInf, IsNaN ----

}  // namespace
}  // namespace dovra::ep_cpu
