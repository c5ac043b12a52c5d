// Package facts: tokenizer, tokenizer files, special-token ids, constraint
// languages and the tool protocol, in every form.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "talvo-metadata/package_facts.hpp"

namespace talvo::metadata::testing {
namespace {

using P = PackageFacts;

P with_tokens(TokenFacts t) { return P{.tokenizer = TokenizerFacts{.special_tokens = std::move(t)}}; }
P with_tool(std::string identity, std::string version) {
  return P{.tool_protocol = ToolProtocolDeclaration{std::move(identity), std::move(version)}};
}

constexpr std::string_view kTokenKeys =
    "expected one of `pad_token_id`, `bos_token_id`, `eos_token_id`, `sep_token_id`, `decoder_start_token_id`, "
    "`image_token_id`, `video_token_id`, `audio_token_id`, `vision_start_token_id`";

TEST(PackageFacts, ObjectForms) {
  const std::string ids = "tokenizer.special_tokens.";
  expect_record_cases<P>(
      {
          {"{}", "{}", "ok", P{}},
          {"tokenizer: ~\n", R"({"tokenizer": null})", "ok", P{}},
          {"tokenizer: {}\n", R"({"tokenizer": {}})", "ok", P{.tokenizer = TokenizerFacts{}}},
          {"tokenizer: {algorithm: bpe, vocab_size: 0, byte_level: true, artifacts: [{location: tokenizer.json}]}\n",
           R"({"tokenizer": {"algorithm": "bpe", "vocab_size": 0, "byte_level": true, )"
           R"("artifacts": [{"location": "tokenizer.json"}]}})",
           "ok",
           P{.tokenizer = TokenizerFacts{.algorithm = "bpe", .vocab_size = 0, .byte_level = true,
                                         .artifacts = {TokenizerArtifact{"tokenizer.json"}}}}},
          {"tokenizer: {special_tokens: ~}\n", R"({"tokenizer": {"special_tokens": null}})", "ok",
           P{.tokenizer = TokenizerFacts{}}},
          {"tokenizer: {special_tokens: {}}\n", R"({"tokenizer": {"special_tokens": {}}})", "ok",
           with_tokens(TokenFacts{})},
          {"tokenizer: {special_tokens: {eos_token_id: [2], pad_token_id: ~}}\n",
           R"({"tokenizer": {"special_tokens": {"eos_token_id": [2], "pad_token_id": null}}})", "ok",
           with_tokens(TokenFacts{.eos_token_id = {2}})},
          {"tokenizer: {special_tokens: {eos_token_id: [2, 2, 7], bos_token_id: 4294967295, image_token_id: 0}}\n",
           R"({"tokenizer": {"special_tokens": {"eos_token_id": [2, 2, 7], "bos_token_id": 4294967295, )"
           R"("image_token_id": 0}}})",
           "ok", with_tokens(TokenFacts{.bos_token_id = 4294967295u, .eos_token_id = {2, 2, 7}, .image_token_id = 0})},
          // One end-of-sequence id is still a list.
          {"tokenizer: {special_tokens: {eos_token_id: 2}}\n", R"({"tokenizer": {"special_tokens": {"eos_token_id": 2}}})",
           ids + "eos_token_id: invalid type: integer `2`, expected a sequence"},
          {"", R"({"tokenizer": {"special_tokens": {"eos_token_id": null}}})",
           ids + "eos_token_id: invalid type: null, expected a sequence"},
          {"tokenizer: {special_tokens: {eos_token_id: ~}}\n", "",
           ids + "eos_token_id: invalid type: unit value, expected a sequence"},
          {"tokenizer:\n  special_tokens:\n    eos_token_id:\n", "", "ok", with_tokens(TokenFacts{})},
          {"tokenizer: {special_tokens: {bos_token_id: 4294967296}}\n",
           R"({"tokenizer": {"special_tokens": {"bos_token_id": 4294967296}}})",
           ids + "bos_token_id: invalid value: integer `4294967296`, expected u32"},
          {"tokenizer: {special_tokens: {eos_token_id: [1, -1]}}\n",
           R"({"tokenizer": {"special_tokens": {"eos_token_id": [1, -1]}}})",
           ids + "eos_token_id[1]: invalid value: integer `-1`, expected u32"},
          {"tokenizer: {special_tokens: {pad_token_id: 2.0}}\n",
           R"({"tokenizer": {"special_tokens": {"pad_token_id": 2.0}}})",
           ids + "pad_token_id: invalid type: floating point `2.0`, expected u32"},
          {"tokenizer: {special_tokens: {eos_token_ids: [2]}}\n",
           R"({"tokenizer": {"special_tokens": {"eos_token_ids": [2]}}})",
           ids + "eos_token_ids: unknown field `eos_token_ids`, " + std::string(kTokenKeys)},
          {"tokenizer: {special_tokens: {Pad_token_id: 0}}\n",
           R"({"tokenizer": {"special_tokens": {"Pad_token_id": 0}}})",
           ids + "Pad_token_id: unknown field `Pad_token_id`, " + std::string(kTokenKeys)},
          {"", R"({"tokenizer": {"byte_level": null}})", "tokenizer.byte_level: invalid type: null, expected a boolean"},
          {"tokenizer: {vocab_size: -1}\n", R"({"tokenizer": {"vocab_size": -1}})",
           "tokenizer.vocab_size: invalid value: integer `-1`, expected usize"},
          {"tokenizer: {tokens: {}}\n", R"({"tokenizer": {"tokens": {}}})",
           "tokenizer.tokens: unknown field `tokens`, expected one of `algorithm`, `vocab_size`, `byte_level`, "
           "`artifacts`, `special_tokens`"},
          {"tokenizer: {artifacts: [{location: a}, {}]}\n", R"({"tokenizer": {"artifacts": [{"location": "a"}, {}]}})",
           "tokenizer.artifacts[1]: missing field `location`"},
          {"tokenizer:\n  artifacts:\n    -\n", "", "tokenizer.artifacts[0]: missing field `location`"},
          {"tokenizer: {artifacts: [{location: a, path: b}]}\n",
           R"({"tokenizer": {"artifacts": [{"location": "a", "path": "b"}]}})",
           "tokenizer.artifacts[0].path: unknown field `path`, expected `location`"},
          {"constraint_languages: [{version: '1', component: c}]\n",
           R"({"constraint_languages": [{"version": "1", "component": "c"}]})",
           "constraint_languages[0]: missing field `dialect`"},
          {"constraint_languages: [{dialect: json-schema}]\n", R"({"constraint_languages": [{"dialect": "json-schema"}]})",
           "constraint_languages[0]: missing field `version`"},
          {"constraint_languages: [{dialect: lark, version: '1', component: grammar}]\n",
           R"({"constraint_languages": [{"dialect": "lark", "version": "1", "component": "grammar"}]})", "ok",
           P{.constraint_languages = {ConstraintLanguageFacts{"lark", "1", "grammar"}}}},
          {"", R"({"constraint_languages": null})", "constraint_languages: invalid type: null, expected a sequence"},
          {"tool_protocol: {identity: tagged-json, version: v1}\n",
           R"({"tool_protocol": {"identity": "tagged-json", "version": "v1"}})", "ok", with_tool("tagged-json", "v1")},
          // Identities no protocol has, and empty ones, are judged later.
          {"tool_protocol: {identity: '', version: v9}\n", R"({"tool_protocol": {"identity": "", "version": "v9"}})",
           "ok", with_tool("", "v9")},
          {"tool_protocol: {identity: zelk-xml}\n", R"({"tool_protocol": {"identity": "zelk-xml"}})",
           "tool_protocol: missing field `version`"},
          {"tool_protocol: {version: v1}\n", R"({"tool_protocol": {"version": "v1"}})",
           "tool_protocol: missing field `identity`"},
          {"tool_protocol: {}\n", R"({"tool_protocol": {}})", "tool_protocol: missing field `identity`"},
          {"tool_protocol: {identity: a, version: b, name: c}\n",
           R"({"tool_protocol": {"identity": "a", "version": "b", "name": "c"}})",
           "tool_protocol.name: unknown field `name`, expected `identity` or `version`"},
          {"", R"({"tool_protocol": {"identity": "a", "version": 1}})",
           "tool_protocol.version: invalid type: integer `1`, expected a string"},
      },
      kTextAndValue);
}

// A string field takes any YAML scalar as its text: 1, nothing, even ~.
TEST(PackageFacts, YamlScalarsAreText) {
  expect_record_cases<P>(
      {
          {"tool_protocol: {identity: tagged-json, version: 1}\n", "", "ok", with_tool("tagged-json", "1")},
          {"tool_protocol:\n  identity:\n  version: v1\n", "", "ok", with_tool("", "v1")},
          {"tool_protocol: {identity: ~, version: true}\n", "", "ok", with_tool("~", "true")},
          {"tool_protocol: {identity: [a], version: v1}\n", "",
           "tool_protocol.identity: invalid type: sequence, expected a string"},
      },
      kYaml);
}

TEST(PackageFacts, RepeatedKeys) {
  expect_record_cases<P>(
      {
          {"tokenizer: {special_tokens: {pad_token_id: ~, pad_token_id: 0}}\n",
           R"({"tokenizer": {"special_tokens": {"pad_token_id": null, "pad_token_id": 0}}})",
           "tokenizer.special_tokens: duplicate field `pad_token_id`"},
          {"tool_protocol: {identity: a, version: b, identity: a}\n",
           R"({"tool_protocol": {"identity": "a", "version": "b", "identity": "a"}})",
           "tool_protocol: duplicate field `identity`"},
      },
      kText);
}

TEST(PackageFacts, ArrayForms) {
  expect_record_cases<P>(
      {
          {"", "[]", "ok", P{}},
          {"", R"([[], [["lark", "1", "g"]]])", "ok",
           P{.tokenizer = TokenizerFacts{}, .constraint_languages = {ConstraintLanguageFacts{"lark", "1", "g"}}}},
          {"", R"([["bpe", 50000, false, [["t.json"]], [null, 1, [2]]]])", "ok",
           P{.tokenizer = TokenizerFacts{.algorithm = "bpe", .vocab_size = 50000,
                                         .artifacts = {TokenizerArtifact{"t.json"}},
                                         .special_tokens = TokenFacts{.bos_token_id = 1, .eos_token_id = {2}}}}},
          {"", R"([null, [], ["tagged-json"]])",
           "[2]: invalid length 1, expected struct ToolProtocolDeclaration with 2 elements"},
          {"", R"([{"artifacts": [[]]}])",
           "[0].artifacts[0]: invalid length 0, expected struct TokenizerArtifact with 1 element"},
          {"", R"([null, [["lark", "1"]]])",
           "[1][0]: invalid length 2, expected struct ConstraintLanguageFacts with 3 elements"},
          {"", R"([null, [], ["a", "b"]])", "ok", with_tool("a", "b")},
          {"[]", "", "invalid type: sequence, expected struct PackageFacts"},
          {"tokenizer: []\n", "", "tokenizer: invalid type: sequence, expected struct TokenizerFacts"},
          {"tokenizer: {special_tokens: []}\n", "",
           "tokenizer.special_tokens: invalid type: sequence, expected struct TokenFacts"},
      },
      kTextAndValue);
}

}  // namespace
}  // namespace talvo::metadata::testing
