// CausalConvWithState through the provider: the state passed from call to
// call makes pieces of a sequence equal one call over all of it, the state
// is shifted and appended correctly, and the documented refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kernel_test_tensors.hpp"
#include "registry_kernels.hpp"

namespace dovra::ep_cpu {
namespace {

using Attr = ir::AttributeValue;
using namespace dovra::ep_cpu::kernel_test;

std::vector<float> ramp(size_t n, float start, float step) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i % 5) - 0.03f * static_cast<float>(i);
  return v;
}

// The columns [from, from + len) of a [B, C, L] tensor.
T columns(const std::vector<float>& x, uint64_t b, uint64_t c, uint64_t l, uint64_t from, uint64_t len) {
  std::vector<float> v;
  for (uint64_t r = 0; r < b * c; ++r)
    for (uint64_t i = from; i < from + len; ++i) v.push_back(x[r * l + i]);
  return f32({b, c, len}, v);
}

TEST(CausalConvWithState, PiecesEqualOneCall) {
  const uint64_t b = 2, c = 3, l = 5, k = 4;
  const std::vector<float> xs = ramp(b * c * l, -0.7f, 0.4f);
  const T w = f32({c, 1, k}, ramp(c * k, 0.3f, -0.2f)), bias = f32({c}, {0.1f, -0.2f, 0.3f});
  const T absent_state = absent();
  for (const char* activation : {"none", "silu"}) {
    for (const char* domain : {"com.microsoft", ""}) {
      SCOPED_TRACE(std::string(activation) + " " + domain);
      auto kernel = create("CausalConvWithState", {{"activation", Attr{std::string(activation)}}},
                           *domain != 0 ? 1 : 27, domain);
      ASSERT_TRUE(kernel.is_ok());
      const ep::Kernel& kk = *kernel.value();
      const T whole_x = columns(xs, b, c, l, 0, l);
      T whole = out(DT::Float32, {b, c, l}), whole_state = out(DT::Float32, {b, c, k - 1});
      ASSERT_TRUE(run(kk, {&whole_x, &w, &bias, &absent_state}, {&whole, &whole_state}).is_ok());
      for (uint64_t split : {uint64_t{2}, uint64_t{1}}) {
        const T first_x = columns(xs, b, c, l, 0, split), rest_x = columns(xs, b, c, l, split, l - split);
        T first = out(DT::Float32, {b, c, split}), state = out(DT::Float32, {b, c, k - 1});
        T rest = out(DT::Float32, {b, c, l - split}), next_state = out(DT::Float32, {b, c, k - 1});
        ASSERT_TRUE(run(kk, {&first_x, &w, &bias}, {&first, &state}).is_ok());
        ASSERT_TRUE(run(kk, {&rest_x, &w, &bias, &state}, {&rest, &next_state}).is_ok());
        const T joined_first = columns(values<float>(whole), b, c, l, 0, split);
        const T joined_rest = columns(values<float>(whole), b, c, l, split, l - split);
        EXPECT_EQ(first.bytes, joined_first.bytes);
        EXPECT_EQ(rest.bytes, joined_rest.bytes);
        EXPECT_EQ(next_state.bytes, whole_state.bytes);
      }
    }
  }
}

TEST(CausalConvWithState, StateAndSingleStep) {
  auto k = build("CausalConvWithState", {}, 1, "com.microsoft");
  ASSERT_NE(k, nullptr);
  // K = 3, one row: state [1, 2], input [5] -> output w . [1, 2, 5], state [2, 5].
  const T x = f32({1, 1, 1}, {5}), w = f32({1, 1, 3}, {1, 10, 100}), past = f32({1, 1, 2}, {1, 2});
  const T no_bias = absent();
  T y = out(DT::Float32, {1, 1, 1}), state = out(DT::Float32, {1, 1, 2});
  ASSERT_TRUE(run(*k, {&x, &w, &no_bias, &past}, {&y, &state}).is_ok());
  EXPECT_EQ(values<float>(y), std::vector<float>{521});
  EXPECT_EQ(values<float>(state), (std::vector<float>{2, 5}));
  // K = 1: no state; bias given as [1, C] is taken by its count.
  const T x1 = f32({1, 2, 2}, {1, 2, 3, 4}), w1 = f32({2, 1, 1}, {2, 3}), b1 = f32({1, 2}, {1, -1});
  const T past1 = f32({1, 2, 0}, {});
  T y1 = out(DT::Float32, {1, 2, 2});
  ASSERT_TRUE(run(*k, {&x1, &w1, &b1, &past1}, {&y1}).is_ok());
  EXPECT_EQ(values<float>(y1), (std::vector<float>{3, 5, 8, 11}));
  // A non-finite weight on a state tap gives NaN even without a past state.
  const T winf = f32({1, 1, 3}, {std::numeric_limits<float>::infinity(), 1, 1});
  T y2 = out(DT::Float32, {1, 1, 1});
  ASSERT_TRUE(run(*k, {&x, &winf}, {&y2}).is_ok());
  EXPECT_TRUE(std::isnan(values<float>(y2)[0]));
}

TEST(CausalConvWithState, Refusals) {
  EXPECT_EQ(create_error("CausalConvWithState", {{"ndim", Attr{int64_t{2}}}}, 27),
            std::string(kFail) +
                "CausalConvWithState: only ndim=1 (channels-first [B, C, L]) is supported by the CPU kernel, got ndim=2");
  EXPECT_EQ(create_error("CausalConvWithState", {{"activation", Attr{std::string("Silu")}}}, 27),
            std::string(kFail) + "CausalConvWithState: activation must be one of none, silu, swish; got \"Silu\"");
  auto k = build("CausalConvWithState", {}, 27);
  ASSERT_NE(k, nullptr);
  const T x = f32({1, 2, 3}, std::vector<float>(6, 1.0f)), w = f32({2, 1, 3}, std::vector<float>(6, 1.0f));
  const T bad_w = f32({2, 2, 3}, std::vector<float>(12)), bad_past = f32({1, 2, 3}, std::vector<float>(6));
  const T bad_bias = f32({3}, {1, 2, 3}), no = absent();
  T y = out(DT::Float32, {1, 2, 3});
  EXPECT_EQ(fail_text(run(*k, {&x, &bad_w}, {&y})),
            std::string(kFail) + "CausalConvWithState: weight must be depthwise [C, 1, K] with C=2, got shape [2, 2, 3]");
  EXPECT_EQ(fail_text(run(*k, {&x, &w, &bad_bias}, {&y})),
            std::string(kFail) + "CausalConvWithState: bias must be 1D with size C=2, got 3 elements");
  EXPECT_EQ(fail_text(run(*k, {&x, &w, &no, &bad_past}, {&y})),
            std::string(kFail) + "CausalConvWithState: past_state must be [B=1, C=2, K-1=2], got shape [1, 2, 3]");
}

}  // namespace
}  // namespace dovra::ep_cpu
