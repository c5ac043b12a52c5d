// Resize (both forms) and the space-depth rearrangements.
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "handler_harness.hpp"

#include "dovra-shape-inference/handlers/movement/resize.hpp"

namespace dovra::shape_inference::testing {
namespace {

const DimExpr X = s(3), H = s(4), W = s(5);

InferredValue scales(std::vector<double> v) {
  const auto n = static_cast<int64_t>(v.size());
  return with_values(typed(F32, {c(n)}), ShapeData::float_vector(F32, std::move(v)));
}
InferredValue sizes(std::initializer_list<int64_t> v) { return int_vector(consts(v)); }

TEST(ResizeTest, ExtentFromScaleIsTheExactFloor) {
  const double two62 = std::ldexp(1.0, 62);
  const struct {
    int64_t extent;
    double scale;
    int64_t want;
  } ok[] = {
      {10, 0.7, 6},
      {3, 1.0 / 3.0, 0},  // the double nearest 1/3 is below it
      {3, static_cast<double>(1.0f / 3.0f), 1},  // a FLOAT scale widened exactly
      {10, 0.1, 1},
      {5, 0.5, 2},
      {0, 2.0, 0},
      {1, two62, INT64_C(1) << 62},
      {7, std::numeric_limits<double>::denorm_min(), 0},
  };
  for (const auto& k : ok) {
    auto r = extent_from_scale(k.extent, k.scale);
    ASSERT_TRUE(r) << k.extent << " x " << k.scale << ": " << r.error().display();
    EXPECT_EQ(*r, k.want) << k.extent << " x " << k.scale;
  }
  const struct {
    int64_t extent;
    double scale;
    const char* error;
  } bad[] = {
      {0, -1.0, "op `Resize`: invalid scale -1"},
      {4, std::nan(""), "op `Resize`: invalid scale NaN"},
      {4, -0.0, "op `Resize`: invalid scale -0"},
      {4, std::numeric_limits<double>::infinity(), "op `Resize`: invalid scale inf"},
      {2, two62, "op `Resize`: inferred extent exceeds isize::MAX"},
      {INT64_C(1) << 62, 3.5, "op `Resize`: inferred extent 16140901064495857664 exceeds isize::MAX"},
  };
  for (const auto& k : bad) {
    auto r = extent_from_scale(k.extent, k.scale);
    ASSERT_FALSE(r) << k.error;
    EXPECT_EQ(r.error().display(), k.error);
  }
}

TEST(ResizeTest, Opset10) {
  const InferredValue x = image(consts({1, 3, 10, 20}));
  const ShapeCase cases[] = {
      {"known scales", {"Resize", {x, scales({1, 1, 2, 2})}, {}, 1, 10}, consts({1, 3, 20, 40})},
      {"symbolic axis", {"Resize", {image({N, c(3), c(10), c(20)}), scales({1, 1, 2, 2})}, {}, 1, 10},
       Shape{fresh(0), c(3), c(20), c(40)}, 1},
      {"unknown scales", {"Resize", {x, typed(F32, consts({4}))}, {}, 1, 10},
       Shape{fresh(0), fresh(1), fresh(2), fresh(3)}, 4},
      {"unknown input", {"Resize", {unknown(), scales({2})}, {}, 1, 10}, std::nullopt},
  };
  for (const ShapeCase& k : cases) check(k);
  const ErrorCase errors[] = {
      {{"Resize", {x, scales({1, 2, 2})}, {}, 1, 10}, "op `Resize`: scales has 3 values but input rank is 4"},
      {{"Resize", {x, typed(F32, consts({2, 2}))}, {}, 1, 10},
       "op `Resize`: input #1 has invalid rank 2 (input must be a 1-D tensor)"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(ResizeTest, ScalesSizesAndAxes) {
  const InferredValue x = image(consts({1, 3, 4, 6}));
  const InferredValue none = unknown();
  const InferredValue empty = typed(F32, consts({0}));
  // Inputs: X, roi, scales, sizes.
  auto by_sizes = [&](InferredValue sz, Attrs attrs = {}) {
    return TestNode{"Resize", {x, none, empty, std::move(sz)}, std::move(attrs)};
  };
  auto by_scales = [&](InferredValue sc, Attrs attrs = {}) {
    return TestNode{"Resize", {x, none, std::move(sc)}, std::move(attrs)};
  };
  auto policy = [](const char* p) { return Attrs{{"keep_aspect_ratio_policy", text_attr(p)}, {"axes", ints_attr({2, 3})}}; };
  const ShapeCase cases[] = {
      {"scales", by_scales(scales({1, 1, 0.5, 2})), consts({1, 3, 2, 12})},
      {"an empty scales tensor beside sizes", by_sizes(sizes({1, 3, 8, 8})), consts({1, 3, 8, 8})},
      {"one axis", by_sizes(sizes({7}), {{"axes", ints_attr({-1})}}), consts({1, 3, 4, 7})},
      {"not smaller", by_sizes(sizes({3, 3}), policy("not_smaller")), consts({1, 3, 3, 5})},
      {"not larger", by_sizes(sizes({3, 3}), policy("not_larger")), consts({1, 3, 2, 3})},
      {"a zero size under a policy", by_sizes(sizes({0, 3}), policy("not_larger")),
       Shape{fresh(0), fresh(1), fresh(2), fresh(3)}, 4},
      {"a symbolic extent under a policy",
       {"Resize", {image({c(1), c(3), H, c(6)}), none, empty, sizes({3, 3})}, policy("not_larger")},
       Shape{fresh(0), fresh(1), fresh(2), fresh(3)}, 4},
      {"a zero size when stretching", by_sizes(sizes({1, 3, 0, 8})), Shape{c(1), c(3), fresh(0), c(8)}, 1},
      {"unknown sizes", by_sizes(typed(I64, consts({4}))), Shape{fresh(0), fresh(1), fresh(2), fresh(3)}, 4},
      {"neither", {"Resize", {x, none}}, Shape{fresh(0), fresh(1), fresh(2), fresh(3)}, 4},
      {"a 2-D roi is not read by other modes", {"Resize", {x, typed(F32, consts({2, 4})), scales({1, 1, 1, 1})}},
       consts({1, 3, 4, 6})},
      // Symbolic extents are not scaled, not even by 1.
      {"symbolic extents become fresh", {"Resize", {image({N, c(3), H, W}), none, scales({1, 1, 2, 2})}},
       Shape{fresh(0), c(3), fresh(1), fresh(2)}, 3},
  };
  for (const ShapeCase& k : cases) check(k);
}

TEST(ResizeTest, Refusals) {
  const InferredValue x = image(consts({1, 3, 4, 6}));
  const InferredValue none = unknown();
  const ErrorCase errors[] = {
      {{"Resize", {x, none, typed(F32, consts({4})), typed(I64, consts({4}))}},
       "op `Resize`: scales and sizes cannot both be provided"},
      {{"Resize", {x, none, none, sizes({7, 7})}, {{"axes", ints_attr({1, -3})}}, 1, 21, "", false, {2}},
       "op `Resize`: axis 1 appears more than once"},
      {{"Resize", {x, none, none, sizes({7})}, {{"axes", ints_attr({4})}}, 1, 21, "", false, {2}},
       "op `Resize`: axis 4 is out of range for rank 4"},
      {{"Resize", {x, none, none, sizes({7, 7})}, {}, 1, 21, "", false, {2}},
       "op `Resize`: sizes has 2 values but 4 resize axes were selected"},
      {{"Resize", {x, none, none, sizes({1, 3, 7, 7})}, {{"keep_aspect_ratio_policy", text_attr("Stretch")}}, 1, 21, "",
        false, {2}},
       "op `Resize`: unknown keep_aspect_ratio_policy Stretch"},
      // Even with unknown scales: the policy contradicts any scales.
      {{"Resize", {x, none, typed(F32, consts({4}))}, {{"keep_aspect_ratio_policy", text_attr("not_larger")}}},
       "op `Resize`: scales requires keep_aspect_ratio_policy=stretch"},
      {{"Resize", {x, none, scales({2, 2})}}, "op `Resize`: scales has 2 values but 4 resize axes were selected"},
      {{"Resize", {x, none, scales({1, 1, 0, 1})}}, "op `Resize`: invalid scale 0"},
      {{"Resize", {x, typed(F32, consts({2, 4})), scales({1, 1, 1, 1})},
        {{"coordinate_transformation_mode", text_attr("tf_crop_and_resize")}}},
       "op `Resize`: input #1 has invalid rank 2 (input must be a 1-D tensor)"},
      {{"Resize", {x, none, none, typed(I64, consts({1, 4}))}, {}, 1, 21, "", false, {2}},
       "op `Resize`: input #3 has invalid rank 2 (input must be a 1-D tensor)"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(SpaceDepthTest, Shapes) {
  const ShapeCase cases[] = {
      {"depth to space", {"DepthToSpace", {image(consts({1, 8, 2, 3}))}, {{"blocksize", int_attr(2)}}}, consts({1, 2, 4, 6})},
      {"depth to space, symbolic",
       {"DepthToSpace", {image({N, c(4) * X, H, W})}, {{"blocksize", int_attr(2)}, {"mode", text_attr("CRD")}}},
       Shape{N, X, c(2) * H, c(2) * W}},
      {"depth to space, undivisible symbol", {"DepthToSpace", {image({N, X, H, W})}, {{"blocksize", int_attr(2)}}},
       Shape{N, fresh(0), c(2) * H, c(2) * W}, 1},
      {"depth to space, unknown input", {"DepthToSpace", {unknown()}}, std::nullopt},
      {"space to depth", {"SpaceToDepth", {image(consts({1, 3, 4, 6}))}, {{"blocksize", int_attr(2)}}}, consts({1, 12, 2, 3})},
      {"space to depth, symbolic", {"SpaceToDepth", {image({N, c(3), c(2) * H, W})}, {{"blocksize", int_attr(2)}}},
       Shape{N, c(12), H, fresh(0)}, 1},
      {"largest blocksize whose square fits",
       {"SpaceToDepth", {image({N, c(1), H, W})}, {{"blocksize", int_attr(3037000499)}}},
       Shape{N, c(3037000499 * INT64_C(3037000499)), fresh(0), fresh(1)}, 2},
  };
  for (const ShapeCase& k : cases) check(k);
  const ErrorCase errors[] = {
      {{"DepthToSpace", {image(consts({1, 6, 2, 3}))}, {{"blocksize", int_attr(2)}}},
       "op `DepthToSpace`: channel dimension 6 is not divisible by blocksize² (4)"},
      {{"DepthToSpace", {image(consts({1, 8, 2, 3}))}, {{"blocksize", int_attr(2)}, {"mode", text_attr("dcr")}}},
       "op `DepthToSpace`: mode must be DCR or CRD, found dcr"},
      {{"DepthToSpace", {image(consts({1, 8, 2, 3}))}, {{"blocksize", int_attr(2)}, {"mode", int_attr(0)}}},
       "op `DepthToSpace`: mode must be the string DCR or CRD"},
      {{"SpaceToDepth", {image(consts({1, 3, 5, 6}))}, {{"blocksize", int_attr(2)}}},
       "op `SpaceToDepth`: height dimension 5 is not divisible by blocksize (2)"},
      {{"SpaceToDepth", {image(consts({1, 3, 4, 7}))}, {{"blocksize", int_attr(2)}}},
       "op `SpaceToDepth`: width dimension 7 is not divisible by blocksize (2)"},
      {{"SpaceToDepth", {image({N, c(1), H, W})}, {{"blocksize", int_attr(3037000500)}}},
       "op `SpaceToDepth`: blocksize² overflows i64 for blocksize 3037000500"},
      {{"SpaceToDepth", {image(consts({1, 3, 4, 6}))}, {{"blocksize", int_attr(0)}}},
       "op `SpaceToDepth`: blocksize must be positive, found 0"},
      {{"DepthToSpace", {image(consts({1, 8, 2, 3}))}, {{"blocksize", float_attr(2)}}},
       "op `DepthToSpace`: attribute `blocksize` is missing or has the wrong type"},
      {{"DepthToSpace", {image(consts({8, 2, 3}))}, {{"blocksize", int_attr(2)}}},
       "op `DepthToSpace`: input #0 has invalid rank 3 (input must have shape [N, C, H, W])"},
  };
  for (const ErrorCase& k : errors) check(k);
}

}  // namespace
}  // namespace dovra::shape_inference::testing
