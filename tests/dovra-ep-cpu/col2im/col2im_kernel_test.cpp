// Col2Im through the provider: overlapping blocks add up, padded taps are
// dropped, empty images, and the refusals in their documented order.
#include <gtest/gtest.h>

#include <string>

#include "dovra-ep-cpu/kernels/col2im/col2im.hpp"
#include "kernel_test_tensors.hpp"
#include "registry_kernels.hpp"

namespace dovra::ep_cpu {
namespace {

using Attr = ir::AttributeValue;
using Ints = std::vector<int64_t>;
using namespace dovra::ep_cpu::kernel_test;

struct Case {
  const char* what;
  Attrs attrs;
  T input, image, block;
  std::vector<uint64_t> out_dims;
  std::vector<float> want;
  std::string error = "";
};

std::vector<Case> cases() {
  const T ones_2x2_of_3x3 = f32({1, 4, 4}, std::vector<float>(16, 1.0f));  // 2x2 blocks, 4 positions
  return {
      // Every pixel counts the (position, offset) pairs that cover it.
      {"overlapping blocks add up", {}, ones_2x2_of_3x3, i64({2}, {3, 3}), i64({2}, {2, 2}), {1, 1, 3, 3},
       {1, 2, 1, 2, 4, 2, 1, 2, 1}},
      {"padded taps are dropped", {{"pads", Attr{Ints{1, 1, 1, 1}}}, {"strides", Attr{Ints{2, 2}}}},
       f32({1, 4, 4}, std::vector<float>(16, 1.0f)), i64({2}, {2, 2}), i64({2}, {2, 2}), {1, 1, 2, 2},
       {1, 1, 1, 1}},
      {"empty image axis", {}, f32({1, 1, 0}, {}), i64({2}, {0, 3}), i64({2}, {1, 1}), {1, 1, 0, 3}, {}},
      {"one spatial axis", {}, f32({1, 2, 3}, std::vector<float>(6)), i64({1}, {4}), i64({1}, {2}), {1, 1, 4}, {},
       "Col2Im: image_shape and block_shape must have the same rank of at least 2"},
      {"pads with n values", {{"pads", Attr{Ints{1, 1}}}}, ones_2x2_of_3x3, i64({2}, {3, 3}), i64({2}, {2, 2}),
       {1, 1, 3, 3}, {}, "Col2Im: dilations/strides must be positive and pads must contain 2 values per spatial axis"},
      {"channels not divisible", {}, f32({1, 13, 4}, std::vector<float>(52)), i64({2}, {3, 3}), i64({2}, {2, 2}),
       {1, 3, 3, 3}, {}, "Col2Im: input channel-block dimension is not divisible by block_shape product"},
      {"negative image extent first", {}, ones_2x2_of_3x3, i64({2}, {-1, 3}), i64({2}, {-2, 2}), {1, 1, 3, 3}, {},
       "Col2Im: image_shape must be non-negative"},
      {"negative block extent", {}, ones_2x2_of_3x3, i64({2}, {3, 3}), i64({2}, {-2, 2}), {1, 1, 3, 3}, {},
       "Col2Im: block_shape must be positive"},
      {"wrong column count", {}, f32({1, 4, 5}, std::vector<float>(20)), i64({2}, {3, 3}), i64({2}, {2, 2}),
       {1, 1, 3, 3}, {}, "Col2Im: input has 5 columns, expected 4 for image_shape/block_shape"},
      {"wrong output shape", {}, ones_2x2_of_3x3, i64({2}, {3, 3}), i64({2}, {2, 2}), {1, 1, 3, 4}, {},
       "Col2Im: output shape [1, 1, 3, 4], expected [1, 1, 3, 3]"},
  };
}

TEST(Col2ImKernel, Cases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    auto k = build("Col2Im", c.attrs, 18);
    ASSERT_NE(k, nullptr);
    T y = out(DT::Float32, c.out_dims);
    auto r = run(*k, {&c.input, &c.image, &c.block}, {&y});
    if (!c.error.empty()) {
      EXPECT_EQ(fail_text(r), kFail + c.error);
      continue;
    }
    ASSERT_TRUE(r.is_ok()) << fail_text(r);
    EXPECT_EQ(values<float>(y), c.want);
  }
}

TEST(Col2ImKernel, UnravelBlockIndex) {
  EXPECT_EQ(unravel_block_index(5, std::vector<uint64_t>{2, 3}), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(unravel_block_index(0, std::vector<uint64_t>{4, 1, 2}), (std::vector<uint64_t>{0, 0, 0}));
}

}  // namespace
}  // namespace dovra::ep_cpu
