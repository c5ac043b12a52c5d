// Conv, ConvTranspose and the pools read their inputs through the strides:
// a view that repeats elements (stride 0, as a broadcast produces) gives
// what its dense copy gives, bit for bit, and reads nothing past its storage.
#include <gtest/gtest.h>

#include <cstring>

#include "conv_test_support.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace conv_test;

// `storage` read as `dims` through element `strides` (some 0).
T repeated(const T& storage, Dims dims, Ints strides) {
  return T{storage.dtype, std::move(dims), std::move(strides), storage.bytes, false};
}

// The dense copy of a strided T.
T dense(const T& v) {
  const uint64_t width = *ep::fixed_element_size(v.dtype), n = count(v.dims);
  T d{v.dtype, v.dims, row_major(v.dims), std::vector<uint8_t>(n * width), false};
  const Ints rm = row_major(v.dims);
  for (uint64_t i = 0; i < n; ++i) {
    int64_t at = 0;
    uint64_t rem = i;
    for (size_t a = 0; a < v.dims.size(); ++a) {
      at += static_cast<int64_t>(rem / rm[a]) * v.strides[a];
      rem %= rm[a];
    }
    std::memcpy(d.bytes.data() + i * width, v.bytes.data() + at * width, width);
  }
  return d;
}

struct Case {
  const char* op;
  Attrs attrs;
  std::vector<T> inputs;  // some strided
  std::vector<std::pair<DT, Dims>> outputs;
};

TEST(ConvPoolViews, RepeatedElementsGiveTheDenseResult) {
  // One 5x6 plane seen as 2 images of 3 channels, and one row seen as 4 rows.
  const T plane = random_f32({5, 6}, 41), row = random_f32({8}, 42);
  const T x = repeated(plane, {2, 3, 5, 6}, {0, 0, 6, 1});
  const T x_rows = repeated(row, {1, 2, 4, 7}, {0, 1, 0, 1});
  const T w_taps = repeated(random_f32({3, 3}, 43), {4, 3, 3, 3}, {0, 0, 3, 1});
  const T bias = repeated(random_f32({1}, 44), {4}, {0});
  std::vector<double> plane64(30);
  for (size_t i = 0; i < 30; ++i) plane64[i] = values<float>(plane)[i];
  const T x64 = repeated(make(DT::Float64, {5, 6}, plane64), {2, 3, 5, 6}, {0, 0, 6, 1});
  const T w64 = make(DT::Float64, {3, 2, 2, 2}, std::vector<double>(24, 0.5));
  const Attrs pads{{"pads", ints({1, 1, 1, 1})}};
  const Attrs window{{"kernel_shape", ints({3, 3})}, {"pads", ints({1, 0, 1, 2})}, {"strides", ints({2, 1})}};
  const Case cases[] = {
      {"Conv", pads, {x, w_taps, bias}, {{DT::Float32, {2, 4, 5, 6}}}},
      {"Conv", {{"group", integer(2)}}, {x_rows, repeated(row, {2, 1, 2, 3}, {0, 0, 1, 2})},
       {{DT::Float32, {1, 2, 3, 5}}}},
      {"ConvTranspose", {{"strides", ints({2, 2})}}, {x, random_f32({3, 2, 2, 2}, 45)},
       {{DT::Float32, {2, 2, 10, 12}}}},
      {"ConvTranspose", {}, {x64, w64}, {{DT::Float64, {2, 2, 6, 7}}}},
      {"MaxPool", window, {x}, {{DT::Float32, {2, 3, 3, 6}}, {DT::Int64, {2, 3, 3, 6}}}},
      {"AveragePool", window, {x_rows}, {{DT::Float32, {1, 2, 2, 7}}}},
      {"LpPool", window, {x}, {{DT::Float32, {2, 3, 3, 6}}}},
      {"GlobalAveragePool", {}, {x}, {{DT::Float32, {2, 3, 1, 1}}}},
      {"GlobalMaxPool", {}, {x_rows}, {{DT::Float32, {1, 2, 1, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    std::vector<Dims> shapes;
    std::vector<T> copies;
    for (const T& t : c.inputs) {
      shapes.push_back(t.dims);
      copies.push_back(dense(t));
    }
    auto k = build(c.op, c.attrs, shapes);
    ASSERT_NE(k, nullptr);
    auto run_on = [&](const std::vector<T>& in) {
      std::vector<const T*> ins;
      for (const T& t : in) ins.push_back(&t);
      std::vector<T> outs;
      for (const auto& [dtype, dims] : c.outputs) outs.push_back(out(dtype, dims));
      std::vector<T*> outp;
      for (T& o : outs) outp.push_back(&o);
      EXPECT_EQ(text(run(*k, ins, outp)), "(success)");
      return outs;
    };
    const std::vector<T> got = run_on(c.inputs), want = run_on(copies);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes, want[i].bytes) << "output " << i;
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
