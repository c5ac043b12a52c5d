// The indexing kernels (OneHot, the scatters, TensorScatter) built through
// the CPU provider's registry: results, the exact refusals users see, and
// randomised scatters checked against a simple reference (they must never
// read or write out of bounds).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/indexing/indexing.hpp"
#include "kernel_test_tensors.hpp"
#include "registry_kernels.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using Attr = ir::AttributeValue;
using namespace dovra::ep_cpu::kernel_test;

// ---- OneHot ----

TEST(IndexingOneHot, NegativeIndicesByOpset) {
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

TEST(IndexingScatter, ReductionsAndIndexChecks) {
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
TEST(IndexingScatter, FuzzAgainstReference) {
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

TEST(IndexingTensorScatter, LinearAndCircular) {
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

}  // namespace
}  // namespace dovra::ep_cpu
