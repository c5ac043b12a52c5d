// The selection, scatter and generator kernels built through the CPU
// provider's registry and run on views over test buffers: results, the exact
// refusals users see, and randomised scatters and selections checked
// against simple references (they must never read or write out of bounds).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/kernels/indexing/indexing.hpp"
#include "dovra-ep-cpu/kernels/selection/nms.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ir/graph.hpp"
#include "kernel_test_tensors.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using Attr = ir::AttributeValue;
using Attrs = std::map<std::string, Attr>;
using namespace dovra::ep_cpu::kernel_test;

ep::EpResult<std::unique_ptr<ep::Kernel>> create(const char* op, Attrs attrs = {}, uint64_t opset = 26) {
  static auto provider = cpu_provider_new();
  ir::Node node;
  node.name = "n";
  node.op_type = op;
  node.attributes = std::move(attrs);
  return provider->create_kernel(node, {}, opset);
}

std::unique_ptr<ep::Kernel> build(const char* op, Attrs attrs = {}, uint64_t opset = 26) {
  auto k = create(op, std::move(attrs), opset);
  EXPECT_TRUE(k.is_ok()) << op << ": " << (k.is_ok() ? "" : k.error().display());
  return k.is_ok() ? std::move(k).value() : nullptr;
}

std::string create_error(const char* op, Attrs attrs, uint64_t opset = 26) {
  auto k = create(op, std::move(attrs), opset);
  return k.is_err() ? k.error().display() : "(created)";
}


std::string fail_text(const ep::EpResult<void>& r) {
  return r.is_err() ? r.error().display() : std::string("(success)");
}

constexpr const char* kFail = "kernel execution failed: ";

// ---- OneHot ----

TEST(ManipulationMoreOneHot, NegativeIndicesByOpset) {
  T idx = i64({3}, {0, -1, 3}), depth = i64({1}, {3}), vals = f32({2}, {0, 5});
  for (uint64_t opset : {9, 11}) {
    auto k = build("OneHot", {}, opset);
    T y = out(DT::Float32, {3, 3});
    ASSERT_TRUE(run(*k, {&idx, &depth, &vals}, {&y}).is_ok());
    float last = opset == 9 ? 0.0f : 5.0f;
    EXPECT_EQ(values<float>(y), (std::vector<float>{5, 0, 0, 0, 0, last, 0, 0, 0})) << opset;
  }
  auto k = build("OneHot", {{"axis", Attr{int64_t{0}}}});
  T y = out(DT::Float32, {3, 3});
  ASSERT_TRUE(run(*k, {&idx, &depth, &vals}, {&y}).is_ok());
  EXPECT_EQ(values<float>(y), (std::vector<float>{5, 0, 0, 0, 0, 0, 0, 5, 0}));
  T bad_depth = i64({2}, {1, 2}), y2 = out(DT::Float32, {3, 3});
  EXPECT_EQ(fail_text(run(*k, {&idx, &bad_depth, &vals}, {&y2})),
            std::string(kFail) + "OneHot: depth must be a non-negative scalar");
  T idx32 = i32({3}, {0, 1, 2});
  EXPECT_EQ(fail_text(run(*k, {&idx32, &depth, &vals}, {&y2})),
            std::string(kFail) + "OneHot: indices and depth must be Int64");
}

// ---- Compress, Where, Tile ----

TEST(ManipulationMoreSelect, CompressWhereTile) {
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
TEST(ManipulationMoreSelect, FuzzAgainstReference) {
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

TEST(ManipulationMoreRange, SequencesAndRefusals) {
  auto k = build("Range");
  {
    T s = i32({}, {0}), l = i32({}, {10}), d = i32({}, {3}), y = out(DT::Int32, {4});
    ASSERT_TRUE(run(*k, {&s, &l, &d}, {&y}).is_ok());
    EXPECT_EQ(values<int32_t>(y), (std::vector<int32_t>{0, 3, 6, 9}));
  }
  {
    T s = i64({}, {10}), l = i64({}, {0}), d = i64({}, {-3}), y = out(DT::Int64, {4});
    ASSERT_TRUE(run(*k, {&s, &l, &d}, {&y}).is_ok());
    EXPECT_EQ(values<int64_t>(y), (std::vector<int64_t>{10, 7, 4, 1}));
  }
  {
    T s = f32({}, {0}), l = f32({}, {1}), d = f32({}, {0.1f}), y = out(DT::Float32, {10});
    ASSERT_TRUE(run(*k, {&s, &l, &d}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y)[3], 3.0f * 0.1f);
    T inf = f32({}, {std::numeric_limits<float>::infinity()});
    EXPECT_EQ(fail_text(run(*k, {&s, &inf, &d}, {&y})),
              std::string(kFail) + "Range: element count exceeds addressable memory");
    T z = f32({}, {-0.0f});
    EXPECT_EQ(fail_text(run(*k, {&s, &l, &z}, {&y})), std::string(kFail) + "Range: delta must not be zero");
  }
  {
    T s = i64({}, {INT64_MIN}), l = i64({}, {INT64_MAX}), d = i64({}, {1}), y = out(DT::Int64, {1});
    EXPECT_EQ(fail_text(run(*k, {&s, &l, &d}, {&y})),
              std::string(kFail) +
                  "Range output too large: 18446744073709551615 elements (overflow bytes) exceeds "
                  "addressable limit");
    T s1 = i64({1}, {0});
    EXPECT_EQ(fail_text(run(*k, {&s1, &l, &d}, {&y})), std::string(kFail) + "Range: inputs must be scalars");
  }
}

// ---- ScatterND, ScatterElements ----

TEST(ManipulationMoreScatter, ReductionsAndIndexChecks) {
  {
    auto k = build("ScatterND", {{"reduction", Attr{std::string("add")}}});
    T data = f32({4}, {1, 2, 3, 4}), idx = i64({3, 1}, {1, 1, -1}), upd = f32({3}, {10, 20, 30});
    T y = out(DT::Float32, {4});
    ASSERT_TRUE(run(*k, {&data, &idx, &upd}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), (std::vector<float>{1, 32, 3, 34}));
    T bad = i64({3, 1}, {1, 4, 0});
    EXPECT_EQ(fail_text(run(*k, {&data, &bad, &upd}, {&y})),
              std::string(kFail) + "ScatterND: index 4 out of range at tuple dimension 0");
    T b = boolean({4}, {1, 0, 1, 0}), ub = boolean({3}, {1, 1, 1}), yb = out(DT::Bool, {4});
    EXPECT_NE(fail_text(run(*k, {&b, &idx, &ub}, {&yb})).find("ScatterND: unsupported element type Bool"),
              std::string::npos);
  }
  {
    auto k = build("ScatterND", {{"reduction", Attr{std::string("max")}}});
    float nan = std::numeric_limits<float>::quiet_NaN();
    T data = f32({3}, {nan, 0.0f, 1.0f}), idx = i64({3, 1}, {0, 1, 2}), upd = f32({3}, {5, -0.0f, nan});
    T y = out(DT::Float32, {3});
    ASSERT_TRUE(run(*k, {&data, &idx, &upd}, {&y}).is_ok());
    auto v = values<uint32_t>(y);
    EXPECT_EQ(v[0], 0x7FC00000u);
    EXPECT_EQ(v[1], 0x80000000u);  // equal values take the update: -0
    EXPECT_EQ(v[2], 0x7FC00000u);
  }
  {
    auto k = build("ScatterND", {{"reduction", Attr{std::string("add")}}});
    T data = make<int8_t>(DT::Int8, {1}, {100}), idx = i64({1, 1}, {0}), upd = make<int8_t>(DT::Int8, {1}, {100});
    T y = out(DT::Int8, {1});
    ASSERT_TRUE(run(*k, {&data, &idx, &upd}, {&y}).is_ok());
    EXPECT_EQ(values<int8_t>(y)[0], -56);
  }
  {
    auto k = build("ScatterElements", {{"axis", Attr{int64_t{-1}}}});
    T data = f32({2, 3}, {0, 0, 0, 0, 0, 0}), idx = i64({2, 2}, {2, 0, -1, 1}), upd = f32({2, 2}, {1, 2, 3, 4});
    T y = out(DT::Float32, {2, 3});
    ASSERT_TRUE(run(*k, {&data, &idx, &upd}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), (std::vector<float>{2, 0, 1, 0, 4, 3}));
    T bad = i64({2, 2}, {0, 3, 0, 0});
    EXPECT_EQ(fail_text(run(*k, {&data, &bad, &upd}, {&y})),
              std::string(kFail) + "ScatterElements: index 3 out of range at axis 1");
    T s = f32({}, {1}), si = i64({}, {0}), ys = out(DT::Float32, {});
    EXPECT_EQ(fail_text(run(*k, {&s, &si, &s}, {&ys})), std::string(kFail) + "ScatterElements: axis out of range");
  }
  EXPECT_EQ(create_error("ScatterND", {{"reduction", Attr{std::string("Add")}}}),
            std::string(kFail) + "ScatterND: unsupported reduction \"Add\"");
}

// Random shapes and indices, a third of them out of range: every call either
// matches a sequential reference or fails naming the operator.
TEST(ManipulationMoreScatter, FuzzAgainstReference) {
  std::mt19937 rng(12345);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* reductions[] = {"none", "add", "mul", "max", "min"};
  int accepted = 0, refused = 0;
  for (int iter = 0; iter < 300; ++iter) {
    size_t rank = static_cast<size_t>(pick(1, 3));
    std::vector<uint64_t> dims(rank);
    for (auto& d : dims) d = static_cast<uint64_t>(pick(0, 4));
    uint64_t n = 1;
    for (auto d : dims) n *= d;
    std::vector<int64_t> data(n);
    for (auto& v : data) v = pick(-5, 5);
    std::string red = reductions[pick(0, 4)];
    bool nd = pick(0, 1) == 1;
    auto combine = [&](int64_t c, int64_t u) {
      if (red == "add") return c + u;
      if (red == "mul") return c * u;
      if (red == "max") return std::max(c, u);
      if (red == "min") return std::min(c, u);
      return u;
    };
    auto bad_or_good = [&](uint64_t dim) -> int64_t {
      int64_t d = static_cast<int64_t>(dim);
      return pick(0, 2) == 0 ? pick(-2 * static_cast<int>(d) - 3, 2 * static_cast<int>(d) + 3) : (d ? pick(-static_cast<int>(d), static_cast<int>(d) - 1) : 0);
    };
    T td = make(DT::Int64, dims, data);
    std::vector<int64_t> expect = data;
    bool valid = true;
    if (nd) {
      uint64_t k = static_cast<uint64_t>(pick(0, static_cast<int>(rank)));
      uint64_t tuples = static_cast<uint64_t>(pick(0, 4)), slice = 1;
      for (size_t i = k; i < rank; ++i) slice *= dims[i];
      std::vector<int64_t> idx(tuples * k);
      std::vector<int64_t> upd(tuples * slice);
      for (auto& v : upd) v = pick(-5, 5);
      std::vector<uint64_t> strides = row_major_strides(dims);
      for (uint64_t t = 0; t < tuples; ++t) {
        uint64_t off = 0;
        for (uint64_t j = 0; j < k; ++j) {
          int64_t v = bad_or_good(dims[j]);
          idx[t * k + j] = v;
          int64_t d = static_cast<int64_t>(dims[j]);
          int64_t p = v < 0 ? v + d : v;
          if (p < 0 || p >= d) valid = false;
          else off += static_cast<uint64_t>(p) * strides[j];
        }
        if (valid)
          for (uint64_t e = 0; e < slice; ++e) expect[off + e] = combine(expect[off + e], upd[t * slice + e]);
      }
      std::vector<uint64_t> udims{tuples};
      udims.insert(udims.end(), dims.begin() + static_cast<ptrdiff_t>(k), dims.end());
      T ti = make(DT::Int64, {tuples, k}, idx), tu = make(DT::Int64, udims, upd), y = out(DT::Int64, dims);
      auto kernel = build("ScatterND", {{"reduction", Attr{red}}});
      auto r = run(*kernel, {&td, &ti, &tu}, {&y});
      (valid ? accepted : refused)++;
      if (!valid) {
        EXPECT_NE(fail_text(r).find("ScatterND: index"), std::string::npos) << fail_text(r);
      } else {
        ASSERT_TRUE(r.is_ok()) << fail_text(r);
        EXPECT_EQ(values<int64_t>(y), expect);
      }
    } else {
      size_t axis = static_cast<size_t>(pick(0, static_cast<int>(rank) - 1));
      std::vector<uint64_t> idims = dims;
      for (size_t i = 0; i < rank; ++i) idims[i] = i == axis ? static_cast<uint64_t>(pick(0, 5)) : static_cast<uint64_t>(pick(0, static_cast<int>(dims[i])));
      uint64_t m = 1;
      for (auto d : idims) m *= d;
      std::vector<int64_t> idx(m), upd(m);
      std::vector<uint64_t> is = row_major_strides(idims), ds = row_major_strides(dims);
      for (uint64_t p = 0; p < m; ++p) {
        upd[p] = pick(-5, 5);
        idx[p] = bad_or_good(dims[axis]);
        int64_t d = static_cast<int64_t>(dims[axis]);
        int64_t a = idx[p] < 0 ? idx[p] + d : idx[p];
        if (a < 0 || a >= d) { valid = false; continue; }
        if (!valid) continue;
        uint64_t off = 0, rem = p;
        for (size_t i = 0; i < rank; ++i) {
          uint64_t c = rem / is[i];
          rem %= is[i];
          off += (i == axis ? static_cast<uint64_t>(a) : c) * ds[i];
        }
        expect[off] = combine(expect[off], upd[p]);
      }
      T ti = make(DT::Int64, idims, idx), tu = make(DT::Int64, idims, upd), y = out(DT::Int64, dims);
      auto kernel = build("ScatterElements", {{"reduction", Attr{red}}, {"axis", Attr{static_cast<int64_t>(axis)}}});
      auto r = run(*kernel, {&td, &ti, &tu}, {&y});
      (valid ? accepted : refused)++;
      if (!valid) {
        EXPECT_NE(fail_text(r).find("ScatterElements: index"), std::string::npos) << fail_text(r);
      } else {
        ASSERT_TRUE(r.is_ok()) << fail_text(r);
        EXPECT_EQ(values<int64_t>(y), expect);
      }
    }
  }
  // Both outcomes are exercised often.
  EXPECT_GT(accepted, 60);
  EXPECT_GT(refused, 60);
}

// ---- TensorScatter ----

TEST(ManipulationMoreTensorScatter, LinearAndCircular) {
  T cache = f32({1, 6, 1}, {0, 0, 0, 0, 0, 0}), upd = f32({1, 3, 1}, {1, 2, 3}), wi = i64({1}, {5});
  {
    auto k = build("TensorScatter", {{"mode", Attr{std::string("circular")}}});
    T y = out(DT::Float32, {1, 6, 1});
    ASSERT_TRUE(run(*k, {&cache, &upd, &wi}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), (std::vector<float>{2, 3, 0, 0, 0, 1}));
  }
  {
    auto k = build("TensorScatter");
    T y = out(DT::Float32, {1, 6, 1});
    EXPECT_EQ(fail_text(run(*k, {&cache, &upd, &wi}, {&y})),
              std::string(kFail) +
                  "TensorScatter: linear write position 6 exceeds cache capacity 6; use "
                  "mode=\"circular\" for a ring buffer");
    EXPECT_EQ(values<uint8_t>(y), std::vector<uint8_t>(24, 0xAB));
    ASSERT_TRUE(run(*k, {&cache, &upd}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), (std::vector<float>{1, 2, 3, 0, 0, 0}));
    T c1 = f32({3}, {0, 0, 0}), y1 = out(DT::Float32, {3});
    EXPECT_EQ(fail_text(run(*k, {&c1, &c1}, {&y1})),
              std::string(kFail) + "TensorScatter: axis -2 is out of range for rank 1");
  }
  EXPECT_EQ(tensor_scatter_write_position(INT64_MAX, 5, 6, true).value(),
            static_cast<uint64_t>((static_cast<unsigned __int128>(INT64_MAX) + 5) % 6));
  EXPECT_EQ(create_error("TensorScatter", {{"mode", Attr{std::string("Circular")}}}),
            std::string(kFail) + "TensorScatter: unsupported mode \"Circular\" (expected \"linear\" or \"circular\")");
}

// ---- TopK ----

TEST(ManipulationMoreTopK, OrderTiesAndNaN) {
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

TEST(ManipulationMoreNms, SuppressesOverlapsAndSizesItsOutput) {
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

TEST(ManipulationMoreNms, NonZeroCoordinates) {
  auto k = build("NonZero");
  T x = f32({2, 2}, {1, 0, -0.0f, std::numeric_limits<float>::quiet_NaN()});
  T y = out(DT::Int64, {2, 2});
  ASSERT_TRUE(run(*k, {&x}, {&y}).is_ok());
  EXPECT_EQ(values<int64_t>(y), (std::vector<int64_t>{0, 1, 0, 1}));
  T xi = i32({2}, {1, 0});
  EXPECT_NE(fail_text(run(*k, {&xi}, {&y})).find("NonZero: unsupported element type Int32"), std::string::npos);
}

// ---- Unique ----

TEST(ManipulationMoreUnique, SortedAndFirstOccurrence) {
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

TEST(ManipulationMoreScan, CumulativeAndClassify) {
  struct Case { const char* op; bool excl, rev; std::vector<float> want; };
  const Case cases[] = {
      {"CumSum", false, false, {1, 3, 6, 10}}, {"CumSum", true, false, {0, 1, 3, 6}},
      {"CumSum", false, true, {10, 9, 7, 4}},  {"CumSum", true, true, {9, 7, 4, 0}},
      {"CumProd", false, false, {1, 2, 6, 24}}, {"CumProd", true, true, {24, 12, 4, 1}},
  };
  T x = f32({4}, {1, 2, 3, 4}), axis = i32({1}, {0});
  for (const Case& c : cases) {
    auto k = build(c.op, {{"exclusive", Attr{int64_t{c.excl}}}, {"reverse", Attr{int64_t{c.rev}}}});
    T y = out(DT::Float32, {4});
    ASSERT_TRUE(run(*k, {&x, &axis}, {&y}).is_ok()) << c.op;
    EXPECT_EQ(values<float>(y), c.want) << c.op << c.excl << c.rev;
  }
  auto k = build("CumSum");
  T xi = i32({2}, {INT32_MAX, 1}), yi = out(DT::Int32, {2});
  ASSERT_TRUE(run(*k, {&xi, &axis}, {&yi}).is_ok());
  EXPECT_EQ(values<int32_t>(yi), (std::vector<int32_t>{INT32_MAX, INT32_MIN}));
  T xh = make<uint16_t>(DT::Float16, {3}, {0x6800, 0x3C00, 0x3C00}), yh = out(DT::Float16, {3});
  ASSERT_TRUE(run(*k, {&xh, &axis}, {&yh}).is_ok());
  EXPECT_EQ(values<uint16_t>(yh), (std::vector<uint16_t>{0x6800, 0x6800, 0x6801}));  // 2048, 2048, 2050

  float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  T xc = f32({6}, {-inf, -1, 0, 1, inf, nan});
  auto isinf = build("IsInf", {{"detect_positive", Attr{int64_t{0}}}});
  T b = out(DT::Bool, {6});
  ASSERT_TRUE(run(*isinf, {&xc}, {&b}).is_ok());
  EXPECT_EQ(values<uint8_t>(b), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0}));
  auto isnan = build("IsNaN");
  T xs = make<uint16_t>(DT::BFloat16, {3}, {0x7F81, 0xFFC0, 0x7F80});
  T b3 = out(DT::Bool, {3});
  ASSERT_TRUE(run(*isnan, {&xs}, {&b3}).is_ok());
  EXPECT_EQ(values<uint8_t>(b3), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(create_error("IsInf", {{"detect_positive", Attr{int64_t{2}}}}),
            std::string(kFail) + "IsInf: `detect_positive` must be 0 or 1, got 2");
}

// ---- SpaceToDepth, CenterCropPad, Trilu, EyeLike, Dropout ----

TEST(ManipulationMoreLayout, RearrangeCropTriangleEyeDropout) {
  {
    auto k = build("SpaceToDepth", {{"blocksize", Attr{int64_t{2}}}});
    T x = f32({1, 2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}), y = out(DT::Float32, {1, 8, 1, 1});
    ASSERT_TRUE(run(*k, {&x}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), (std::vector<float>{1, 5, 2, 6, 3, 7, 4, 8}));
    EXPECT_EQ(create_error("SpaceToDepth", {}), std::string(kFail) + "SpaceToDepth: blocksize is required");
  }
  {
    auto k = build("CenterCropPad");
    T x = f32({5}, {0, 1, 2, 3, 4}), s = i64({1}, {2}), y = out(DT::Float32, {2});
    ASSERT_TRUE(run(*k, {&x, &s}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), (std::vector<float>{1, 2}));
    T x2 = f32({2}, {7, 8}), s5 = i64({1}, {5}), y5 = out(DT::Float32, {5});
    ASSERT_TRUE(run(*k, {&x2, &s5}, {&y5}).is_ok());
    EXPECT_EQ(values<float>(y5), (std::vector<float>{0, 7, 8, 0, 0}));
  }
  {
    auto up = build("Trilu"), low = build("Trilu", {{"upper", Attr{int64_t{0}}}});
    T x = f32({3, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 1}), y = out(DT::Float32, {3, 3});
    ASSERT_TRUE(run(*up, {&x}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), (std::vector<float>{1, 1, 1, 0, 1, 1, 0, 0, 1}));
    T km = i64({}, {-1});
    ASSERT_TRUE(run(*low, {&x, &km}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), (std::vector<float>{0, 0, 0, 1, 0, 0, 1, 1, 0}));
    T kbig = i64({}, {INT64_MIN});
    ASSERT_TRUE(run(*up, {&x, &kbig}, {&y}).is_ok());
    EXPECT_EQ(values<float>(y), std::vector<float>(9, 1));
  }
  {
    auto k = build("EyeLike", {{"k", Attr{int64_t{1}}}, {"dtype", Attr{int64_t{7}}}});
    T x = f32({3, 4}, std::vector<float>(12, 0)), y = out(DT::Int64, {3, 4});
    ASSERT_TRUE(run(*k, {&x}, {&y}).is_ok());
    EXPECT_EQ(values<int64_t>(y), (std::vector<int64_t>{0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    auto kmax = build("EyeLike", {{"k", Attr{int64_t{INT64_MAX}}}});
    T yf = out(DT::Float32, {3, 4});
    ASSERT_TRUE(run(*kmax, {&x}, {&yf}).is_ok());
    EXPECT_EQ(values<float>(yf), std::vector<float>(12, 0));
    EXPECT_EQ(create_error("EyeLike", {{"dtype", Attr{int64_t{27}}}}), std::string(kFail) + "EyeLike: invalid dtype 27");
  }
  {
    auto k = build("Dropout");
    T x = f32({2, 3}, {1, 2, 3, 4, 5, 6}), y = out(DT::Float32, {2, 3}), m = out(DT::Bool, {2, 3});
    T r = f32({}, {0.3f}), tm = boolean({}, {1}), r1 = f32({}, {1.0f});
    ASSERT_TRUE(run(*k, {&x}, {&y, &m}).is_ok());
    EXPECT_EQ(values<float>(y), values<float>(x));
    EXPECT_EQ(values<uint8_t>(m), std::vector<uint8_t>(6, 1));
    EXPECT_NE(fail_text(run(*k, {&x, &r, &tm}, {&y})).find("non-zero training dropout"), std::string::npos);
    EXPECT_EQ(fail_text(run(*k, {&x, &r1}, {&y})), std::string(kFail) + "Dropout: ratio must be in [0, 1), got 1");
    T mf = out(DT::Float32, {2, 3});
    EXPECT_EQ(fail_text(run(*k, {&x}, {&y, &mf})),
              std::string(kFail) + "Dropout: mask must be Bool with shape [2, 3], got Float32[2, 3]");
  }
}

// Strided inputs are read in logical order by every kernel that accepts them.
TEST(ManipulationMoreLayout, StridedInputsReadLogically) {
  T xt = f32({3, 2}, {0, 1, 2, 3, 4, 5});  // seen as its transpose [2, 3]
  xt.dims = {2, 3};
  xt.strides = {1, 2};
  auto k = build("IsNaN");
  EXPECT_TRUE(k->accepts_strided_input(0));
  auto cs = build("CumSum");
  T axis = i64({}, {1}), y = out(DT::Float32, {2, 3});
  ASSERT_TRUE(run(*cs, {&xt, &axis}, {&y}).is_ok());
  EXPECT_EQ(values<float>(y), (std::vector<float>{0, 2, 6, 1, 4, 9}));
  EXPECT_FALSE(build("EyeLike")->accepts_strided_input(0));
  EXPECT_FALSE(build("Unique")->accepts_strided_input(1));
}

}  // namespace
}  // namespace dovra::ep_cpu
