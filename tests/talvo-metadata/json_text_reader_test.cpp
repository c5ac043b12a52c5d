// The JSON text front-end: forms, messages, positions and key paths.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "test_schemas.hpp"

namespace talvo::metadata::testing {
namespace {

template <class T>
void expect_json(const std::vector<Case>& cases) {
  expect_cases(cases, json_text_outcome<T>);
}

TEST(JsonTextReader, ReadsADocumentWithItsDefaults) {
  auto doc = load_json_text<Record<Doc>>(
      R"({"schema_version": "v1.2", "model": {"attention": {"type": "gqa"}}, "ports": [{"name": "p"}]})");
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(doc->schema_version, "v1.2");
  EXPECT_EQ(doc->model->attention->type, "gqa");
  ASSERT_EQ(doc->ports.size(), 1u);
  EXPECT_EQ(doc->ports[0].count, 7u);
  EXPECT_EQ(doc->ports[0].scale, 1.5f);
  EXPECT_EQ(doc->ports[0].mutation, Mutation::CopyOnWrite);
  EXPECT_FALSE(doc->ports[0].container.has_value());
}

// The whole text is the document: nothing before it, nothing after it.
TEST(JsonTextReader, DocumentBoundaries) {
  expect_json<Doc>({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"5", "invalid type: integer `5`, expected struct Doc at line 1 column 1"},
      {"\"v1\"", "invalid type: string \"v1\", expected struct Doc at line 1 column 4"},
      {"null", "invalid type: null, expected struct Doc at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Doc at line 1 column 4"},
      {"\f{}", "expected value at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\n\n", "ok"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"[]", "ok"},
      {"[\"v1\", null, [], {\"a\": \"b\"}]", "ok"},
  });
}

// A record in array form reads as its mapping form; the array ends before a
// field the array form requires: "invalid length", the count being that
// field's position.
TEST(JsonTextReader, ArrayForm) {
  auto mapped = load_json_text<Record<Switches>>(R"({"prefix_cache": true, "chunked_prefill": {"chunk_size": 64}})");
  auto arrayed = load_json_text<Record<Switches>>("[true, [64]]");
  ASSERT_TRUE(mapped && arrayed);
  EXPECT_EQ(*mapped, *arrayed);
  expect_json<Switches>({
      {R"({"prefix_cache": true})", "ok"},
      {"[true]", "invalid length 1, expected struct Switches with 2 elements at line 1 column 6"},
      {"[]", "invalid length 0, expected struct Switches with 2 elements at line 1 column 2"},
      {"[true, null, 1]", "trailing characters at line 1 column 14"},
      {"[true, null,]", "trailing comma at line 1 column 13"},
      {"[true, null", "EOF while parsing a list at line 1 column 11"},
      {"[true, [64, 1]]", "[1]: trailing characters at line 1 column 13"},
  });
  expect_json<Chunk>({{"[]", "invalid length 0, expected struct Chunk with 1 element at line 1 column 2"}});
  // A defaulted field is passed over; the first required one after it fails.
  expect_json<Capabilities>({
      {"[null, null]", "invalid length 3, expected struct Capabilities with 4 elements at line 1 column 12"},
      {"[null, null, 5, null]", "ok"},
  });
  auto caps = load_json_text<Record<Capabilities>>(R"([{"type": "mha"}, 4096, null, [true, null]])");
  ASSERT_TRUE(caps) << caps.error().display();
  EXPECT_EQ(caps->max_sequence_length, 4096u);
  EXPECT_EQ(caps->switches->prefix_cache, true);
}

TEST(JsonTextReader, OptionalValues) {
  expect_json<Switches>({
      {R"({"chunked_prefill": null})", "ok"},
      {R"({"chunked_prefill": nulx})", "chunked_prefill: expected ident at line 1 column 24"},
      {R"({"chunked_prefill": nul)", "chunked_prefill: EOF while parsing a value at line 1 column 23"},
      {R"({"chunked_prefill": ""})",
       "chunked_prefill: invalid type: string \"\", expected struct Chunk at line 1 column 22"},
  });
}

// A string, or a one-key object whose value is null.
TEST(JsonTextReader, UnitEnumerations) {
  auto by_name = load_json_text<Record<Port>>(R"({"name": "p", "mutation": "exclusive"})");
  auto by_map = load_json_text<Record<Port>>(R"({"name": "p", "mutation": {"exclusive": null}})");
  ASSERT_TRUE(by_name && by_map);
  EXPECT_EQ(by_name->mutation, Mutation::Exclusive);
  EXPECT_EQ(by_map->mutation, Mutation::Exclusive);
  expect_json<Port>({
      {R"({"name": "p", "mutation": {"exclusive": 1}})",
       "mutation.exclusive: invalid type: integer `1`, expected unit at line 1 column 41"},
      {R"({"name": "p", "mutation": {"exclusive": null, "x": null}})",
       "mutation: expected value at line 1 column 45"},
      {R"({"name": "p", "mutation": {"exclusive": null)",
       "mutation: EOF while parsing an object at line 1 column 44"},
      {R"({"name": "p", "mutation": {}})", "mutation: expected value at line 1 column 28"},
      {R"({"name": "p", "mutation": {1: null}})", "mutation: key must be a string at line 1 column 28"},
      {R"({"name": "p", "mutation": 1})", "mutation: expected value at line 1 column 27"},
      {R"({"name": "p", "mutation": ["exclusive"]})", "mutation: expected value at line 1 column 27"},
      {R"({"name": "p", "mutation": "shared"})",
       "mutation: unknown variant `shared`, expected `exclusive` or `copy_on_write` at line 1 column 34"},
      {R"({"name": "p", "mutation": {"shared": null}})",
       "mutation: unknown variant `shared`, expected `exclusive` or `copy_on_write` at line 1 column 35"},
      {R"({"name": "p", "container": "mp3"})",
       "container: unknown variant `mp3`, expected `raw` or `wav` at line 1 column 32"},
      {R"({"name": "p", "eviction": "fifo"})", "eviction: unknown variant `fifo`, expected `lru` at line 1 column 32"},
      {R"({"name": "p", "management": "x"})",
       "management: unknown variant `x`, expected one of `workflow`, `runtime`, `external` at line 1 column 31"},
      {R"({"name": "p", "container": null})", "ok"},
  });
}

TEST(JsonTextReader, KeysAndTheirFailures) {
  expect_json<Doc>({
      // A key given twice fails at its second occurrence, before its value.
      {R"({"schema_version": "a", "schema_version": [)", "duplicate field `schema_version` at line 1 column 40"},
      {R"({"schema_version": null, "schema_version": "b"})", "duplicate field `schema_version` at line 1 column 41"},
      {R"({"Schema_version": "v1"})",
       "Schema_version: unknown field `Schema_version`, expected one of `schema_version`, `model`, `ports`, "
       "`labels` at line 1 column 17"},
      {R"({"": 1})", ": unknown field ``, expected one of `schema_version`, `model`, `ports`, `labels` at line 1 column 3"},
      {R"({"schema\u005fversion": "v1"})", "ok"},
      {R"({"schema_version": "v1" "model": {}})", "expected `,` or `}` at line 1 column 25"},
      {R"({"schema_version" "v1"})", "expected `:` at line 1 column 19"},
      {R"({"schema_version": "v1",})", "trailing comma at line 1 column 25"},
      {R"({"schema_version": "v1", 5: 1})", "key must be a string at line 1 column 26"},
      {R"({"schema_version": "v1)", "schema_version: EOF while parsing a string at line 1 column 22"},
      {R"({"sch\qema": 1})", "invalid escape at line 1 column 7"},
  });
  expect_json<Switches>({
      {R"({"prefix-cache": true})",
       "prefix-cache: unknown field `prefix-cache`, expected `prefix_cache` or `chunked_prefill` at line 1 column 15"},
  });
  // In a record that skips unknown keys, anything goes under them, however
  // deep, without the nesting budget; a malformed value still fails there.
  const std::string deep = std::string(400, '[') + std::string(400, ']');
  expect_json<Attention>({
      {R"({"type": "gqa", "Type": 1, "": {"x": [1, {"y": null}]}, "extra": )" + deep + "}", "ok"},
      {R"({"type": "gqa", "extra": [1, 2})", "extra: expected `,` or `]` at line 1 column 31"},
      {R"({"extra": {"a" 1}, "type": "gqa"})", "extra: expected `:` at line 1 column 16"},
      {R"({"num_kv_heads": 8})", "missing field `type` at line 1 column 19"},
  });
}

TEST(JsonTextReader, KeyPathsNameTheInnermostFailure) {
  expect_json<Doc>({
      {R"({"model": {"attention": {"type": "a"}, "max_sequence_length": -1}})",
       "model.max_sequence_length: invalid value: integer `-1`, expected usize at line 1 column 64"},
      {R"({"model": {"switches": {"foo": 1}}})",
       "model.switches.foo: unknown field `foo`, expected `prefix_cache` or `chunked_prefill` at line 1 column 29"},
      {R"({"model": {"attention": {}}})", "model.attention: missing field `type` at line 1 column 26"},
      {R"({"model": {"attention": {"type": "a", "type": "b"}}})",
       "model.attention: duplicate field `type` at line 1 column 44"},
      {R"({"model": {"attention": {"type": "a"} "vocab": 1}})", "model.?: expected `,` or `}` at line 1 column 39"},
      {R"({"ports": [{"name": "a"}, {"name": "b"}, {"name": 3}]})",
       "ports[2].name: invalid type: integer `3`, expected a string at line 1 column 51"},
      {R"({"ports": [{"name": "a"} {"name": "b"}]})", "ports: expected `,` or `]` at line 1 column 26"},
      {R"({"ports": [{"name": "a", "heads": {"h1": {"type": 1}}}]})",
       "ports[0].heads.h1.type: invalid type: integer `1`, expected a string at line 1 column 51"},
      {R"([null, null, [{"name": "a"}, {"name": 1}]])",
       "[2][1].name: invalid type: integer `1`, expected a string at line 1 column 39"},
      {R"({"labels": {"a": "x", "b": null}})",
       "labels.b: invalid type: null, expected a string at line 1 column 31"},
      {R"({"labels": []})", "labels: invalid type: sequence, expected a map at line 1 column 11"},
      {R"({"labels": null})", "labels: invalid type: null, expected a map at line 1 column 15"},
      {R"({"ports": null})", "ports: invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"ports": {}})", "ports: invalid type: map, expected a sequence at line 1 column 10"},
  });
}

TEST(JsonTextReader, NumbersAndTheirRanges) {
  expect_json<Port>({
      {R"({"name": "p", "count": 4294967295})", "ok"},
      {R"({"name": "p", "count": 4294967296})",
       "count: invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {R"({"name": "p", "count": 1.0})", "count: invalid type: floating point `1.0`, expected u32 at line 1 column 26"},
      {R"({"name": "p", "count": "5"})", "count: invalid type: string \"5\", expected u32 at line 1 column 26"},
      {R"({"name": "p", "count": null})", "count: invalid type: null, expected u32 at line 1 column 27"},
      {R"({"name": "p", "count": -1})", "count: invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {R"({"name": "p", "big": 18446744073709551616})",
       "big: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 41"},
      {R"({"name": "p", "offset": -2147483648})", "ok"},
      {R"({"name": "p", "offset": 2147483648})",
       "offset: invalid value: integer `2147483648`, expected i32 at line 1 column 34"},
      {R"({"name": "p", "lanes": 65536})", "lanes: invalid value: integer `65536`, expected u16 at line 1 column 28"},
      {R"({"name": "p", "delta": -9223372036854775808})", "ok"},
      {R"({"name": "p", "ratio": true})", "ratio: invalid type: boolean `true`, expected f64 at line 1 column 27"},
      {R"({"name": "p", "scale": "x"})", "scale: invalid type: string \"x\", expected f32 at line 1 column 26"},
      {R"({"name": "p", "weights": [1, "x"]})",
       "weights[1]: invalid type: string \"x\", expected f32 at line 1 column 32"},
      {R"({"name": "p", "count": 01})", "count: invalid number at line 1 column 25"},
  });
  auto p = load_json_text<Record<Port>>(
      R"({"name": "p", "scale": 16777217, "ratio": 3, "weights": [1e39, -1e39, 3.4028235e38, 0.1]})");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->scale, 16777216.0f);
  EXPECT_EQ(p->ratio, 3.0);
  ASSERT_EQ(p->weights->size(), 4u);
  EXPECT_EQ((*p->weights)[0], INFINITY);
  EXPECT_EQ((*p->weights)[1], -INFINITY);
  EXPECT_EQ((*p->weights)[2], FLT_MAX);
  EXPECT_EQ((*p->weights)[3], 0.1f);
}

TEST(JsonTextReader, ContainersKeepTheirRules) {
  auto p = load_json_text<Record<Port>>(
      R"({"name": "p", "dims": ["b", "a", "b"], "tags": ["b", "a", "b"], "heads": {"z": {"type": "1"}, "": {"type": "2"}, "a": {"type": "3"}}})");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->dims, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(p->tags, (std::set<std::string>{"a", "b"}));
  ASSERT_EQ(p->heads.size(), 3u);
  EXPECT_EQ(p->heads.begin()->first, "");
  EXPECT_EQ(p->heads.rbegin()->first, "z");
  // A map key given twice keeps the later value.
  auto twice = load_json_text<Record<Doc>>(R"({"labels": {"b": "1", "a": "2", "b": "3"}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->labels, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
}

// 127 nested arrays and objects read; the 128th fails at its bracket.
TEST(JsonTextReader, NestingBudget) {
  auto nodes = [](int n, const char* innermost) {
    std::string s;
    for (int i = 1; i < n; ++i) s += R"({"kids": [)";
    s += innermost;
    for (int i = 1; i < n; ++i) s += "]}";
    return s;
  };
  EXPECT_EQ(json_text_outcome<Node>(nodes(64, "{}")), "ok");  // 127 levels
  const std::string too_deep = nodes(64, R"({"kids": []})");  // 128 levels
  const std::string outcome = json_text_outcome<Node>(too_deep);
  EXPECT_EQ(outcome.substr(outcome.find("recursion")), "recursion limit exceeded at line 1 column 640");
  EXPECT_EQ(outcome.substr(0, 9), "kids[0].k");
}

}  // namespace
}  // namespace talvo::metadata::testing
