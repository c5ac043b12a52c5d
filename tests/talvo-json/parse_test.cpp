#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "talvo-json/parse.hpp"
#include "talvo-json/text_forms.hpp"
#include "talvo-json/writer.hpp"

namespace talvo::json {
namespace {

struct FailCase {
  std::string text;
  std::string error;  // display form
};

// Every message of the text reader with its position: a failure seen at the
// next byte names that byte, one found after consuming a token the last byte.
TEST(ParseJson, FailuresNameTheMessageAndPosition) {
  const FailCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\f1", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\n\n  [", "EOF while parsing a list at line 3 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e99999999999999999999", "number out of range at line 1 column 23"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1,\n 2,\n x]", "expected value at line 3 column 2"},
  };
  for (const FailCase& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
}

TEST(ParseJson, NestingBudgetReads127LevelsAndRefusesThe128th) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(127)));
  auto r = parse_json(nested(128));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "recursion limit exceeded at line 1 column 128");
  // Objects count the same; the budget comes back after each balanced level.
  std::string objects;
  for (int i = 0; i < 125; ++i) objects += "{\"a\":";
  objects += "[]";
  for (int i = 0; i < 125; ++i) objects += "}";
  EXPECT_TRUE(parse_json("[" + objects + "," + objects + "]"));
}

TEST(ParseJson, NumbersKeepIntegersExactAndRoundFloatsToNearest) {
  struct Case {
    const char* text;
    JsonNumber expected;
  };
  const Case cases[] = {
      {"0", JsonNumber::from_u64(0)},
      {"-0", JsonNumber::from_u64(0)},
      {"18446744073709551615", JsonNumber::from_u64(UINT64_MAX)},
      {"18446744073709551616", JsonNumber::from_f64(18446744073709551616.0)},
      {"-9223372036854775808", JsonNumber::from_i64(INT64_MIN)},
      {"-9223372036854775809", JsonNumber::from_f64(-9223372036854775808.0)},
      {"3.0", JsonNumber::from_f64(3.0)},
      {"0.1", JsonNumber::from_f64(0.1)},
      {"2.2250738585072011e-308", JsonNumber::from_f64(2.2250738585072011e-308)},
      {"1E2", JsonNumber::from_f64(100.0)},
      {"1e-400", JsonNumber::from_f64(0.0)},
      {"123456789012345678901234567890", JsonNumber::from_f64(1.2345678901234568e29)},
  };
  for (const Case& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().display();
    EXPECT_TRUE(r->as_number() == c.expected) << c.text << " -> " << describe_number(r->as_number());
  }
  auto negative_zero = parse_json("-0.0");
  EXPECT_TRUE(std::signbit(negative_zero->as_number().f64()));
}

TEST(ParseJson, StringsDecodeEscapesAndKeepUtf8) {
  auto r = parse_json("\"a\\\"b\\\\c\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00 \xc3\xa9\"");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->as_string(), "a\"b\\c/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80 \xc3\xa9");
  // Long strings take the block scan; the special byte can sit anywhere.
  for (size_t at = 0; at < 40; ++at) {
    std::string s(40, 'x');
    s[at] = '\x01';
    auto bad = parse_json("\"" + s + "\"");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().column, at + 2);
  }
}

TEST(ParseJson, RepeatedKeysKeepTheirFirstPlaceAndLastValue) {
  auto r = parse_json(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(r);
  const JsonObject& o = r->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].key, "a");
  EXPECT_EQ(o[0].value.as_number().u64(), 3u);
}

TEST(ParseJson, WrittenTextReadsBackToTheSameValue) {
  const char* doc = R"({"model":{"vocab":{"a":0,"\u0001b":1,"":2},"merges":[["a","b"],"c d"],)"
                    R"("dropout":null,"scale":1.5e-7,"neg":-12,"big":1e300,"flag":true,"f":false,"esc":"q\"\\\n"}})";
  auto first = parse_json(doc);
  ASSERT_TRUE(first) << first.error().display();
  std::string written = write_json(*first);
  auto second = parse_json(written);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(*first == *second);
  EXPECT_EQ(written, write_json(*second));
  EXPECT_NE(written.find(R"("\u0001b":1)"), std::string::npos);
  EXPECT_NE(written.find(R"("scale":1.5e-7)"), std::string::npos);
  EXPECT_NE(written.find(R"("big":1e300)"), std::string::npos);
}

TEST(WriteJson, NonFiniteFloatsBecomeNull) {
  JsonArray a{JsonValue(std::nan("")), JsonValue(INFINITY), JsonValue(-0.0), JsonValue(2.0)};
  EXPECT_EQ(write_json(JsonValue(std::move(a))), "[null,null,-0.0,2.0]");
}

TEST(FloatText, ShortestRoundTripInTheJsonLayout) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},          {0.1, "0.1"},       {1e20, "1e20"},
      {1e16, "1e16"},        {1e15, "1000000000000000.0"},
      {123456.789, "123456.789"},                {1e-5, "0.00001"},
      {1e-7, "1e-7"},        {1.5e300, "1.5e300"}, {-0.0, "-0.0"},
      {5e-324, "5e-324"},    {-2.5e-7, "-2.5e-7"}, {0.0001, "0.0001"},
      {1234e30, "1.234e33"}, {16777216.0, "16777216.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.v), c.text) << c.v;
}

TEST(DescribeValue, NamesWhatAMessageFound) {
  EXPECT_EQ(describe_value(JsonValue()), "null");
  EXPECT_EQ(describe_value(JsonValue(true)), "boolean `true`");
  EXPECT_EQ(describe_value(JsonValue(int64_t{-3})), "integer `-3`");
  EXPECT_EQ(describe_value(JsonValue(3.0)), "floating point `3.0`");
  EXPECT_EQ(describe_value(JsonValue("say \"hi\"\n")), "string \"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(describe_value(JsonValue(JsonArray{})), "sequence");
  EXPECT_EQ(describe_value(JsonValue(JsonObject{})), "map");
}

}  // namespace
}  // namespace talvo::json
