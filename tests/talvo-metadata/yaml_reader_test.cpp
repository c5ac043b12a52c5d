// The YAML front-end: node forms, the core schema, messages with both the key
// path and the YAML reader's own path text, aliases and their limits.
#include <gtest/gtest.h>

#include <cmath>

#include "test_schemas.hpp"

namespace talvo::metadata::testing {
namespace {

template <class T>
void expect_yaml(const std::vector<Case>& cases) {
  expect_cases(cases, yaml_outcome<T>);
}

TEST(YamlReader, ReadsTheSameDocumentAsJsonText) {
  auto from_yaml = load_yaml_text<Record<Doc>>(R"(schema_version: "v1.2"
model:
  attention: {type: gqa, num_kv_heads: 8, mutation: exclusive}
  max_sequence_length: 4096
ports:
  - name: p
    dims: [batch, "1"]
    heads:
      h: {type: mha}
labels:
  b: x
  a: 'y'
)");
  auto from_json = load_json_text<Record<Doc>>(
      R"({"schema_version": "v1.2", "model": {"attention": {"type": "gqa", "num_kv_heads": 8, "mutation": "exclusive"},)"
      R"( "max_sequence_length": 4096}, "ports": [{"name": "p", "dims": ["batch", "1"], "heads": {"h": {"type": "mha"}}}],)"
      R"( "labels": {"b": "x", "a": "y"}})");
  ASSERT_TRUE(from_yaml) << from_yaml.error().display();
  ASSERT_TRUE(from_json) << from_json.error().display();
  EXPECT_EQ(*from_yaml, *from_json);
}

TEST(YamlReader, DocumentBoundaries) {
  expect_yaml<Doc>({
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"---\n", "ok"},
      {"schema_version: v1\n---\nschema_version: v2\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"- a\n", "invalid type: sequence, expected struct Doc"},
      {"5\n", "invalid type: integer `5`, expected struct Doc"},
      // Text after the document's root node starts another document.
      {"{schema_version: v1} x\n", "deserializing from YAML containing more than one document is not supported"},
      // A parse failure ends the events; the read that runs into it reports it.
      {"schema_version: v1\nlabels: {a: b\n",
       "labels.?: did not find expected ',' or '}' at line 3 column 1, while parsing a flow mapping at line 2 column 9"},
  });
}

// A failure names its place twice: the key path, then the YAML path text.
TEST(YamlReader, MessagesCarryBothPaths) {
  expect_yaml<Doc>({
      {"model:\n  switches:\n    foo: 1\n",
       "model.switches.foo: model.switches: unknown field `foo`, expected `prefix_cache` or `chunked_prefill` "
       "at line 3 column 5"},
      {"model:\n  vocab: 1\n  vocab: 2\n", "model: model: duplicate field `vocab` at line 2 column 3"},
      {"schema_version: a\nschema_version: b\n", "duplicate field `schema_version`"},
      {"ports:\n  - name: a\n  - dims: [x]\n", "ports[1]: ports[1]: missing field `name` at line 3 column 5"},
      {"ports:\n  - name: a\n    heads: {h: {type: [x]}}\n",
       "ports[0].heads.h.type: ports[0].heads.h.type: invalid type: sequence, expected a string at line 3 column 23"},
      {"- x\n", "invalid type: sequence, expected struct Doc"},
      {"model: {max_sequence_length: -3}\n",
       "model.max_sequence_length: model.max_sequence_length: invalid value: integer `-3`, expected usize at line 1 "
       "column 30"},
  });
}

// Under a root sequence the YAML path text starts with a dot.
TEST(YamlReader, PathTextUnderARootSequence) {
  auto r = load_yaml_text<List<Record<Attention>>>("- {type: a}\n- {type: b, num_kv_heads: x}\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "[1].num_kv_heads: .[1].num_kv_heads: invalid type: string \"x\", expected usize at line 2 column 27");
}

// A structure written with nothing after its colon reads as an empty mapping;
// empty quotes, a tilde or null are values of the wrong kind.
TEST(YamlReader, EmptyValuesAndNulls) {
  expect_yaml<Doc>({
      {"ports:\n  - name: p\n    heads:\n      h:\n",
       "ports[0].heads.h: ports[0].heads.h: missing field `type` at line 4 column 9"},
      {"ports:\n  - name: p\n    heads:\n      h: ''\n",
       "ports[0].heads.h: ports[0].heads.h: invalid type: string \"\", expected struct Attention at line 4 column 10"},
      {"ports:\n  - name: p\n    heads:\n      h: ~\n",
       "ports[0].heads.h: ports[0].heads.h: invalid type: unit value, expected struct Attention at line 4 column 10"},
      {"ports:\n  - name: p\n    heads:\n      h: null\n",
       "ports[0].heads.h: ports[0].heads.h: invalid type: unit value, expected struct Attention at line 4 column 10"},
      {"model:\n  switches:\n", "ok"},
      {"model:\n  switches: ~\n", "ok"},
      {"model:\n  switches: Null\n", "ok"},
      {"model:\n  switches: NULL\n", "ok"},
      {"model:\n  switches: 'null'\n",
       "model.switches: model.switches: invalid type: string \"null\", expected struct Switches at line 2 column 13"},
      {"model:\n  switches: [true, null]\n",
       "model.switches: model.switches: invalid type: sequence, expected struct Switches at line 2 column 13"},
      {"schema_version: !!null ~\n", "ok"},
      {"schema_version: !!null x\n", "schema_version: invalid value: string \"x\", expected null"},
      {"labels:\n", "ok"},
      {"labels: ~\n", "labels: labels: invalid type: unit value, expected a map at line 1 column 9"},
      {"ports:\n", "ok"},
      {"ports: null\n", "ports: ports: invalid type: unit value, expected a sequence at line 1 column 8"},
  });
  auto empty = load_yaml_text<Record<Doc>>("model:\n  switches:\n");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->model->switches.has_value());
}

// Any scalar is text: a plain 2, the word null, a tilde.
TEST(YamlReader, TextTakesAnyScalar) {
  auto doc = load_yaml_text<Record<Doc>>(
      "schema_version: 2\nports:\n  - name: null\n  - name: ~\n  - name: 'x y'\n  - name: |\n      a\n      b\n");
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(doc->schema_version, "2");
  ASSERT_EQ(doc->ports.size(), 4u);
  EXPECT_EQ(doc->ports[0].name, "null");
  EXPECT_EQ(doc->ports[1].name, "~");
  EXPECT_EQ(doc->ports[2].name, "x y");
  EXPECT_EQ(doc->ports[3].name, "a\nb\n");
  expect_yaml<Doc>({{"schema_version: [a]\n",
                     "schema_version: schema_version: invalid type: sequence, expected a string at line 1 column 17"}});
}

// A scalar names the variant, or a "!name" tag on a node whose content is
// empty or a null word; untagged mappings are refused.
TEST(YamlReader, UnitEnumerations) {
  for (const char* form : {"copy_on_write", "'copy_on_write'", "!copy_on_write", "!copy_on_write ~"}) {
    auto p = load_yaml_text<Record<Port>>(std::string("name: p\nmutation: ") + form + "\n");
    ASSERT_TRUE(p) << form << ": " << p.error().display();
    EXPECT_EQ(p->mutation, Mutation::CopyOnWrite) << form;
  }
  expect_yaml<Port>({
      {"name: p\nmutation: {copy_on_write: }\n",
       "mutation: mutation: invalid type: map, expected a YAML tag starting with '!' at line 2 column 11"},
      {"name: p\nmutation: !copy_on_write x\n",
       "mutation.copy_on_write: mutation: invalid value: string \"x\", expected null at line 2 column 11"},
      {"name: p\nmutation: !copy_on_write [1]\n",
       "mutation.copy_on_write: mutation: invalid type: sequence, expected unit at line 2 column 11"},
      {"name: p\nmutation: !shared\n",
       "mutation: mutation: unknown variant `shared`, expected `exclusive` or `copy_on_write` at line 2 column 11"},
      {"name: p\ncontainer: mp3\n",
       "container: container: unknown variant `mp3`, expected `raw` or `wav` at line 2 column 12"},
      {"name: p\neviction: fifo\n", "eviction: eviction: unknown variant `fifo`, expected `lru` at line 2 column 11"},
      {"name: p\nmanagement: x\n",
       "management: management: unknown variant `x`, expected one of `workflow`, `runtime`, `external` at line 2 "
       "column 13"},
      {"name: p\ncontainer: ~\n", "ok"},
  });
}

TEST(YamlReader, KeysAreMatchedAsWritten) {
  expect_yaml<Doc>({
      {"'schema_version': a\n", "ok"},
      {"\"schema_version\": a\n", "ok"},
      {"? |-\n  schema_version\n: a\n", "ok"},
      {"Schema_version: a\n",
       "Schema_version: unknown field `Schema_version`, expected one of `schema_version`, `model`, `ports`, "
       "`labels`"},
      {"'': a\n", ": unknown field ``, expected one of `schema_version`, `model`, `ports`, `labels`"},
      {"model:\n  switches:\n    1: true\n",
       "model.switches.1: model.switches: unknown field `1`, expected `prefix_cache` or `chunked_prefill` at line 3 "
       "column 5"},
      {"model:\n  1: true\n  null: 2\n  '': 3\n", "ok"},  // skipped
      {"model:\n  [a, b]: 1\n", "model.?: model: invalid type: sequence, expected field identifier at line 2 column 3"},
      {"model:\n  attention:\n    {a: 1}: 1\n",
       "model.attention.?: model.attention: invalid type: map, expected field identifier at line 3 column 5"},
      {"labels:\n  [a]: x\n", "labels.?: labels: invalid type: sequence, expected a string at line 2 column 3"},
      // A key given through an alias is the anchored text; the YAML path
      // text cannot name it.
      {"labels: {a: &k model}\n*k : {vocab: x}\n",
       "model.vocab: ?.vocab: invalid type: string \"x\", expected usize at line 2 column 14"},
  });
}

TEST(YamlReader, SkippedValuesAndLenientRecords) {
  std::string deep = "model:\n  attention:\n    extra: ";
  for (int i = 0; i < 300; ++i) deep += "{a: [";
  deep += "1";
  for (int i = 0; i < 300; ++i) deep += "]}";
  deep += "\n    type: gqa\n";
  auto doc = load_yaml_text<Record<Doc>>(deep);
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(doc->model->attention->type, "gqa");
  expect_yaml<Doc>({
      {"ports:\n  - name: p\n    extra: {a: {b: 1}}\n",
       "ports[0].extra: ports[0]: unknown field `extra`, expected one of `name`, `dims`, `tags`, `heads`, `count`, "
       "`scale`, `mutation`, `container`, `eviction`, `management`, `offset`, `ratio`, `lanes`, `delta`, `big`, "
       "`weights` at line 3 column 5"},
      {"model:\n  extra: *nowhere\n", "model.extra: unknown anchor at line 2 column 10"},
      {"model:\n  extra: [a, b\n",
       "model.extra: did not find expected ',' or ']' at line 3 column 1, while parsing a flow sequence at line 2 "
       "column 10"},
  });
}

TEST(YamlReader, CoreSchemaScalars) {
  auto p = load_yaml_text<Record<Port>>(
      "name: p\ncount: 0x10\nlanes: 0o17\ndelta: -0b101\nratio: .inf\nscale: 2\nweights: [1.5, -.INF, 1e39, .nan]\n");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->count, 16u);
  EXPECT_EQ(p->lanes, 15u);
  EXPECT_EQ(p->delta, -5);
  EXPECT_EQ(p->ratio, INFINITY);
  EXPECT_EQ(p->scale, 2.0f);
  EXPECT_EQ((*p->weights)[1], -INFINITY);
  EXPECT_EQ((*p->weights)[2], INFINITY);
  EXPECT_TRUE(std::isnan((*p->weights)[3]));
  expect_yaml<Port>({
      {"name: p\ncount: 007\n", "count: count: invalid type: string \"007\", expected u32 at line 2 column 8"},
      {"name: p\ncount: '5'\n", "count: count: invalid type: string \"5\", expected u32 at line 2 column 8"},
      {"name: p\ncount: 1e3\n", "count: count: invalid type: floating point `1000.0`, expected u32 at line 2 column 8"},
      {"name: p\ncount: 1e20\n",
       "count: count: invalid type: floating point `100000000000000000000.0`, expected u32 at line 2 column 8"},
      {"name: p\ncount: true\n", "count: count: invalid type: boolean `true`, expected u32 at line 2 column 8"},
      {"name: p\ncount: ~\n", "count: count: invalid type: unit value, expected u32 at line 2 column 8"},
      {"name: p\ncount: !!int x\n", "count: count: invalid value: string \"x\", expected an integer at line 2 column 8"},
      {"name: p\ncount: !!str 5\n", "count: count: invalid type: string \"5\", expected u32 at line 2 column 8"},
      {"name: p\ncount: 4294967296\n", "count: count: invalid value: integer `4294967296`, expected u32 at line 2 column 8"},
      {"name: p\nbig: 18446744073709551616\n",
       "big: big: invalid value: integer `18446744073709551616` as u128, expected u64 at line 2 column 6"},
      {"name: p\nbig: -18446744073709551616\n",
       "big: big: invalid value: integer `-18446744073709551616` as i128, expected u64 at line 2 column 6"},
      {"name: p\nratio: 12e\n", "ratio: ratio: invalid type: string \"12e\", expected f64 at line 2 column 8"},
      {"name: p\nmutation: 1\n",
       "mutation: mutation: unknown variant `1`, expected `exclusive` or `copy_on_write` at line 2 column 11"},
  });
}

TEST(YamlReader, ContainersAndAliases) {
  auto doc = load_yaml_text<Record<Doc>>(
      "labels: {a: &x hi, b: *x}\nports:\n  - &p {name: a, tags: [b, a, b]}\n  - *p\n");
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(doc->labels.at("b"), "hi");
  ASSERT_EQ(doc->ports.size(), 2u);
  EXPECT_EQ(doc->ports[1], doc->ports[0]);
  EXPECT_EQ(doc->ports[1].tags, (std::set<std::string>{"a", "b"}));
  auto twice = load_yaml_text<Record<Doc>>("labels:\n  b: 1\n  a: 2\n  b: 3\n");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->labels, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
}

// Alias bombs stop at the repetition limit instead of expanding.
TEST(YamlReader, AliasExpansionIsBounded) {
  std::string bomb = "kids:\n  - &a0 {kids: []}\n";
  for (int level = 1; level <= 8; ++level) {
    bomb += "  - &a" + std::to_string(level) + " {kids: [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ", *a" : "*a") + std::to_string(level - 1);
    bomb += "]}\n";
  }
  const std::string outcome = yaml_outcome<Node>(bomb);
  EXPECT_NE(outcome.find("repetition limit exceeded"), std::string::npos) << outcome;
  // A few references are read as often as they are written.
  auto few = load_yaml_text<Record<Node>>("kids: [&a {kids: [{}, {}]}, *a, *a]\n");
  ASSERT_TRUE(few);
  EXPECT_EQ(few->kids.size(), 3u);
  EXPECT_EQ(few->kids[2].kids.size(), 2u);
}

// 128 nested mappings and sequences read; the 129th fails.
TEST(YamlReader, NestingBudget) {
  auto nodes = [](int n, const char* innermost) {
    std::string s;
    for (int i = 1; i < n; ++i) s += "{kids: [";
    s += innermost;
    for (int i = 1; i < n; ++i) s += "]}";
    return s;
  };
  EXPECT_EQ(yaml_outcome<Node>(nodes(64, "{kids: []}")), "ok");  // 128 levels
  const std::string outcome = yaml_outcome<Node>(nodes(65, "{}"));  // 129 levels
  EXPECT_NE(outcome.find("recursion limit exceeded at line 1 column 513"), std::string::npos) << outcome;
}

}  // namespace
}  // namespace talvo::metadata::testing
