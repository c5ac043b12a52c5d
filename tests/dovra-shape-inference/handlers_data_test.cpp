#include <cstring>

#include <gtest/gtest.h>

#include "handler_harness.hpp"

#include "dovra-shape-inference/handlers/input_helpers.hpp"

namespace dovra::shape_inference::testing {
namespace {


ShapeData ivec(std::vector<DimExpr> v, DataType t = I64) { return ShapeData::vector(t, std::move(v)); }

// An inline tensor attribute of little-endian elements.
template <class T>
AttributeValue tensor_attr(DataType t, std::vector<uint64_t> dims, std::vector<T> elements) {
  ir::TensorData d;
  d.dtype = t;
  d.dims = std::move(dims);
  std::string raw(elements.size() * sizeof(T), '\0');
  std::memcpy(raw.data(), elements.data(), raw.size());
  d.data = support::Bytes::copy_of(raw);
  return AttributeValue{std::move(d)};
}

struct DataCase {
  const char* what;
  TestNode node;
  std::optional<TensorType> type;
  std::optional<ShapeData> values = std::nullopt;
};

void check(const DataCase& k) {
  SCOPED_TRACE(k.what);
  const HandlerRun r = run_handler(k.node);
  ASSERT_FALSE(r.error) << r.error_text();
  EXPECT_EQ(r.type(), k.type);
  EXPECT_EQ(r.values(), k.values);
}

TEST(DataHandlersTest, ShapeAndSize) {
  const DataCase cases[] = {
      {"full shape", {"Shape", {typed(F32, {N, c(3), c(224), c(224)})}}, tt(I64, consts({4})),
       ivec({N, c(3), c(224), c(224)})},
      {"negative bounds", {"Shape", {typed(F32, {N, c(3), c(224), c(224)})}, {{"start", int_attr(-3)}, {"end", int_attr(-1)}}},
       tt(I64, consts({2})), ivec({c(3), c(224)})},
      {"start past the end", {"Shape", {typed(F32, consts({1, 2, 3, 4}))}, {{"start", int_attr(10)}}}, tt(I64, consts({0})),
       ivec({})},
      {"end before the start", {"Shape", {typed(F32, consts({1, 2, 3, 4}))}, {{"end", int_attr(-10)}}}, tt(I64, consts({0})),
       ivec({})},
      {"most negative start", {"Shape", {typed(F32, consts({1, 2}))}, {{"start", int_attr(INT64_MIN)}}}, tt(I64, consts({2})),
       ivec(consts({1, 2}))},
      {"shape of unknown", {"Shape", {unknown()}}, std::nullopt},
      {"static size", {"Size", {typed(F32, consts({2, 3, 4}))}}, tt(I64, {}), ShapeData::scalar(I64, c(24))},
      {"symbolic size", {"Size", {typed(F32, {N, c(3)})}}, tt(I64, {}), ShapeData::scalar(I64, c(3) * N)},
      {"size of a scalar", {"Size", {typed(F32, {})}}, tt(I64, {}), ShapeData::scalar(I64, c(1))},
      {"size at the limit", {"Size", {typed(F32, consts({INT64_MAX}))}}, tt(I64, {}), ShapeData::scalar(I64, c(INT64_MAX))},
  };
  for (const DataCase& k : cases) check(k);
}

TEST(DataHandlersTest, ConstantForms) {
  const DataCase cases[] = {
      {"value_ints", {"Constant", {}, {{"value_ints", ints_attr({1, -1, 4})}}}, tt(I64, consts({3})),
       ivec(consts({1, -1, 4}))},
      {"value_int", {"Constant", {}, {{"value_int", int_attr(5)}}}, tt(I64, {}), ShapeData::scalar(I64, c(5))},
      {"value_float", {"Constant", {}, {{"value_float", float_attr(1.5f)}}}, tt(F32, {})},
      {"value_float of another kind still counts", {"Constant", {}, {{"value_float", int_attr(2)}}}, tt(F32, {})},
      {"value_floats", {"Constant", {}, {{"value_floats", AttributeValue{std::vector<float>{1, 2}}}}}, tt(F32, consts({2}))},
      {"string only", {"Constant", {}, {{"value_string", text_attr("x")}}}, std::nullopt},
      {"int32 vector tensor", {"Constant", {}, {{"value", tensor_attr<int32_t>(I32, {2}, {7, -1})}}},
       tt(I32, consts({2})), ivec({c(7), c(-1)}, I32)},
      {"rank-2 tensor has no known values", {"Constant", {}, {{"value", tensor_attr<int64_t>(I64, {2, 2}, {1, 2, 3, 4})}}},
       tt(I64, consts({2, 2}))},
      {"float tensor", {"Constant", {}, {{"value", tensor_attr<float>(F32, {}, {0.5f})}}}, tt(F32, {}),
       ShapeData::scalar_float(F32, 0.5)},
  };
  for (const DataCase& k : cases) check(k);
}

TEST(DataHandlersTest, ConstantOfShape) {
  const AttributeValue seven = tensor_attr<int64_t>(I64, {1}, {7});
  const DataCase cases[] = {
      {"integer fill", {"ConstantOfShape", {int_vector(consts({2, 3}))}, {{"value", seven}}}, tt(I64, consts({2, 3})),
       ivec(std::vector<DimExpr>(6, c(7)))},
      {"default fill is float", {"ConstantOfShape", {int_vector(consts({2, 3}))}}, tt(F32, consts({2, 3}))},
      {"float fill carries nothing", {"ConstantOfShape", {int_vector(consts({2}))}, {{"value", tensor_attr<float>(F32, {1}, {1.f})}}},
       tt(F32, consts({2}))},
      {"too many elements", {"ConstantOfShape", {int_vector(consts({33, 32}))}, {{"value", seven}}}, tt(I64, consts({33, 32}))},
      {"scalar output", {"ConstantOfShape", {int_vector({})}, {{"value", seven}}}, tt(I64, {}), ivec({c(7)})},
      {"symbolic extent", {"ConstantOfShape", {int_vector({N, c(2)})}, {{"value", seven}}}, tt(I64, {N, c(2)})},
      {"product overflows", {"ConstantOfShape", {int_vector(consts({INT64_MAX, 2, 0}))}, {{"value", seven}}},
       tt(I64, consts({INT64_MAX, 2, 0}))},
  };
  for (const DataCase& k : cases) check(k);
}

TEST(DataHandlersTest, ConstantOfShapeWithUnknownExtentsKeepsRankAndFillType) {
  // The shape input's length fixes the rank even when its contents are
  // unknown, and `value` alone fixes the element type.
  const HandlerRun r = run_handler({"ConstantOfShape", {typed(I64, consts({2}))}, {{"value", tensor_attr<int64_t>(I64, {1}, {7})}}});
  ASSERT_FALSE(r.error) << r.error_text();
  ASSERT_TRUE(r.type().has_value());
  EXPECT_EQ(r.type()->dtype, I64);
  ASSERT_EQ(r.type()->shape->size(), 2u);
  for (const DimExpr& d : *r.type()->shape) EXPECT_FALSE(d.as_constant().has_value());
  EXPECT_EQ(r.fresh.size(), 2u);
  // Without a known length nothing can be said.
  const HandlerRun unknown = run_handler({"ConstantOfShape", {typed(I64, {N})}});
  ASSERT_FALSE(unknown.error) << unknown.error_text();
  EXPECT_FALSE(unknown.type().has_value());
}

TEST(DataHandlersTest, CastIdentityAndKin) {
  const InferredValue n3 = with_values(typed(I32, consts({2})), ivec({N, c(3)}, I32));
  const InferredValue floats = with_values(typed(F32, consts({2})), ShapeData::float_vector(F32, {1.0, 2.0}));
  const DataCase cases[] = {
      {"cast carries integer contents", {"Cast", {n3}, {{"to", int_attr(7)}}}, tt(I64, consts({2})), ivec({N, c(3)})},
      {"cast to float drops them", {"Cast", {n3}, {{"to", int_attr(1)}}}, tt(F32, consts({2}))},
      {"cast of float contents", {"Cast", {floats}, {{"to", int_attr(7)}}}, tt(I64, consts({2}))},
      {"contents without a type", {"Cast", {InferredValue{std::nullopt, ivec({c(4)}), std::nullopt}}, {{"to", int_attr(6)}}},
       std::nullopt, ivec({c(4)}, I32)},
      {"cast_like", {"CastLike", {typed(F32, {N}), typed(DataType::Float16, {})}}, tt(DataType::Float16, {N})},
      {"cast_like with unknown target", {"CastLike", {typed(F32, {N}), unknown()}}, std::nullopt},
      {"identity", {"Identity", {n3}}, tt(I32, consts({2})), ivec({N, c(3)}, I32)},
      {"identity of floats", {"Identity", {floats}}, tt(F32, consts({2})), ShapeData::float_vector(F32, {1.0, 2.0})},
      {"eye_like keeps the type", {"EyeLike", {typed(I32, consts({4, 5}))}}, tt(I32, consts({4, 5}))},
      {"eye_like dtype", {"EyeLike", {typed(I32, consts({4, 5}))}, {{"dtype", int_attr(11)}}},
       tt(DataType::Float64, consts({4, 5}))},
      {"eye_like dtype of another kind", {"EyeLike", {typed(I32, {N, M})}, {{"dtype", float_attr(1.0f)}}}, tt(I32, {N, M})},
  };
  for (const DataCase& k : cases) check(k);
}

TEST(DataHandlersTest, DropoutMaskOnlyWhenPresent) {
  TestNode tn{"Dropout", {typed(F32, {N, c(4)}), unknown()}};
  HandlerRun r = run_handler(tn);
  EXPECT_EQ(r.type(), tt(F32, {N, c(4)}));
  tn.outputs = 2;
  r = run_handler(tn);
  EXPECT_EQ(r.type(0), tt(F32, {N, c(4)}));
  EXPECT_EQ(r.type(1), tt(DataType::Bool, {N, c(4)}));
}

TEST(DataHandlersTest, RandomOperators) {
  const DataCase cases[] = {
      {"negative extent is fresh", {"RandomUniform", {}, {{"shape", ints_attr({2, -1})}}},
       tt(F32, {c(2), fresh(0)})},
      {"invalid dtype falls back", {"RandomNormal", {}, {{"shape", ints_attr({3})}, {"dtype", int_attr(99)}}},
       tt(F32, consts({3}))},
      {"dtype beyond 32 bits falls back", {"RandomNormal", {}, {{"shape", ints_attr({}) }, {"dtype", int_attr((1ll << 32) + 11)}}},
       tt(F32, {})},
      {"valid dtype", {"RandomNormal", {}, {{"shape", ints_attr({1})}, {"dtype", int_attr(11)}}},
       tt(DataType::Float64, consts({1}))},
      {"no shape", {"RandomUniform", {}, {{"dtype", int_attr(1)}}}, std::nullopt},
      {"like keeps input type", {"RandomNormalLike", {typed(DataType::Float16, {N})}}, tt(DataType::Float16, {N})},
      {"like with dtype", {"Bernoulli", {typed(F32, {N})}, {{"dtype", int_attr(9)}}}, tt(DataType::Bool, {N})},
      {"like with dtype 0", {"RandomUniformLike", {typed(F32, {N})}, {{"dtype", int_attr(0)}}}, tt(F32, {N})},
      {"multinomial defaults", {"Multinomial", {typed(F32, {N, c(10)})}}, tt(I32, {N, c(1)})},
      {"multinomial unknown count", {"Multinomial", {typed(F32, {N, c(10)})}, {{"sample_size", int_attr(-5)}}},
       tt(I32, {N, fresh(0)})},
      {"multinomial dtype", {"Multinomial", {typed(F32, {N, c(10)})}, {{"sample_size", int_attr(4)}, {"dtype", int_attr(7)}}},
       tt(I64, {N, c(4)})},
  };
  for (const DataCase& k : cases) check(k);
}

TEST(DataHandlersTest, Refusals) {
  const ErrorCase cases[] = {
      {{"Cast", {typed(F32, {})}}, "op `Cast`: attribute `to` is missing or has the wrong type"},
      {{"Cast", {typed(F32, {})}, {{"to", float_attr(1.0f)}}}, "op `Cast`: attribute `to` is missing or has the wrong type"},
      {{"Cast", {typed(F32, {})}, {{"to", int_attr(0)}}}, "op `Cast`: unknown target dtype 0"},
      {{"Cast", {}, {{"to", int_attr(27)}}}, "op `Cast`: unknown target dtype 27"},
      {{"ConstantOfShape", {typed(I64, consts({1, 2}))}}, "op `ConstantOfShape`: input #0 has invalid rank 2 (shape input must be a 1-D tensor)"},
      {{"ConstantOfShape", {int_vector({c(2), c(-1), c(-2)})}}, "op `ConstantOfShape`: shape extent -1 is outside 0..=isize::MAX"},
      {{"Size", {typed(F32, consts({2, -1}))}}, "op `Size`: input element count exceeds isize::MAX"},
      {{"Size", {typed(F32, consts({1ll << 32, 1ll << 31}))}}, "op `Size`: input element count exceeds isize::MAX"},
      {{"Size", {typed(F32, consts({1ll << 32, 1ll << 32}))}}, "op `Size`: input element count exceeds isize::MAX"},
      {{"EyeLike", {typed(F32, consts({2, 2, 2}))}, {{"dtype", int_attr(1)}}},
       "op `EyeLike`: input #0 has invalid rank 3 (input must be a rank-2 tensor)"},
      {{"EyeLike", {typed(F32, consts({2, 2}))}, {{"dtype", int_attr(0)}}}, "op `EyeLike`: unknown output dtype 0"},
      {{"Multinomial", {typed(F32, consts({10}))}}, "op `Multinomial`: input #0 has invalid rank 1 (expected [batch, classes])"},
  };
  for (const ErrorCase& k : cases) {
    const HandlerRun r = run_handler(k.node);
    EXPECT_EQ(r.error_text(), k.error);
    EXPECT_FALSE(r.type()) << k.error;
  }
}

TEST(InputHelpersTest, CheckedExtentBounds) {
  EXPECT_EQ(checked_extent("Op", 0).value(), 0u);
  EXPECT_EQ(checked_extent("Op", INT64_MAX).value(), static_cast<uint64_t>(INT64_MAX));
  EXPECT_EQ(checked_extent("Op", -1).error().display(), "op `Op`: inferred extent -1 is outside 0..=isize::MAX");
  EXPECT_EQ(checked_extent("Op", static_cast<__int128>(INT64_MAX) + 1).error().display(),
            "op `Op`: inferred extent 9223372036854775808 is outside 0..=isize::MAX");
  const __int128 huge = static_cast<__int128>(INT64_MAX) * INT64_MAX;
  EXPECT_EQ(checked_extent("Op", -huge).error().display(),
            "op `Op`: inferred extent -85070591730234615847396907784232501249 is outside 0..=isize::MAX");
}

}  // namespace
}  // namespace dovra::shape_inference::testing
