#include <gtest/gtest.h>

#include "handler_harness.hpp"

namespace dovra::shape_inference::testing {
namespace {

const DimExpr A = s(3), B = s(4), C = s(5);

// Input 1 of Reshape, Squeeze and Unsqueeze: known contents.
InferredValue target(std::initializer_list<int64_t> v) { return int_vector(consts(v)); }

TEST(TransformHandlersTest, CumSumFlattenTranspose) {
  const ShapeCase cases[] = {
      {"cumsum", {"CumSum", {typed(F32, {N, c(5)}), unknown()}}, Shape{N, c(5)}},
      {"cumsum of unknown", {"CumSum", {unknown()}}, std::nullopt},
      {"flatten default", {"Flatten", {typed(F32, consts({2, 3, 4}))}}, consts({2, 12})},
      {"flatten 0", {"Flatten", {typed(F32, consts({2, 3, 4}))}, {{"axis", int_attr(0)}}}, consts({1, 24})},
      {"flatten -1", {"Flatten", {typed(F32, consts({2, 3, 4}))}, {{"axis", int_attr(-1)}}}, consts({6, 4})},
      {"flatten -5 clamps", {"Flatten", {typed(F32, consts({2, 3, 4}))}, {{"axis", int_attr(-5)}}}, consts({1, 24})},
      {"flatten past rank clamps", {"Flatten", {typed(F32, consts({2, 3, 4}))}, {{"axis", int_attr(9)}}}, consts({24, 1})},
      {"flatten most negative", {"Flatten", {typed(F32, consts({2, 3}))}, {{"axis", int_attr(INT64_MIN)}}}, consts({1, 6})},
      {"flatten scalar", {"Flatten", {typed(F32, {})}}, consts({1, 1})},
      {"flatten symbolic", {"Flatten", {typed(F32, {N, c(3), M})}}, Shape{N, c(3) * M}},
      {"transpose reverses", {"Transpose", {typed(F32, {A, B, C})}}, Shape{C, B, A}},
      {"transpose perm", {"Transpose", {typed(F32, {A, B, C})}, {{"perm", ints_attr({0, -1, 1})}}}, Shape{A, C, B}},
      {"transpose scalar", {"Transpose", {typed(F32, {})}}, Shape{}},
  };
  for (const ShapeCase& k : cases) check(k);
  const ErrorCase errors[] = {
      {{"Transpose", {typed(F32, {A, B, C})}, {{"perm", ints_attr({0, 3, 1})}}}, "op `Transpose`: axis 3 is out of range for rank 3"},
      {{"Transpose", {typed(F32, {A, B, C})}, {{"perm", ints_attr({0, 1})}}}, "op `Transpose`: perm length 2 != rank 3"},
      {{"Transpose", {typed(F32, {A, B, C})}, {{"perm", ints_attr({0, 0, 1})}}}, "op `Transpose`: perm must contain each axis exactly once"},
      {{"Transpose", {typed(F32, {A, B, C})}, {{"perm", ints_attr({0, -3, 1})}}}, "op `Transpose`: perm must contain each axis exactly once"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(TransformHandlersTest, Squeeze) {
  const InferredValue n1 = typed(F32, {c(1), N, c(1)});
  const ShapeCase cases[] = {
      {"all units, one symbolic", {"Squeeze", {n1}, {}, 1, 11}, std::nullopt},
      {"all units", {"Squeeze", {typed(F32, consts({1, 3, 1}))}, {}, 1, 11}, consts({3})},
      {"zero stays", {"Squeeze", {typed(F32, consts({0, 1}))}, {}, 1, 11}, consts({0})},
      {"listed axes", {"Squeeze", {n1}, {{"axes", ints_attr({0, -1})}}, 1, 11}, Shape{N}},
      {"symbolic axis", {"Squeeze", {n1}, {{"axes", ints_attr({1})}}, 1, 11}, std::nullopt},
      {"symbolic axis before a bad one", {"Squeeze", {typed(F32, {N, c(2)})}, {{"axes", ints_attr({0, 1})}}, 1, 11}, std::nullopt},
      {"empty axes", {"Squeeze", {n1}, {{"axes", ints_attr({})}}, 1, 11}, Shape{c(1), N, c(1)}},
      {"axes from input", {"Squeeze", {n1, target({0, 2})}}, Shape{N}},
      {"axes input unknown", {"Squeeze", {n1, typed(I64, consts({2}))}}, std::nullopt},
      {"axes input absent", {"Squeeze", {typed(F32, consts({1, 3, 1})), unknown()}, {}, 1, 13, "", false, {1}}, consts({3})},
      {"no axes input at all", {"Squeeze", {typed(F32, consts({1, 3, 1}))}}, consts({3})},
  };
  for (const ShapeCase& k : cases) check(k);
  const ErrorCase errors[] = {
      {{"Squeeze", {n1}, {{"axes", ints_attr({0, 0})}}, 1, 11}, "op `Squeeze`: axis 0 is specified more than once"},
      {{"Squeeze", {n1}, {{"axes", ints_attr({2, -1})}}, 1, 11}, "op `Squeeze`: axis 2 is specified more than once"},
      {{"Squeeze", {n1}, {{"axes", ints_attr({-4})}}, 1, 11}, "op `Squeeze`: axis -4 is out of range for rank 3"},
      {{"Squeeze", {n1}, {{"axes", ints_attr({INT64_MIN})}}, 1, 11}, "op `Squeeze`: axis -9223372036854775808 is out of range for rank 3"},
      {{"Squeeze", {typed(F32, consts({2, 3}))}, {{"axes", ints_attr({0})}}, 1, 11},
       "op `Squeeze`: cannot squeeze axis 0 with non-singleton extent 2"},
      {{"Squeeze", {typed(F32, consts({1, 0})), target({-1})}}, "op `Squeeze`: cannot squeeze axis 1 with non-singleton extent 0"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(TransformHandlersTest, SqueezeKeepsContentsAsTheyAre) {
  const ShapeData seven = ShapeData::vector(I64, {c(7)});
  const HandlerRun r = run_handler({"Squeeze", {with_values(typed(I64, consts({1})), seven)}});
  EXPECT_EQ(r.type(), tt(I64, {}));
  EXPECT_EQ(r.values(), seven);
}

TEST(TransformHandlersTest, Unsqueeze) {
  const InferredValue x = typed(F32, consts({3, 4}));
  const ShapeCase cases[] = {
      {"both ends", {"Unsqueeze", {x}, {{"axes", ints_attr({0, 3})}}, 1, 11}, consts({1, 3, 4, 1})},
      {"negative", {"Unsqueeze", {x}, {{"axes", ints_attr({-1})}}, 1, 11}, consts({3, 4, 1})},
      {"unordered axes", {"Unsqueeze", {x}, {{"axes", ints_attr({3, 1})}}, 1, 11}, consts({3, 1, 4, 1})},
      {"no axes before 13", {"Unsqueeze", {x}, {}, 1, 11}, std::nullopt},
      {"axes from input", {"Unsqueeze", {x, target({1})}}, consts({3, 1, 4})},
      {"only the axes count", {"Unsqueeze", {x, typed(I64, consts({2}))}}, Shape{fresh(0), fresh(1), fresh(2), fresh(3)}, 4},
      {"symbolic axes count", {"Unsqueeze", {x, typed(I64, {N})}}, std::nullopt},
      {"nothing about the axes", {"Unsqueeze", {x}}, std::nullopt},
  };
  for (const ShapeCase& k : cases) check(k);
  const ErrorCase errors[] = {
      {{"Unsqueeze", {x}, {{"axes", ints_attr({4})}}, 1, 11}, "op `Unsqueeze`: axis 4 is out of range for output rank 3"},
      {{"Unsqueeze", {x}, {{"axes", ints_attr({1, -3})}}, 1, 11}, "op `Unsqueeze`: axis 1 is specified more than once"},
      {{"Unsqueeze", {unknown(), typed(I64, consts({1, 2}))}}, "op `Unsqueeze`: input #1 has invalid rank 2 (input must be a 1-D tensor)"},
      {{"Unsqueeze", {x, with_values(typed(I64, {}), ShapeData::scalar(I64, c(0)))}},
       "op `Unsqueeze`: input #1 has invalid rank 0 (input must be a 1-D tensor)"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(TransformHandlersTest, UnsqueezeContents) {
  struct Case {
    const char* what;
    InferredValue input;
    std::vector<int64_t> axes;
    std::optional<ShapeData> values;
  };
  const ShapeData five = ShapeData::scalar(I64, c(5));
  const Case cases[] = {
      {"scalar to vector", with_values(typed(I64, {}), five), {0}, ShapeData::vector(I64, {c(5)})},
      {"negative axis", with_values(typed(I64, {}), five), {-1}, ShapeData::vector(I64, {c(5)})},
      {"two axes", with_values(typed(I64, {}), five), {0, 1}, std::nullopt},
      {"vector", int_vector({c(5)}), {0}, std::nullopt},
      {"float scalar", with_values(typed(F32, {}), ShapeData::scalar_float(F32, 5.0)), {0}, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const HandlerRun r = run_handler({"Unsqueeze", {k.input, int_vector(constant_exprs(k.axes))}});
    ASSERT_FALSE(r.error) << r.error_text();
    EXPECT_EQ(r.values(), k.values);
  }
}

TEST(TransformHandlersTest, Reshape) {
  const InferredValue x234 = typed(F32, consts({2, 3, 4}));
  const InferredValue n34 = typed(F32, {N, c(3), c(4)});
  const ShapeCase cases[] = {
      {"copy and infer", {"Reshape", {x234, target({0, -1})}}, consts({2, 12})},
      {"copy in the middle", {"Reshape", {x234, target({4, 0, -1})}}, consts({4, 3, 2})},
      {"flat", {"Reshape", {x234, target({-1})}}, consts({24})},
      {"symbolic quotient", {"Reshape", {n34, target({-1, 12})}}, Shape{N, c(12)}},
      {"symbolic divisor", {"Reshape", {n34, int_vector({N, c(-1)})}}, Shape{N, c(12)}},
      {"inexact with a symbol", {"Reshape", {n34, target({-1, 5})}}, Shape{fresh(0), c(5)}, 1},
      {"count not compared when symbolic", {"Reshape", {typed(F32, {N, c(3)}), target({4, 2})}}, consts({4, 2})},
      {"literal zero", {"Reshape", {typed(F32, consts({0, 4})), target({0, 4})}, {{"allowzero", int_attr(1)}}}, consts({0, 4})},
      {"overflowed counts are not compared",
       {"Reshape", {typed(F32, consts({1ll << 40, 1ll << 40})), target({1ll << 41, 1ll << 40})}}, consts({1ll << 41, 1ll << 40})},
      {"symbolic target", {"Reshape", {x234, int_vector({M, c(6)})}}, Shape{M, c(6)}},
      {"scalar target", {"Reshape", {typed(F32, consts({1, 1})), target({})}}, Shape{}},
      {"target without contents", {"Reshape", {x234, typed(I64, consts({3}))}}, std::nullopt},
      {"one input", {"Reshape", {x234}}, std::nullopt},
      {"data unknown", {"Reshape", {unknown(), target({2, 12})}}, std::nullopt},
  };
  for (const ShapeCase& k : cases) check(k);
  const ErrorCase errors[] = {
      {{"Reshape", {typed(F32, consts({2, 3})), target({2, 3, 0})}}, "op `Reshape`: 0 at target index 2 has no corresponding input dimension"},
      {{"Reshape", {x234, target({-1, 5})}}, "op `Reshape`: input element count is not divisible by the known target dimensions"},
      {{"Reshape", {typed(F32, consts({2, 3})), target({4, 2})}}, "op `Reshape`: input element count 6 does not match target element count 8"},
      {{"Reshape", {x234, target({-1, -1})}}, "op `Reshape`: at most one dimension may be -1, found 2"},
      {{"Reshape", {x234, target({-1, -1, -3})}}, "op `Reshape`: target dimension -3 is invalid"},
      {{"Reshape", {x234, target({0, -1})}, {{"allowzero", int_attr(1)}}},
       "op `Reshape`: allowzero=1 does not permit 0 and -1 in the same target shape"},
      {{"Reshape", {typed(F32, consts({0, 4})), target({0, -1})}},
       "op `Reshape`: cannot infer -1 dimension when the remaining target product is zero"},
  };
  for (const ErrorCase& k : errors) check(k);
}

}  // namespace
}  // namespace dovra::shape_inference::testing
