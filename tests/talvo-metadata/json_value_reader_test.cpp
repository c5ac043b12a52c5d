// The JsonValue front-end: the same schemas read from an in-memory tree,
// failures as the message alone.
#include <gtest/gtest.h>

#include <cmath>

#include "talvo-json/parse.hpp"
#include "test_schemas.hpp"

namespace talvo::metadata::testing {
namespace {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

template <class T>
std::string value_outcome(const std::string& text) {
  auto tree = json::parse_json(text);
  if (!tree) return "unparsable: " + tree.error().display();
  return outcome<T>(load_json_value<Record<T>>(std::move(*tree)));
}

// The text is parsed into a JsonValue first.
template <class T>
void expect_value(const std::vector<Case>& cases) {
  expect_cases(cases, value_outcome<T>);
}

TEST(JsonValueReader, RecordsInObjectForm) {
  expect_value<Attention>({
      {"{}", "missing field `type`"},
      {R"({"num_kv_heads": 8})", "missing field `type`"},
      {R"({"type": "gqa", " type": 1, "Type": {"x": [1]}, "": null})", "ok"},
      {R"({"type": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"type": "a", "switches": {"prefix_cache": "yes"}})", "invalid type: string \"yes\", expected a boolean"},
  });
  expect_value<Switches>({
      // Entries are taken in order: an unknown key before a missing one.
      {R"({"chunk_size": 1})", "unknown field `chunk_size`, expected `prefix_cache` or `chunked_prefill`"},
      {R"({"prefix_cache": 1, "nope": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"nope": 1, "prefix_cache": 1})", "unknown field `nope`, expected `prefix_cache` or `chunked_prefill`"},
      {R"({"Prefix_cache": true})", "unknown field `Prefix_cache`, expected `prefix_cache` or `chunked_prefill`"},
      {R"({"prefix_cache ": true})", "unknown field `prefix_cache `, expected `prefix_cache` or `chunked_prefill`"},
      {R"({"chunked_prefill": [64]})", "ok"},
      {R"({"chunked_prefill": "64"})", "invalid type: string \"64\", expected struct Chunk"},
  });
  expect_value<Port>({
      {R"({"name": "p", "heads": {"h": null}})", "invalid type: null, expected struct Attention"},
      {R"({"name": "p", "heads": null})", "invalid type: null, expected a map"},
      {R"({"name": "p", "heads": []})", "invalid type: sequence, expected a map"},
      {R"({"name": "p", "heads": "h"})", "invalid type: string \"h\", expected a map"},
      {R"({"name": "p", "heads": {"a": {"type": "x"}, "b": {"type": 2}}})", "invalid type: integer `2`, expected a string"},
      {R"({"name": "p", "count": 1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"name": "p", "count": "5"})", "invalid type: string \"5\", expected u32"},
      {R"({"name": "p", "count": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name": "p", "count": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name": "p", "offset": -2147483648})", "ok"},
      {R"({"name": "p", "ratio": "x"})", "invalid type: string \"x\", expected f64"},
      {R"({"name": "p", "dims": null})", "invalid type: null, expected a sequence"},
      {R"({"name": "p", "dims": {}})", "invalid type: map, expected a sequence"},
      {R"({"name": "p", "dims": ["a", 7]})", "invalid type: integer `7`, expected a string"},
      {R"({"name": "say \"hi\"\n", "count": "say \"hi\"\n"})", "invalid type: string \"say \\\"hi\\\"\\n\", expected u32"},
  });
}

// Missing keys are looked for after the last entry, in declaration order.
TEST(JsonValueReader, MissingKeysInDeclarationOrder) {
  expect_value<Pair>({
      {"{}", "missing field `first`"},
      {R"({"second": "b"})", "missing field `first`"},
      {R"({"first": "a"})", "missing field `second`"},
      {R"({"second": 2})", "invalid type: integer `2`, expected a string"},
      {R"({"second": "b", "third": 1})", "unknown field `third`, expected `first` or `second`"},
      {R"(["a"])", "invalid length 1, expected struct Pair with 2 elements"},
  });
}

TEST(JsonValueReader, RecordsInArrayForm) {
  expect_value<Capabilities>({
      {"[]", "invalid length 0, expected struct Capabilities with 4 elements"},
      {"[null, null]", "invalid length 3, expected struct Capabilities with 4 elements"},
      {"[null, null, null, null]", "ok"},
      {"[null, null, null, null, null]", "invalid length 5, expected fewer elements in array"},
      {R"([{"type": 1}])", "invalid type: integer `1`, expected a string"},
  });
  expect_value<Chunk>({
      {"[]", "invalid length 0, expected struct Chunk with 1 element"},
      {"[1, 2]", "invalid length 2, expected fewer elements in array"},
      {"[null]", "ok"},
  });
  expect_value<Doc>({
      {"[]", "ok"},
      {"[null, null, null]", "invalid type: null, expected a sequence"},
      {"[null, null, [], {}, 1]", "invalid length 5, expected fewer elements in array"},
  });
  auto tree = json::parse_json(R"([{"type": "mha"}, 4096, null, [true, [8]]])");
  auto caps = load_json_value<Record<Capabilities>>(std::move(*tree));
  ASSERT_TRUE(caps) << caps.error().display();
  EXPECT_EQ(caps->switches->chunked_prefill->chunk_size, 8u);
}

TEST(JsonValueReader, UnitEnumerations) {
  expect_value<Port>({
      {R"({"name": "p", "mutation": "exclusive"})", "ok"},
      {R"({"name": "p", "mutation": {"exclusive": null}})", "ok"},
      {R"({"name": "p", "mutation": {"exclusive": {}}})", "invalid type: map, expected unit"},
      {R"({"name": "p", "mutation": {}})", "invalid value: map, expected map with a single key"},
      {R"({"name": "p", "mutation": {"exclusive": null, "x": null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"name": "p", "mutation": {"nope": 1}})",
       "unknown variant `nope`, expected `exclusive` or `copy_on_write`"},
      {R"({"name": "p", "mutation": 1})", "invalid type: integer `1`, expected string or map"},
      {R"({"name": "p", "mutation": null})", "invalid type: null, expected string or map"},
      {R"({"name": "p", "container": null})", "ok"},
  });
}

TEST(JsonValueReader, NumbersConvertToTheirTargets) {
  JsonObject o;
  o.insert_or_assign("name", JsonValue("p"));
  o.insert_or_assign("scale", JsonValue(uint64_t{16777217}));
  o.insert_or_assign("ratio", JsonValue(3));
  o.insert_or_assign("weights", JsonValue(JsonArray{JsonValue(1e39), JsonValue(int64_t{-16777217}), JsonValue(0.1)}));
  auto p = load_json_value<Record<Port>>(JsonValue(std::move(o)));
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->scale, 16777216.0f);
  EXPECT_EQ(p->ratio, 3.0);
  EXPECT_EQ((*p->weights)[0], INFINITY);
  EXPECT_EQ((*p->weights)[1], -16777216.0f);
  EXPECT_EQ((*p->weights)[2], 0.1f);
}

// Strings, lists and maps move out of the tree into the record.
TEST(JsonValueReader, ContainersKeepTheirRules) {
  auto tree = json::parse_json(R"({"name": "p", "dims": ["b", "a", "b"], "tags": ["b", "a", "b"],
      "heads": {"z": {"type": "1"}, "": {"type": "2"}, "a": ["3", null, null]}})");
  auto p = load_json_value<Record<Port>>(std::move(*tree));
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->dims, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(p->tags, (std::set<std::string>{"a", "b"}));
  ASSERT_EQ(p->heads.size(), 3u);
  EXPECT_EQ(p->heads.begin()->first, "");
  EXPECT_EQ(p->heads.at("a").type, "3");
  EXPECT_EQ(p->heads.rbegin()->first, "z");
}

TEST(JsonValueReader, NotARecordAtAll) {
  EXPECT_EQ(outcome<Doc>(load_json_value<Record<Doc>>(JsonValue(5))), "invalid type: integer `5`, expected struct Doc");
  EXPECT_EQ(outcome<Doc>(load_json_value<Record<Doc>>(JsonValue())), "invalid type: null, expected struct Doc");
  EXPECT_EQ(outcome<Doc>(load_json_value<Record<Doc>>(JsonValue(2.5))),
            "invalid type: floating point `2.5`, expected struct Doc");
}

}  // namespace
}  // namespace talvo::metadata::testing
