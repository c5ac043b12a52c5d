// The same documents read from JSON text and from the JsonValue the text
// parses to give equal records and equal messages, except where the two
// inputs differ by nature: a tree holds each key once, has no closing
// bracket to check and no syntax for a unit variant's object form.
#include <gtest/gtest.h>

#include "talvo-json/parse.hpp"
#include "enum_schemas.hpp"

namespace talvo::metadata::testing {
namespace {

struct Differential {
  std::string text;
  // Empty when both inputs agree; otherwise each side's message.
  std::string text_message = {};
  std::string value_message = {};
};

// The text reader's message without its position.
std::string message_of(const TrackedReadError& e) { return std::get<json::JsonError>(e.cause.cause).message; }

template <class T, size_t N>
void expect_agreement(const Differential (&cases)[N]) {
  for (const Differential& c : cases) {
    auto from_text = load_json_text<Record<T>>(c.text);
    auto tree = json::parse_json(c.text);
    ASSERT_TRUE(tree) << c.text;
    auto from_value = load_json_value<Record<T>>(std::move(*tree));
    const std::string text_outcome = from_text ? "ok" : message_of(from_text.error());
    const std::string value_outcome = from_value ? "ok" : from_value.error().display();
    if (c.text_message.empty()) {
      EXPECT_EQ(text_outcome, value_outcome) << c.text;
      if (from_text && from_value) {
        EXPECT_EQ(*from_text, *from_value) << c.text;
      }
    } else {
      EXPECT_EQ(text_outcome, c.text_message) << c.text;
      EXPECT_EQ(value_outcome, c.value_message) << c.text;
    }
  }
}

TEST(Differential, JsonTextAndJsonValueAgree) {
  const Differential cases[] = {
      {R"({})"},
      {R"([])"},
      {R"({"schema_version": "v1", "model": {"attention": {"type": "gqa", "extra": {"deep": [[[1]]]}}}})"},
      {R"({"model": [{"type": "a"}, 10, 20, [true, null]]})"},
      {R"({"model": [null, null]})"},
      {R"({"ports": [{"name": "p", "dims": ["b", "a"], "tags": ["z", "a", "z"], "count": 3, "scale": 0.25}]})"},
      {R"({"ports": [["p", ["x"], [], {"h": {"type": "t"}}, 1, 2, "exclusive"]]})"},
      {R"({"ports": [{"name": "p", "heads": {"b": {"type": "1"}, "a": ["2", 4, null]}}]})"},
      {R"({"ports": [{"name": "p", "count": 4294967296}]})"},
      {R"({"ports": [{"name": "p", "count": -4}]})"},
      {R"({"ports": [{"name": "p", "count": 2.5}]})"},
      {R"({"ports": [{"name": "p", "big": 18446744073709551615, "delta": -9223372036854775808}]})"},
      {R"({"ports": [{"name": "p", "lanes": 65536}]})"},
      {R"({"ports": [{"name": 1}]})"},
      {R"({"ports": [{}]})"},
      {R"({"ports": null})"},
      {R"({"labels": []})"},
      {R"({"labels": {"a": 1}})"},
      {R"({"nope": 1})"},
      {R"({"model": {"switches": {"chunked_prefill": {"chunk_size": 8, "more": [1, 2]}}}})"},
      {R"({"model": {"switches": {"other": 1}}})"},
      {R"({"model": {"switches": [true]}})"},
      {R"({"ports": [{"name": "p", "mutation": "nope"}]})"},
      {R"({"ports": [{"name": "p", "mutation": {"exclusive": null}, "container": null}]})"},
      {R"({"ports": [{"name": "p", "mutation": {"exclusive": 3}}]})"},
      {R"({"ports": [{"name": "p", "weights": [1, 2.5, -3]}]})"},
      {R"({"ports": [{"name": "p", "weights": null}]})"},
      {R"({"ports": [{"name": "p", "weights": [null]}]})"},
      // Where the inputs differ by nature.
      {R"({"schema_version": "a", "schema_version": "b"})", "duplicate field `schema_version`", "ok"},
      {R"({"labels": {"a": 1, "a": "2"}})", "invalid type: integer `1`, expected a string", "ok"},
      {R"({"model": {"switches": [true, null, 1]}})", "trailing characters",
       "invalid length 3, expected fewer elements in array"},
      {R"({"ports": [{"name": "p", "mutation": {}}]})", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({"ports": [{"name": "p", "mutation": {"exclusive": null, "copy_on_write": null}}]})", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({"ports": [{"name": "p", "mutation": 1}]})", "expected value",
       "invalid type: integer `1`, expected string or map"},
  };
  expect_agreement<Doc>(cases);
}

// Enumerations: both inputs buffer the same tree, so tagged and untagged
// values read alike; a tree cannot repeat the tag.
TEST(Differential, EnumerationsAgree) {
  const Differential cases[] = {
      {R"({"steps": [{"kind": "sequence", "steps": [[1, "c", {"a": "b"}, {}], {"kind": 4, "output": "o"}]}]})"},
      {R"({"steps": [["loop", [], [{"output": "x", "kind": "emit", "mode": {"event": null}}], "w", 3, {"generation_eos": {}}]]})"},
      {R"({"steps": [{"kind": 0, "steps": []}]})"},
      {R"({"steps": [{"kind": "sequence", "steps": [{"kind": 7}]}]})"},
      {R"({"steps": [{"kind": "emit", "output": "o", "stream": ["f", [1, "b", ""]]}]})"},
      {R"({"steps": [{"kind": "emit", "output": "o", "mode": {}}]})"},
      {R"({"inputs": {"a": {"source": ["application"], "default": [1, "x", 2.5]}}})"},
      {R"({"inputs": {"a": {"source": {"kind": "request", "x": 1}, "parameters": {"p": 18446744073709551615}}}})"},
      {R"({"inputs": {"a": {"source": ["artifact", "p"], "default": [[1]], "role": ["opaque"]}}})"},
      {R"({"inputs": {"a": {"source": ["request"], "role": {"kind": "runtime", "version": 1, "role": "seed"}}}})"},
      {R"({"update": ["indexed_scatter", "w", "c", {"a": "b"}, {"x": "y"}]})"},
      {R"({"update": {"kind": "replace", "x": 1}})"},
      {R"({"scalar": -0.0, "implementation": ["adapter", "a", "1"]})"},
      {R"({"update": {"kind": "replace", "kind": "append"}})", "duplicate field `kind`", "ok"},
      {R"({"contract": ["f", [], false, ["shared"], [], 1]})", "trailing characters",
       "invalid length 6, expected fewer elements in array"},
  };
  expect_agreement<Workflow>(cases);
}

}  // namespace
}  // namespace talvo::metadata::testing
