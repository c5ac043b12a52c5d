// Records, lists, maps, numbers and text read from buffered content: the
// rules that differ from text (field positions as keys, byte strings, the
// surplus check of the sequence form) and how each front-end's messages
// describe a buffered value.
#include <gtest/gtest.h>

#include "enum_schemas.hpp"

namespace talvo::metadata::testing {
namespace {

Content text(std::string_view s) { return Content::string(std::string(s)); }

Content map_of(std::vector<std::pair<Content, Content>> pairs) {
  Content::Map entries;
  for (auto& [k, v] : pairs) entries.push_back(ContentEntry{std::move(k), std::move(v)});
  return Content::map(std::move(entries));
}

template <class R>
std::string read(Content c) {
  return outcome<void>(load_content<R>(std::move(c)));
}

TEST(ContentReader, JsonValuesBufferByKind) {
  Content c = content_from_json(*json::parse_json(R"({"a": 1, "b": -1, "c": 1.0, "d": null, "e": [true, "x"]})"));
  Content::Seq e;
  e.push_back(Content::boolean(true));
  e.push_back(text("x"));
  std::vector<std::pair<Content, Content>> pairs;
  pairs.emplace_back(text("a"), Content::u64(1));
  pairs.emplace_back(text("b"), Content::i64(-1));
  pairs.emplace_back(text("c"), Content::f64(1.0));
  pairs.emplace_back(text("d"), Content());
  pairs.emplace_back(text("e"), Content::seq(std::move(e)));
  EXPECT_EQ(c, map_of(std::move(pairs)));
  // Copies and teardown of deep trees do not recurse.
  json::JsonValue deep;
  for (int i = 0; i < 200000; ++i) {
    json::JsonArray wrap;
    wrap.push_back(std::move(deep));
    deep = json::JsonValue(std::move(wrap));
  }
  Content buffered = content_from_json(std::move(deep));
  Content copy = buffered.clone();
  EXPECT_TRUE(copy == buffered);
}

// The generic readers over a buffer made from a JsonValue.
TEST(ContentReader, ValueReaders) {
  expect_cases(
      {
          {R"({"name": "p", "count": 4294967295, "scale": 2, "weights": [1, -2, 0.5]})", "ok"},
          {R"({"name": "p", "count": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
          {R"({"name": "p", "count": -1})", "invalid value: integer `-1`, expected u32"},
          {R"({"name": "p", "count": 1.5})", "invalid type: floating point `1.5`, expected u32"},
          {R"({"name": "p", "count": 5.0})", "invalid type: floating point `5.0`, expected u32"},
          {R"({"name": 3})", "invalid type: integer `3`, expected a string"},
          {R"({"name": null})", "invalid type: null, expected a string"},
          {R"({"name": "p", "container": null, "offset": null})", "ok"},
          {R"({"name": "p", "dims": {"a": "b"}})", "invalid type: map, expected a sequence"},
          {R"({"name": "p", "dims": []})", "ok"},
          {R"({"name": "p", "heads": []})", "invalid type: sequence, expected a map"},
          {R"({"name": "p", "scale": "x"})", "invalid type: string \"x\", expected f32"},
          {R"({"name": "p", "big": 18446744073709551615, "delta": -9223372036854775808})", "ok"},
          {R"({"name": "p", "mutation": "exclusive", "management": {"runtime": null}})", "ok"},
          {R"({"name": "p", "name": "q"})", "ok"},  // a JSON object holds each key once
          {R"({"name": "p", "Name": "q"})",
           "unknown field `Name`, expected one of `name`, `dims`, `tags`, `heads`, `count`, `scale`, `mutation`, "
           "`container`, `eviction`, `management`, `offset`, `ratio`, `lanes`, `delta`, `big`, `weights`"},
          {R"({"bogus": 1})",
           "unknown field `bogus`, expected one of `name`, `dims`, `tags`, `heads`, `count`, `scale`, `mutation`, "
           "`container`, `eviction`, `management`, `offset`, `ratio`, `lanes`, `delta`, `big`, `weights`"},
          {R"({})", "missing field `name`"},
          {R"(["p"])", "ok"},
          {R"(["p", [], [], {}, 1, 2, "exclusive", null, null, null, null, null, null, null, null, null, 1])",
           "invalid length 17, expected 16 elements in sequence"},
          {R"(5)", "invalid type: integer `5`, expected struct Port"},
      },
      content_read<Record<Port>>);
  auto port = load_content<Record<Port>>(
      content_from_json(*json::parse_json(R"({"name": "p", "tags": ["b", "a", "b"], "heads": {"x": {"type": "1"}, "y": ["2", null, null, null]}})")));
  ASSERT_TRUE(port) << port.error().display();
  EXPECT_EQ(port->tags, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(port->heads.size(), 2u);
  // The same array read through a JsonValue names its own surplus text.
  EXPECT_EQ(json_value_read<Record<Switches>>("[true, null, 1]"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(content_read<Record<Switches>>("[true, null, 1]"), "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(content_read<Record<Chunk>>("[1, 2]"), "invalid length 2, expected 1 element in sequence");
}

// Keys that only buffered content can hold: positions, byte strings, other kinds.
TEST(ContentReader, KeysOfEveryKind) {
  const auto app = [](Content key, Content value) {
    std::vector<std::pair<Content, Content>> pairs;
    pairs.emplace_back(std::move(key), std::move(value));
    return read<Record<Application>>(map_of(std::move(pairs)));
  };
  EXPECT_EQ(app(Content::u64(0), text("p")), "ok");
  EXPECT_EQ(app(Content::u64(1), text("p")), "invalid value: integer `1`, expected field index 0 <= i < 1");
  EXPECT_EQ(app(Content::bytes("name"), text("p")), "ok");
  EXPECT_EQ(app(Content::bytes("na\xffme"), text("p")), "unknown field `na\xef\xbf\xbdme`, expected `name`");
  EXPECT_EQ(app(Content::boolean(true), text("p")), "invalid type: boolean `true`, expected field identifier");
  EXPECT_EQ(app(Content(), text("p")), "invalid type: null, expected field identifier");
  EXPECT_EQ(app(Content::i64(-1), text("p")), "invalid type: integer `-1`, expected field identifier");
  EXPECT_EQ(app(text("name"), Content::bytes("ok")), "ok");
  EXPECT_EQ(app(text("name"), Content::bytes("\xc3")), "invalid value: byte array, expected a string");
  EXPECT_EQ(app(text("name"), Content::f64(1e20)), "invalid type: floating point `1e20`, expected a string");
  {
    std::vector<std::pair<Content, Content>> pairs;
    pairs.emplace_back(text("name"), text("a"));
    pairs.emplace_back(Content::u64(0), text("b"));
    EXPECT_EQ(read<Record<Application>>(map_of(std::move(pairs))), "duplicate field `name`");
  }
  // A lenient record passes over a position it has no field for.
  {
    std::vector<std::pair<Content, Content>> pairs;
    pairs.emplace_back(Content::u64(5), text("x"));
    pairs.emplace_back(Content::u64(0), Content::u64(64));
    auto chunk = load_content<Record<Chunk>>(map_of(std::move(pairs)));
    ASSERT_TRUE(chunk) << chunk.error().display();
    EXPECT_EQ(chunk->chunk_size, 64u);
  }
  // Map keys are text; bytes when they are UTF-8.
  const auto labels = [](Content key) {
    std::vector<std::pair<Content, Content>> pairs;
    pairs.emplace_back(std::move(key), text("v"));
    return read<Map<Text>>(map_of(std::move(pairs)));
  };
  EXPECT_EQ(labels(Content::bytes("k")), "ok");
  EXPECT_EQ(labels(Content::bytes("\xff")), "invalid value: byte array, expected a string");
  EXPECT_EQ(labels(Content::u64(1)), "invalid type: integer `1`, expected a string");
  // A byte-string tag key and tag value.
  {
    std::vector<std::pair<Content, Content>> pairs;
    pairs.emplace_back(Content::bytes("kind"), Content::bytes("application"));
    pairs.emplace_back(text("name"), text("p"));
    EXPECT_EQ(read<Tagged<WorkflowInputSource>>(map_of(std::move(pairs))), "ok");
  }
  EXPECT_EQ(read<Tagged<WorkflowInputSource>>(Content::bytes("request")),
            "invalid type: byte array, expected internally tagged enum WorkflowInputSource");
}

// A buffered value is described as its front-end describes values: JSON
// writes null and shortest floats, YAML "unit value" and full decimals.
TEST(ContentReader, DescriptionsFollowTheFrontEnd) {
  EXPECT_EQ(json_text_read<Record<Workflow>>(R"({"update": ["indexed_scatter", null, 1e20, {}]})"),
            "update: invalid type: null, expected a string at line 1 column 47");
  EXPECT_EQ(json_text_read<Record<Workflow>>(R"({"update": ["indexed_scatter", "w", 1e20, {}]})"),
            "update: invalid type: floating point `1e20`, expected a string at line 1 column 46");
  EXPECT_EQ(yaml_read<Record<Workflow>>("update: [indexed_scatter, ~, 1e20, {}]\n"),
            "update: invalid type: unit value, expected a string");
  EXPECT_EQ(yaml_read<Record<Workflow>>("update: [indexed_scatter, w, 1e20, {}]\n"),
            "update: invalid type: floating point `100000000000000000000.0`, expected a string");
  EXPECT_EQ(yaml_read<Record<Workflow>>("update: [indexed_scatter, w, '1e20', {}]\n"), "ok");
  EXPECT_EQ(yaml_read<Record<Workflow>>("update: [indexed_scatter, w, c, {a: .inf}]\n"),
            "update: invalid type: floating point `inf`, expected a string");
  EXPECT_EQ(yaml_read<Record<Workflow>>("update: [indexed_scatter, w, c, {a: !!str 1}]\n"), "ok");
  EXPECT_EQ(yaml_read<Record<Workflow>>("update: [indexed_scatter, w, c, {a: !!int x}]\n"),
            "update[3].a: update[3].a: invalid value: string \"x\", expected an integer at line 1 column 37");
}

}  // namespace
}  // namespace talvo::metadata::testing
