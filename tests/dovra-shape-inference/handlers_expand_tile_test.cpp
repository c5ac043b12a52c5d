// Expand, Tile, Range, CenterCropPad and Col2Im: output extents taken from
// the known contents of other inputs.
#include <gtest/gtest.h>

#include "handler_harness.hpp"

namespace dovra::shape_inference::testing {
namespace {


InferredValue int_scalar(int64_t v) { return with_values(typed(I64, {}), ShapeData::scalar(I64, c(v))); }
InferredValue float_scalar(DataType t, double v) { return with_values(typed(t, {}), ShapeData::scalar_float(t, v)); }

struct Case {
  const char* what;
  TestNode node;
  std::optional<Shape> shape;  // none: output 0 left unknown
  size_t fresh_symbols = 0;
};

void check(const Case& k) {
  SCOPED_TRACE(k.what);
  const HandlerRun r = run_handler(k.node);
  ASSERT_FALSE(r.error) << r.error_text();
  EXPECT_EQ(r.type() ? r.type()->shape : std::nullopt, k.shape);
  if (r.type()) {
    EXPECT_EQ(r.type()->dtype, k.node.inputs[0].tensor->dtype);
  }
  EXPECT_FALSE(r.values()) << "no known contents are written";
  EXPECT_EQ(r.fresh.size(), k.fresh_symbols);
}

TEST(ExpandTileHandlersTest, Expand) {
  const Case cases[] = {
      {"leading axes", {"Expand", {x({3, 1}), ints({2, 1, 4})}}, consts({2, 3, 4})},
      {"symbol meets 1", {"Expand", {typed(F32, {N, c(1)}), ints({1, 5})}}, Shape{N, c(5)}},
      {"the constant wins", {"Expand", {x({3}), int_vector({N})}}, consts({3})},
      {"target of known length, unknown entries", {"Expand", {x({3}), typed(I64, consts({2}))}}, std::nullopt},
      {"input unknown", {"Expand", {unknown(), ints({2})}}, std::nullopt},
  };
  for (const Case& k : cases) check(k);
  const ErrorCase errors[] = {
      {{"Expand", {x({2, 3}), ints({4, 3})}}, "op `Expand`: incompatible broadcast dims 2 and 4 at axis 0"},
      {{"Expand", {x({3}), ints({2, 4})}}, "op `Expand`: incompatible broadcast dims 3 and 4 at axis 1"},
      {{"Expand", {x({2, 3}), ints({4, -1})}}, "op `Expand`: target extent -1 is outside 0..=isize::MAX"},
      {{"Expand", {x({2}), typed(I64, consts({2, 1}))}}, "op `Expand`: input #1 has invalid rank 2 (input must be a 1-D tensor)"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(ExpandTileHandlersTest, Tile) {
  const InferredValue x2n = typed(F32, {c(2), N});
  const Case cases[] = {
      {"known repeats", {"Tile", {x2n, ints({3, 2})}}, Shape{c(6), c(2) * N}},
      {"zero repeat", {"Tile", {x2n, ints({0, 1})}}, Shape{c(0), N}},
      {"negative repeat", {"Tile", {x2n, ints({-1, 2})}}, Shape{fresh(0), c(2) * N}, 1},
      {"unknown repeats", {"Tile", {x2n, typed(I64, consts({2}))}}, Shape{fresh(0), fresh(1)}, 2},
      {"largest extent times 1", {"Tile", {x({1ll << 62}), ints({1})}}, consts({1ll << 62})},
      {"scalar", {"Tile", {x({}), ints({})}}, Shape{}},
  };
  for (const Case& k : cases) check(k);
  const ErrorCase errors[] = {
      {{"Tile", {x2n, ints({1, 2, 3})}}, "op `Tile`: repeats has 3 values but input rank is 2"},
      {{"Tile", {x({1ll << 62}), ints({2})}}, "op `Tile`: output extent 4611686018427387904 * 2 exceeds isize::MAX"},
      {{"Tile", {x2n, typed(I64, consts({2, 1}))}}, "op `Tile`: input #1 has invalid rank 2 (repeats must be a 1-D tensor)"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(ExpandTileHandlersTest, Range) {
  const auto range = [](InferredValue s, InferredValue l, InferredValue d) { return TestNode{"Range", {s, l, d}}; };
  const auto f32 = [](double v) { return float_scalar(F32, v); };
  const auto f64 = [](double v) { return float_scalar(F64, v); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"ints", range(int_scalar(0), int_scalar(10), int_scalar(3)), consts({4})},
      {"ints downwards", range(int_scalar(10), int_scalar(0), int_scalar(-3)), consts({4})},
      {"wrong direction", range(int_scalar(0), int_scalar(10), int_scalar(-1)), consts({0})},
      {"empty", range(int_scalar(5), int_scalar(5), int_scalar(1)), consts({0})},
      {"one-element vectors", range(ints({0}), ints({10}), ints({5})), consts({2})},
      {"full 64-bit span", range(int_scalar(INT64_MIN), int_scalar(INT64_MAX), int_scalar(INT64_MAX)), consts({3})},
      {"zero delta", range(int_scalar(0), int_scalar(10), int_scalar(0)), Shape{fresh(0)}, 1},
      {"symbolic bound", range(int_scalar(0), with_values(typed(I64, {}), ShapeData::scalar(I64, N)), int_scalar(1)),
       Shape{fresh(0)}, 1},
      {"floats", range(f32(0.0), f32(1.0), f32(0.3)), consts({4})},
      // Counted in the bounds' own width: 0.3f / 0.1f is exactly 3 in single
      // precision (4 if widened first), 2.1 / 0.7 just above 3 in double.
      {"single precision", range(f32(0.0), f32(0.3), f32(0.1)), consts({3})},
      {"double precision", range(f64(0.0), f64(2.1), f64(0.7)), consts({4})},
      {"doubles downwards, wrong way", range(f64(1.0), f64(0.0), f64(0.25)), consts({0})},
      {"double zero delta", range(f64(0.0), f64(1.0), f64(0.0)), Shape{fresh(0)}, 1},
      {"NaN bound", range(f64(nan), f64(1.0), f64(1.0)), Shape{fresh(0)}, 1},
      {"infinite limit", range(f64(0.0), f64(inf), f64(1.0)), Shape{fresh(0)}, 1},
      {"half-precision bounds",
       range(float_scalar(DataType::Float16, 0), float_scalar(DataType::Float16, 4), float_scalar(DataType::Float16, 1)),
       Shape{fresh(0)}, 1},
      {"two inputs", {"Range", {int_scalar(0), int_scalar(4)}}, Shape{fresh(0)}, 1},
      {"start unknown", range(unknown(), int_scalar(4), int_scalar(1)), std::nullopt},
  };
  for (const Case& k : cases) check(k);
  const ErrorCase errors[] = {
      {range(int_scalar(INT64_MIN), int_scalar(INT64_MAX), int_scalar(1)), "op `Range`: output length exceeds isize::MAX"},
      {range(f64(0.0), f64(1e300), f64(1e-300)), "op `Range`: output length exceeds isize::MAX"},
      {range(f32(-3e38), f32(3e38), f32(1.0)), "op `Range`: output length exceeds isize::MAX"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(ExpandTileHandlersTest, CenterCropPadAndCol2Im) {
  const InferredValue img = x({10, 20, 3});
  const InferredValue cols = x({1, 12, 25});
  const Case cases[] = {
      {"listed axes", {"CenterCropPad", {img, ints({5, 7})}, {{"axes", ints_attr({0, -2})}}}, consts({5, 7, 3})},
      {"every axis", {"CenterCropPad", {img, ints({5, 7, 3})}}, consts({5, 7, 3})},
      {"too few targets", {"CenterCropPad", {img, ints({5})}}, Shape{c(5), fresh(0), fresh(1)}, 2},
      {"repeated axis, later wins", {"CenterCropPad", {img, ints({5, 6})}, {{"axes", ints_attr({1, 1})}}}, consts({10, 6, 3})},
      {"targets unknown", {"CenterCropPad", {img, typed(I64, consts({3}))}}, Shape{fresh(0), fresh(1), fresh(2)}, 3},
      {"image", {"Col2Im", {cols, ints({5, 5}), ints({2, 2})}}, consts({1, 3, 5, 5})},
      {"channels not divisible", {"Col2Im", {cols, ints({5, 5}), ints({5, 5})}}, Shape{c(1), fresh(0), c(5), c(5)}, 1},
      {"block zero", {"Col2Im", {cols, ints({5, 5}), ints({0, 2})}}, Shape{c(1), fresh(0), c(5), c(5)}, 1},
      {"symbolic channels", {"Col2Im", {typed(F32, {c(1), c(4) * N, c(9)}), ints({3, 3}), ints({2, 2})}},
       Shape{c(1), N, c(3), c(3)}},
      {"block unknown", {"Col2Im", {cols, ints({5, 5}), typed(I64, consts({2}))}}, Shape{c(1), fresh(0), c(5), c(5)}, 1},
      {"image unknown", {"Col2Im", {cols, typed(I64, consts({2})), ints({2, 2})}}, std::nullopt},
  };
  for (const Case& k : cases) check(k);
  const ErrorCase errors[] = {
      {{"CenterCropPad", {img, ints({5})}, {{"axes", ints_attr({3})}}}, "op `CenterCropPad`: axis 3 is out of range for rank 3"},
      {{"CenterCropPad", {img, ints({-2, 1, 1})}}, "op `CenterCropPad`: inferred extent -2 is outside 0..=isize::MAX"},
      {{"Col2Im", {x({1, 12, 25, 1}), ints({5, 5}), ints({2, 2})}},
       "op `Col2Im`: input #0 has invalid rank 4 (expected [N, C * prod(block_shape), L])"},
      {{"Col2Im", {cols, ints({5, -5}), ints({2, 2})}}, "op `Col2Im`: inferred extent -5 is outside 0..=isize::MAX"},
      {{"Col2Im", {cols, ints({5, 5}), typed(I64, {})}}, "op `Col2Im`: input #2 has invalid rank 0 (input must be a 1-D tensor)"},
  };
  for (const ErrorCase& k : errors) check(k);
}

}  // namespace
}  // namespace dovra::shape_inference::testing
