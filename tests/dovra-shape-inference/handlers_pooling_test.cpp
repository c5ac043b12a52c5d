// Conv, ConvTranspose, the pools, MaxUnpool, Pad, GridSample and AffineGrid.
#include <cstdint>

#include <gtest/gtest.h>

#include "handler_harness.hpp"

namespace dovra::shape_inference::testing {
namespace {

constexpr int64_t kMax = INT64_MAX;
const DimExpr X = s(3);

const InferredValue kX32 = image(consts({1, 3, 32, 32}));
const InferredValue kW3 = image(consts({16, 3, 3, 3}));

TEST(PoolingHandlersTest, ConvExtents) {
  const Attrs pad1 = {{"pads", ints_attr({1, 1, 1, 1})}};
  const ShapeCase cases[] = {
      {"plain", {"Conv", {kX32, kW3}}, consts({1, 16, 30, 30})},
      {"padded", {"Conv", {kX32, kW3}, pad1}, consts({1, 16, 32, 32})},
      {"strided", {"Conv", {kX32, kW3}, {{"pads", ints_attr({1, 1, 1, 1})}, {"strides", ints_attr({2, 2})}}},
       consts({1, 16, 16, 16})},
      {"same upper",
       {"Conv", {image(consts({1, 3, 33, 33})), kW3}, {{"auto_pad", text_attr("SAME_UPPER")}, {"strides", ints_attr({2, 2})}}},
       consts({1, 16, 17, 17})},
      {"lower-case auto_pad is not set",
       {"Conv", {image(consts({1, 3, 33, 33})), kW3}, {{"auto_pad", text_attr("same_upper")}, {"strides", ints_attr({2, 2})}}},
       consts({1, 16, 16, 16})},
      {"valid ignores pads", {"Conv", {kX32, kW3}, {{"auto_pad", text_attr("VALID")}, {"pads", ints_attr({5, 5, 5, 5})}}},
       consts({1, 16, 30, 30})},
      {"dilated kernel fits exactly", {"Conv", {image(consts({1, 3, 5, 5})), kW3}, {{"dilations", ints_attr({2, 2})}}},
       consts({1, 16, 1, 1})},
      {"kernel_shape wins over the weight", {"Conv", {kX32, kW3}, {{"kernel_shape", ints_attr({1, 5})}}},
       consts({1, 16, 32, 28})},
      {"long lists use their first entries, short ones are completed",
       {"Conv", {kX32, kW3}, {{"strides", ints_attr({2, 1, 7})}, {"pads", ints_attr({1})}}}, consts({1, 16, 16, 30})},
      {"symbolic extent is fresh", {"Conv", {image({N, c(3), X, c(32)}), kW3}}, Shape{N, c(16), fresh(0), c(30)}, 1},
  };
  for (const ShapeCase& k : cases) check(k);
}

// Where the weight does not tell a kernel extent, the extent is not guessed.
TEST(PoolingHandlersTest, ConvWithoutAKnownKernel) {
  const ShapeCase cases[] = {
      {"unknown weight", {"Conv", {kX32, unknown()}}, Shape{c(1), fresh(0), fresh(1), fresh(2)}, 3},
      {"unknown weight, same padding still computes",
       {"Conv", {kX32, unknown()}, {{"auto_pad", text_attr("SAME_LOWER")}, {"strides", ints_attr({2, 3})}}},
       Shape{c(1), fresh(0), c(16), c(11)}, 1},
      {"unknown weight, kernel_shape given", {"Conv", {kX32, unknown()}, {{"kernel_shape", ints_attr({3, 3})}}},
       Shape{c(1), fresh(0), c(30), c(30)}, 1},
      {"symbolic kernel extent", {"Conv", {kX32, image({c(16), c(3), M, c(3)})}}, Shape{c(1), c(16), fresh(0), c(30)}, 1},
      {"weight of another rank", {"Conv", {kX32, image(consts({16, 3, 3}))}}, Shape{c(1), c(16), fresh(0), fresh(1)}, 2},
      // The channel symbol is drawn before input 0 is looked at.
      {"unknown input", {"Conv", {unknown(), unknown()}}, std::nullopt, 1},
  };
  for (const ShapeCase& k : cases) check(k);
}

TEST(PoolingHandlersTest, ConvRefusesImpossibleWindows) {
  const InferredValue x4 = image(consts({1, 3, 4, 4}));
  const ErrorCase errors[] = {
      {{"Conv", {image(consts({1, 3})), kW3}}, "op `Conv`: input #0 has invalid rank 2 (expected [N, C, D1, …])"},
      {{"Conv", {x4, kW3}, {{"dilations", ints_attr({2, 2})}}},
       "op `Conv`: effective kernel 5 exceeds padded input extent 4"},
      {{"Conv", {x4, kW3}, {{"kernel_shape", ints_attr({5, 1})}, {"strides", ints_attr({2, 2})}}},
       "op `Conv`: effective kernel 5 exceeds padded input extent 4"},
      {{"Conv", {x4, kW3}, {{"auto_pad", text_attr("VALID")}, {"kernel_shape", ints_attr({5, 1})}}},
       "op `Conv`: effective kernel 5 exceeds padded input extent 4"},
      {{"Conv", {x4, kW3}, {{"pads", ints_attr({-1, 0, -1, 0})}}},
       "op `Conv`: effective kernel 3 exceeds padded input extent 2"},
      // A stride of 0 fails even on a symbolic extent.
      {{"Conv", {image({N, c(3), X, X}), kW3}, {{"strides", ints_attr({0, 1})}}},
       "op `Conv`: kernel_shape, strides, and dilations must be positive"},
      {{"Conv", {x4, kW3}, {{"kernel_shape", ints_attr({0, 1})}}},
       "op `Conv`: kernel_shape, strides, and dilations must be positive"},
      // 64-bit arithmetic would wrap these into small or negative extents.
      {{"Conv", {x4, kW3}, {{"pads", ints_attr({kMax, 0, 0, 0})}}},
       "op `Conv`: inferred extent 9223372036854775809 is outside 0..=isize::MAX"},
      {{"Conv", {x4, kW3}, {{"kernel_shape", ints_attr({kMax, 1})}, {"dilations", ints_attr({kMax, 1})}}},
       "op `Conv`: effective kernel 85070591730234615838173535747377725443 exceeds padded input extent 4"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(PoolingHandlersTest, ConvTranspose) {
  const InferredValue x = image(consts({1, 8, 4, 4}));
  const InferredValue w = image(consts({8, 2, 3, 3}));
  const Attrs g2 = {{"group", int_attr(2)}, {"strides", ints_attr({2, 2})}};
  auto with = [&](Attrs extra) {
    Attrs a = g2;
    a.insert(extra.begin(), extra.end());
    return a;
  };
  const ShapeCase cases[] = {
      {"grouped, strided", {"ConvTranspose", {x, w}, g2}, consts({1, 4, 9, 9})},
      {"output padding", {"ConvTranspose", {x, w}, with({{"output_padding", ints_attr({1, 1})}})}, consts({1, 4, 10, 10})},
      {"short output_shape", {"ConvTranspose", {x, w}, with({{"output_shape", ints_attr({7})}})},
       Shape{c(1), c(4), c(7), fresh(0)}, 1},
      {"same lower", {"ConvTranspose", {x, w}, with({{"auto_pad", text_attr("SAME_LOWER")}})}, consts({1, 4, 8, 8})},
      {"group 0 reads as 1", {"ConvTranspose", {x, w}, {{"group", int_attr(0)}}}, consts({1, 2, 6, 6})},
      {"one-dimensional weight", {"ConvTranspose", {x, image(consts({8}))}, {{"kernel_shape", ints_attr({3, 3})}}},
       Shape{c(1), fresh(0), c(6), c(6)}, 1},
      {"unknown weight", {"ConvTranspose", {x, unknown()}}, Shape{c(1), fresh(0), fresh(1), fresh(2)}, 3},
      {"symbolic extent", {"ConvTranspose", {image({N, c(8), X, c(4)}), w}}, Shape{N, c(2), fresh(0), c(6)}, 1},
  };
  for (const ShapeCase& k : cases) check(k);
  const ErrorCase errors[] = {
      {{"ConvTranspose", {image(consts({1, 8})), w}}, "op `ConvTranspose`: input #0 has invalid rank 2 (expected [N, C, D1, …])"},
      {{"ConvTranspose", {x, w}, with({{"output_shape", ints_attr({7, -1})}})},
       "op `ConvTranspose`: output_shape extent -1 is outside 0..=isize::MAX"},
      {{"ConvTranspose", {x, w}, {{"pads", ints_attr({4, 0, 3, 0})}}},
       "op `ConvTranspose`: inferred extent -1 is outside 0..=isize::MAX"},
      {{"ConvTranspose", {x, w}, {{"strides", ints_attr({kMax, 1})}}},
       "op `ConvTranspose`: inferred extent 27670116110564327424 is outside 0..=isize::MAX"},
      {{"ConvTranspose", {x, w}, {{"strides", ints_attr({-1, 1})}}},
       "op `ConvTranspose`: kernel_shape, strides, and dilations must be positive"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(PoolingHandlersTest, WindowedPools) {
  const InferredValue x5 = image(consts({1, 3, 5, 5}));
  const Attrs k2s2 = {{"kernel_shape", ints_attr({2, 2})}, {"strides", ints_attr({2, 2})}};
  auto with = [&](Attrs extra) {
    Attrs a = k2s2;
    for (auto& [name, v] : extra) a.insert_or_assign(name, v);
    return a;
  };
  const ShapeCase cases[] = {
      {"floor", {"MaxPool", {x5}, k2s2}, consts({1, 3, 2, 2})},
      {"ceil", {"MaxPool", {x5}, with({{"ceil_mode", int_attr(1)}})}, consts({1, 3, 3, 3})},
      // A fourth window would start at 6, past the input and its start padding.
      {"ceil drops a window in the end padding",
       {"MaxPool", {x5}, with({{"ceil_mode", int_attr(1)}, {"pads", ints_attr({0, 0, 2, 2})}})}, consts({1, 3, 3, 3})},
      {"same upper", {"AveragePool", {x5}, with({{"auto_pad", text_attr("SAME_UPPER")}})}, consts({1, 3, 3, 3})},
      {"explicit pads win over auto_pad",
       {"LpPool", {x5}, with({{"auto_pad", text_attr("VALID")}, {"pads", ints_attr({1, 1, 1, 1})}})},
       consts({1, 3, 3, 3})},
      {"symbolic extent", {"MaxPool", {image({N, c(3), X, c(5)})}, k2s2}, Shape{N, c(3), fresh(0), c(2)}, 1},
      {"no spatial axis", {"MaxPool", {image({N, c(3)})}, {{"kernel_shape", ints_attr({})}}}, Shape{N, c(3)}},
      {"unknown input", {"MaxPool", {unknown()}}, std::nullopt},
  };
  for (const ShapeCase& k : cases) check(k);

  const HandlerRun two = run_handler({"MaxPool", {x5}, k2s2, 2});
  ASSERT_TRUE(two.type(1));
  EXPECT_EQ(*two.type(1), tt(I64, consts({1, 3, 2, 2})));
}

TEST(PoolingHandlersTest, WindowedPoolsRefuse) {
  const InferredValue x5 = image(consts({1, 3, 5, 5}));
  const ErrorCase errors[] = {
      {{"MaxPool", {image({N})}, {{"kernel_shape", ints_attr({})}}},
       "op `MaxPool`: input #0 has invalid rank 1 (expected [N, C, D1, …])"},
      {{"MaxPool", {x5}}, "op `MaxPool`: attribute `kernel_shape` is missing or has the wrong type"},
      {{"MaxPool", {x5}, {{"kernel_shape", ints_attr({3})}}},
       "op `MaxPool`: attribute kernel_shape has 1 values but spatial rank is 2"},
      {{"AveragePool", {x5}, {{"kernel_shape", ints_attr({3, 3})}, {"pads", ints_attr({1, 1})}}},
       "op `AveragePool`: attribute pads has 2 values but spatial rank is 4"},
      {{"MaxPool", {x5}, {{"kernel_shape", ints_attr({3, 3})}, {"strides", ints_attr({0, 1})}}},
       "op `MaxPool`: kernel_shape, strides, and dilations must be positive"},
      {{"MaxPool", {x5}, {{"kernel_shape", ints_attr({6, 1})}}},
       "op `MaxPool`: effective kernel 6 exceeds padded input extent 5"},
      {{"MaxPool", {x5}, {{"kernel_shape", ints_attr({6, 1})}, {"auto_pad", text_attr("VALID")}}},
       "op `MaxPool`: effective kernel 6 exceeds padded input extent 5"},
      {{"MaxPool", {x5}, {{"kernel_shape", ints_attr({kMax, 1})}, {"dilations", ints_attr({2, 1})}}},
       "op `MaxPool`: effective kernel 18446744073709551613 exceeds isize::MAX"},
      {{"MaxPool", {x5}, {{"kernel_shape", ints_attr({1, 1})}, {"pads", ints_attr({kMax, 0, 1, 0})}}},
       "op `MaxPool`: padding extent 9223372036854775808 exceeds isize::MAX"},
      {{"MaxPool", {x5}, {{"kernel_shape", ints_attr({1, 1})}, {"pads", ints_attr({kMax - 3, 0, 0, 0})}}},
       "op `MaxPool`: padded input extent 9223372036854775809 exceeds isize::MAX"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(PoolingHandlersTest, GlobalPoolsAndUnpool) {
  const InferredValue x = image(consts({1, 1, 2, 2}));
  const Attrs k2s2 = {{"kernel_shape", ints_attr({2, 2})}, {"strides", ints_attr({2, 2})}};
  const ShapeCase cases[] = {
      {"global", {"GlobalAveragePool", {image(consts({2, 8, 7, 9}))}}, consts({2, 8, 1, 1})},
      {"global without spatial axes", {"GlobalMaxPool", {image(consts({2, 8}))}}, consts({2, 8})},
      {"global of a vector", {"GlobalLpPool", {image(consts({8}))}}, std::nullopt},
      {"unpool", {"MaxUnpool", {x}, k2s2, 1, 11}, consts({1, 1, 4, 4})},
      {"unpool, symbolic extent", {"MaxUnpool", {image({N, c(1), X, c(2)})}, k2s2}, Shape{N, c(1), fresh(0), c(4)}, 1},
      {"unpool to a known shape", {"MaxUnpool", {x, unknown(), int_vector({c(1), c(1), c(5), X})}}, Shape{c(1), c(1), c(5), X}},
      {"unpool to a shape of another rank", {"MaxUnpool", {x, unknown(), int_vector(consts({1, 1, 5}))}},
       Shape{c(1), c(1), fresh(0), fresh(1)}, 2},
      {"unpool to an unknown shape", {"MaxUnpool", {x, unknown(), typed(I64, consts({4}))}},
       Shape{c(1), c(1), fresh(0), fresh(1)}, 2},
      {"absent output_shape reads the attributes", {"MaxUnpool", {x, unknown(), unknown()}, k2s2, 1, 9, "", false, {2}},
       consts({1, 1, 4, 4})},
  };
  for (const ShapeCase& k : cases) check(k);
  const ErrorCase errors[] = {
      {{"MaxUnpool", {x, unknown(), int_vector(consts({1, 1, -5, 5}))}},
       "op `MaxUnpool`: output_shape extent -5 is outside 0..=isize::MAX"},
      {{"MaxUnpool", {x}}, "op `MaxUnpool`: attribute `kernel_shape` is missing or has the wrong type"},
      {{"MaxUnpool", {x}, {{"kernel_shape", ints_attr({2, 0})}}}, "op `MaxUnpool`: kernel_shape and strides must be positive"},
      {{"MaxUnpool", {x}, {{"kernel_shape", ints_attr({2, 2})}, {"pads", ints_attr({2, 0, 2, 0})}}},
       "op `MaxUnpool`: inferred extent -1 is outside 0..=isize::MAX"},
      {{"MaxUnpool", {image(consts({1, 1}))}}, "op `MaxUnpool`: input #0 has invalid rank 2 (expected [N, C, D1, …])"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(PoolingHandlersTest, Pad) {
  const InferredValue x = typed(F32, consts({3, 4}));
  const Attrs pads_attr = {{"pads", ints_attr({0, 1, 0, 2})}};
  // Inputs: data, pads, constant value, axes.
  auto pad = [&](InferredValue data, InferredValue pads, std::optional<InferredValue> axes = std::nullopt) {
    TestNode n{"Pad", {std::move(data), std::move(pads)}};
    if (axes) n.inputs.insert(n.inputs.end(), {unknown(), std::move(*axes)});
    if (axes) n.absent = {2};
    return n;
  };
  const ShapeCase cases[] = {
      {"attribute", {"Pad", {x}, pads_attr, 1, 2}, consts({3, 7})},
      {"input", pad(x, int_vector(consts({1, 1, 1, 1}))), consts({5, 6})},
      {"unknown pads", pad(x, typed(I64, consts({4}))), Shape{fresh(0), fresh(1)}, 2},
      {"cropping to zero", pad(x, int_vector(consts({-1, 0, -2, 0}))), consts({0, 4})},
      {"symbolic, zero total", pad(typed(F32, {X, c(4)}), int_vector(consts({0, 1, 0, 1}))), Shape{X, c(6)}},
      {"symbolic, padded", pad(typed(F32, {X, c(4)}), int_vector(consts({1, 0, 1, 0}))), Shape{fresh(0), c(4)}, 1},
      {"axes", pad(x, int_vector(consts({2, 3})), int_vector(consts({-1}))), consts({3, 9})},
      {"unknown axes", pad(x, int_vector(consts({2, 3})), typed(I64, consts({1}))), Shape{fresh(0), fresh(1)}, 2},
  };
  for (const ShapeCase& k : cases) check(k);
  const ErrorCase errors[] = {
      {pad(x, int_vector(consts({-2, 0, -2, 0}))), "op `Pad`: inferred extent -1 is outside 0..=isize::MAX"},
      {pad(x, int_vector(consts({2, 3, 4, 5})), int_vector(consts({-1}))),
       "op `Pad`: pads has 4 entries but 1 selected axes require 2"},
      {pad(x, int_vector(consts({0, 0, 0, 0})), int_vector(consts({1, -1}))), "op `Pad`: axis 1 appears more than once"},
      {pad(x, int_vector(consts({0, 0})), int_vector(consts({2}))), "op `Pad`: axis 2 is out of range for rank 2"},
      {{"Pad", {x, typed(I64, consts({2, 2}))}, pads_attr},
       "op `Pad`: input #1 has invalid rank 2 (pads must be a 1-D tensor)"},
      {pad(x, int_vector(consts({0, 0})), typed(I64, consts({1, 1}))),
       "op `Pad`: input #3 has invalid rank 2 (axes must be a 1-D tensor)"},
      {pad(x, int_vector(consts({kMax, 0, 1, 0}))), "op `Pad`: total padding 9223372036854775808 exceeds isize::MAX"},
      {pad(x, int_vector(consts({kMax, 0, 0, 0}))), "op `Pad`: inferred extent 9223372036854775810 is outside 0..=isize::MAX"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(PoolingHandlersTest, Grids) {
  const InferredValue x = image(consts({2, 3, 8, 8}));
  const ShapeCase cases[] = {
      {"grid sample", {"GridSample", {x, image(consts({2, 5, 6, 2}))}, {}, 1, 20}, consts({2, 3, 5, 6})},
      {"grid sample, unknown grid", {"GridSample", {x, unknown()}, {}, 1, 20}, Shape{c(2), c(3), fresh(0), fresh(1)}, 2},
      {"affine grid 2-D", {"AffineGrid", {image(consts({2, 2, 3})), int_vector(consts({2, 3, 16, 16}))}},
       consts({2, 16, 16, 2})},
      {"affine grid 3-D", {"AffineGrid", {image(consts({1, 3, 4})), int_vector({c(1), c(3), c(4), X, c(8)})}},
       Shape{c(1), c(4), X, c(8), c(3)}},
      {"affine grid, three sizes", {"AffineGrid", {image(consts({2, 2, 3})), int_vector(consts({2, 3, 16}))}},
       std::nullopt},
      {"affine grid, unknown size", {"AffineGrid", {image(consts({2, 2, 3})), typed(I64, consts({4}))}}, std::nullopt},
  };
  for (const ShapeCase& k : cases) check(k);
  check(ErrorCase{{"GridSample", {image(consts({2, 3})), unknown()}, {}, 1, 20},
                  "op `GridSample`: input #0 has invalid rank 2 (expected [N, C, D1, …])"});
}

}  // namespace
}  // namespace dovra::shape_inference::testing
