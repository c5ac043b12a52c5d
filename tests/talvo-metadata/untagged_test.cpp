// Untagged choices: ScalarValue's try order and bounds, LiteralValue's two
// forms, the writer of ScalarValue, and a choice whose forms have messages of
// their own.
#include <gtest/gtest.h>

#include <cmath>

#include "enum_schemas.hpp"

namespace talvo::metadata::testing {
namespace {

using Scalar = decltype(ScalarValue::value);

ScalarValue scalar_from_value(std::string_view text) {
  auto v = load_json_value<Untagged<ScalarValue>>(*json::parse_json(text));
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().display());
  return v ? *v : ScalarValue{};
}

TEST(Untagged, ScalarValueTriesBooleanIntegerFloatText) {
  const std::pair<std::string_view, Scalar> cases[] = {
      {"true", true},
      {"42", int64_t{42}},
      {"-7", int64_t{-7}},
      {"9223372036854775807", int64_t{INT64_MAX}},
      {"-9223372036854775808", int64_t{INT64_MIN}},
      {"1.5", 1.5},
      {"2.0", 2.0},  // a float stays a float
      {"1e3", 1000.0},
      {R"("2")", std::string("2")},
      {R"("true")", std::string("true")},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(scalar_from_value(text).value, expected) << text;
    auto from_text = load_json_text<Untagged<ScalarValue>>(text);
    ASSERT_TRUE(from_text) << text;
    EXPECT_EQ(from_text->value, expected) << text;
  }
}

TEST(Untagged, ScalarAndLiteralMessages) {
  const std::string no_scalar = "data did not match any variant of untagged enum ScalarValue";
  const std::string no_literal = "data did not match any variant of untagged enum LiteralValue";
  // Past the signed range an integer is refused rather than rounded to a float.
  const std::string too_big = "invalid value: integer `9223372036854775808`, expected i64";
  for (auto read : {json_value_read<Untagged<ScalarValue>>, content_read<Untagged<ScalarValue>>,
                    json_text_read<Untagged<ScalarValue>>}) {
    EXPECT_EQ(read("null"), no_scalar);
    EXPECT_EQ(read("[1]"), no_scalar);
    EXPECT_EQ(read(R"({"a": 1})"), no_scalar);
    EXPECT_EQ(read("9223372036854775808"), too_big);
    EXPECT_EQ(read("18446744073709551615"), "invalid value: integer `18446744073709551615`, expected i64");
  }
  for (auto read : {json_value_read<Untagged<LiteralValue>>, content_read<Untagged<LiteralValue>>,
                    json_text_read<Untagged<LiteralValue>>}) {
    EXPECT_EQ(read("3"), "ok");
    EXPECT_EQ(read(R"([1, "a", true, 2.5])"), "ok");
    EXPECT_EQ(read("[]"), "ok");
    EXPECT_EQ(read("[1, [2]]"), no_literal);
    EXPECT_EQ(read("[null]"), no_literal);
    EXPECT_EQ(read(R"({"a": 1})"), no_literal);
    EXPECT_EQ(read("null"), no_literal);
    EXPECT_EQ(read("[1, 9223372036854775808]"), too_big);
  }
  auto list = load_json_value<Untagged<LiteralValue>>(*json::parse_json(R"([1, "a", true])"));
  ASSERT_TRUE(list);
  EXPECT_EQ(std::get<std::vector<ScalarValue>>(list->value),
            (std::vector<ScalarValue>{{int64_t{1}}, {std::string("a")}, {true}}));
  auto one = load_json_value<Untagged<LiteralValue>>(*json::parse_json("3"));
  ASSERT_TRUE(one);
  EXPECT_EQ(std::get<ScalarValue>(one->value).value, Scalar(int64_t{3}));
  EXPECT_TRUE(std::get<std::vector<ScalarValue>>(load_json_value<Untagged<LiteralValue>>(json::JsonArray{})->value).empty());
}

// YAML scalars are resolved once buffered: a plain 7 is an integer, a quoted
// one text, and a "!" tag is refused.
TEST(Untagged, YamlScalarsAndPaths) {
  const auto scalar = [](std::string_view text) {
    auto v = load_yaml_text<Untagged<ScalarValue>>(text);
    EXPECT_TRUE(v) << text;
    return v ? v->value : Scalar();
  };
  EXPECT_EQ(scalar("true"), Scalar(true));
  EXPECT_EQ(scalar("7"), Scalar(int64_t{7}));
  EXPECT_EQ(scalar("-7"), Scalar(int64_t{-7}));
  EXPECT_EQ(scalar("0x10"), Scalar(int64_t{16}));
  EXPECT_EQ(scalar("7.0"), Scalar(7.0));
  EXPECT_EQ(scalar("1e3"), Scalar(1000.0));
  EXPECT_EQ(scalar("'7'"), Scalar(std::string("7")));
  EXPECT_EQ(scalar("seven"), Scalar(std::string("seven")));
  EXPECT_TRUE(std::isnan(std::get<double>(scalar(".nan"))));
  expect_cases(
      {
          {"scalar: ~\n", "ok"},  // an optional field: the null word is absent
          {"inputs:\n  a:\n    source: [request]\n    parameters: {b: ~}\n",
           "inputs.a.parameters.b: inputs.a.parameters: data did not match any variant of untagged enum ScalarValue "
           "at line 4 column 17"},
          {"scalar: []\n", "scalar: data did not match any variant of untagged enum ScalarValue"},
          {"scalar: {}\n", "scalar: data did not match any variant of untagged enum ScalarValue"},
          {"scalar: !x 3\n",
           "scalar: scalar: untagged and internally tagged enums do not support enum input at line 1 column 9"},
          {"scalar: 9223372036854775808\n", "scalar: invalid value: integer `9223372036854775808`, expected i64"},
          {"inputs:\n  a:\n    source: [request]\n    default: [1, a, true]\n    parameters: {b: 2, c: x}\n", "ok"},
          {"inputs:\n  a:\n    source: [request]\n    default: [~]\n",
           "inputs.a.default: inputs.a: data did not match any variant of untagged enum LiteralValue at line 3 column "
           "5"},
          {"inputs:\n  a:\n    source: [request]\n    default: [[1]]\n",
           "inputs.a.default: inputs.a: data did not match any variant of untagged enum LiteralValue at line 3 column "
           "5"},
          {"inputs:\n  a:\n    source: [request]\n    parameters: {b: [x]}\n",
           "inputs.a.parameters.b: inputs.a.parameters: data did not match any variant of untagged enum ScalarValue "
           "at line 4 column 17"},
      },
      yaml_read<Record<Workflow>>);
  expect_cases(
      {
          {R"({"scalar": null})", "ok"},  // an optional field: null is absent
          {R"({"scalar": [1]})", "scalar: data did not match any variant of untagged enum ScalarValue at line 1 column 15"},
          {R"({"scalar": [1, )", "scalar: EOF while parsing a value at line 1 column 15"},
          {R"({"inputs": {"a": {"source": ["request"], "parameters": {"b": {"c": [}}}}})",
           "inputs.a.parameters.b.c[0]: expected value at line 1 column 69"},
      },
      json_text_read<Record<Workflow>>);
}

TEST(Untagged, ScalarValueWriter) {
  EXPECT_EQ(scalar_value_to_json_value({int64_t{-5}}), json::JsonValue(json::JsonNumber::from_i64(-5)));
  EXPECT_EQ(scalar_value_to_json_value({int64_t{-5}}).as_number().kind(), json::JsonNumber::Kind::Signed);
  EXPECT_EQ(scalar_value_to_json_value({int64_t{5}}).as_number().kind(), json::JsonNumber::Kind::Unsigned);
  EXPECT_EQ(scalar_value_to_json_value({2.0}).as_number().kind(), json::JsonNumber::Kind::Float);
  EXPECT_TRUE(scalar_value_to_json_value({NAN}).is_null());
  EXPECT_TRUE(scalar_value_to_json_value({INFINITY}).is_null());
  EXPECT_EQ(scalar_value_to_json_value({true}), json::JsonValue(true));
  EXPECT_EQ(scalar_value_to_json_value({std::string("x")}), json::JsonValue("x"));
  // What the writer wrote reads back, except the null of a non-finite float.
  for (const ScalarValue& v : {ScalarValue{int64_t{-5}}, ScalarValue{2.0}, ScalarValue{std::string("2")}}) {
    auto back = load_json_value<Untagged<ScalarValue>>(scalar_value_to_json_value(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
  }
  EXPECT_FALSE(load_json_value<Untagged<ScalarValue>>(scalar_value_to_json_value({NAN})));
}

// A form may end the choice with its own message: a negative size and an
// empty symbol name themselves; other misfits fall through to the choice's.
TEST(Untagged, FormsWithMessagesOfTheirOwn) {
  const auto shape = [](std::string_view dims) {
    return json_text_read<Record<Workflow>>(R"({"contract": {"dtype": "f32", "shape": [2, )" + std::string(dims) + "]}}");
  };
  EXPECT_EQ(shape(R"("batch", "Any", "any", "3", 0)"), "ok");
  EXPECT_EQ(shape("-1"), "contract.shape[1]: tensor dimensions must be non-negative at line 1 column 46");
  EXPECT_EQ(shape(R"("")"), "contract.shape[1]: tensor symbols must not be empty at line 1 column 46");
  EXPECT_EQ(shape("1.5"),
            "contract.shape[1]: data did not match any variant of untagged enum Representation at line 1 column 47");
  EXPECT_EQ(shape("true"),
            "contract.shape[1]: data did not match any variant of untagged enum Representation at line 1 column 48");
  EXPECT_EQ(shape("9223372036854775808"),
            "contract.shape[1]: data did not match any variant of untagged enum Representation at line 1 column 63");
  EXPECT_EQ(yaml_read<Record<Workflow>>("contract: {dtype: f32, shape: [2, '']}\n"),
            "contract.shape[1]: contract.shape: tensor symbols must not be empty at line 1 column 31");
  EXPECT_EQ(yaml_read<Record<Workflow>>("contract: {dtype: f32, shape: [2, ~]}\n"),
            "contract.shape[1]: contract.shape: data did not match any variant of untagged enum Representation at line 1 "
            "column 31");
  auto c = load_yaml_text<Record<Workflow>>("contract: {dtype: f32, shape: [2, '3', Any]}\n");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->contract->shape,
            (std::vector<TensorDimension>{TensorDimension::fixed(2), TensorDimension::symbol("3"), TensorDimension::any()}));
}

}  // namespace
}  // namespace talvo::metadata::testing
