// Task profiles with pooling and sequence decoding in every form.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "talvo-metadata/task_profiles.hpp"

namespace talvo::metadata::testing {
namespace {

using T = TaskProfile;

T embedding() { return T{.kind = "embedding", .version = "v1"}; }
T with(PoolingSpec p) {
  T t = embedding();
  t.pooling = p;
  return t;
}
T with(SequenceDecodingSpec d) {
  T t{.kind = "transcription", .version = "v1"};
  t.decoding = std::move(d);
  return t;
}

// A transcription profile around the decoding spec written as `decoding`.
std::string yaml_decoding(std::string_view decoding) {
  return "kind: transcription\nversion: v1\ndecoding: " + std::string(decoding) + "\n";
}
std::string json_decoding(std::string_view decoding) {
  return R"({"kind": "transcription", "version": "v1", "decoding": )" + std::string(decoding) + "}";
}

TEST(TaskProfiles, ProfileAndPooling) {
  expect_record_cases<T>(
      {
          {"kind: embedding\nversion: v1\n", R"({"kind": "embedding", "version": "v1"})", "ok", embedding()},
          {"kind: embedding\nversion: v1\npooling: ~\ndecoding:\n",
           R"({"kind": "embedding", "version": "v1", "pooling": null, "decoding": null})", "ok", embedding()},
          {"kind: reward\nversion: '2'\nrequirement: ignorable\ngeneration_affecting: true\n"
           "outputs: {score: s, logits: l, Alpha: a}\n",
           R"({"kind": "reward", "version": "2", "requirement": "ignorable", "generation_affecting": true, )"
           R"("outputs": {"score": "s", "logits": "l", "Alpha": "a"}})",
           "ok",
           T{.kind = "reward", .version = "2", .requirement = ProfileRequirement::Ignorable,
             .outputs = {{"Alpha", "a"}, {"logits", "l"}, {"score", "s"}}, .generation_affecting = true}},
          {"version: v1\n", R"({"version": "v1"})", "missing field `kind`"},
          {"{}", "{}", "missing field `kind`"},
          {"kind: k\n", R"({"kind": "k"})", "missing field `version`"},
          {"kind: k\nversion: v\nrequirement: optional\n", R"({"kind": "k", "version": "v", "requirement": "optional"})",
           "requirement: unknown variant `optional`, expected `required` or `ignorable`"},
          {"kind: k\nversion: v\nname: x\n", R"({"kind": "k", "version": "v", "name": "x"})",
           "name: unknown field `name`, expected one of `kind`, `version`, `requirement`, `outputs`, `pooling`, "
           "`decoding`, `generation_affecting`"},
          {"", R"({"kind": "k", "version": "v", "outputs": {"logits": 1}})",
           "outputs.logits: invalid type: integer `1`, expected a string"},
          {"kind: embedding\nversion: v1\npooling: {kind: mean, axis: 1}\n",
           R"({"kind": "embedding", "version": "v1", "pooling": {"kind": "mean", "axis": 1}})", "ok",
           with(PoolingSpec{PoolingKind::Mean, 1, false})},
          {"kind: embedding\nversion: v1\npooling: {kind: last_token, axis: 0, normalize: true}\n",
           R"({"kind": "embedding", "version": "v1", "pooling": {"kind": "last_token", "axis": 0, "normalize": true}})",
           "ok", with(PoolingSpec{PoolingKind::LastToken, 0, true})},
          {"kind: embedding\nversion: v1\npooling: {kind: Mean, axis: 1}\n",
           R"({"kind": "embedding", "version": "v1", "pooling": {"kind": "Mean", "axis": 1}})",
           "pooling.kind: unknown variant `Mean`, expected one of `mean`, `max`, `cls`, `last_token`"},
          {"kind: embedding\nversion: v1\npooling: {kind: mean}\n",
           R"({"kind": "embedding", "version": "v1", "pooling": {"kind": "mean"}})", "pooling: missing field `axis`"},
          {"kind: embedding\nversion: v1\npooling: {axis: 1}\n",
           R"({"kind": "embedding", "version": "v1", "pooling": {"axis": 1}})", "pooling: missing field `kind`"},
          {"kind: embedding\nversion: v1\npooling: {normalize: true}\n",
           R"({"kind": "embedding", "version": "v1", "pooling": {"normalize": true}})", "pooling: missing field `kind`"},
          {"kind: embedding\nversion: v1\npooling: {kind: max, axis: -1}\n",
           R"({"kind": "embedding", "version": "v1", "pooling": {"kind": "max", "axis": -1}})",
           "pooling.axis: invalid value: integer `-1`, expected usize"},
          {"kind: embedding\nversion: v1\npooling: {kind: max, axis: 0.5}\n",
           R"({"kind": "embedding", "version": "v1", "pooling": {"kind": "max", "axis": 0.5}})",
           "pooling.axis: invalid type: floating point `0.5`, expected usize"},
          {"kind: embedding\nversion: v1\npooling: 3\n", R"({"kind": "embedding", "version": "v1", "pooling": 3})",
           "pooling: invalid type: integer `3`, expected struct PoolingSpec"},
          // Array forms, JSON only.
          {"", R"(["embedding", "v1", "required", {}, ["mean", 1]])", "ok", with(PoolingSpec{PoolingKind::Mean, 1, false})},
          {"", "[]", "invalid length 0, expected struct TaskProfile with 7 elements"},
          {"", R"(["k"])", "invalid length 1, expected struct TaskProfile with 7 elements"},
          {"", R"(["embedding", "v1", "required", {}, ["mean"]])",
           "[4]: invalid length 1, expected struct PoolingSpec with 3 elements"},
          {"kind: embedding\nversion: v1\npooling: [mean, 1]\n", "",
           "pooling: invalid type: sequence, expected struct PoolingSpec"},
      },
      kTextAndValue);
  expect_record_cases<T>(
      {
          {"kind: embedding\nversion: v1\npooling: ~\npooling: {kind: max, axis: 0}\n",
           R"({"kind": "embedding", "version": "v1", "pooling": null, "pooling": {"kind": "max", "axis": 0}})",
           "duplicate field `pooling`"},
      },
      kText);
  // `requirement` refuses null: JSON text finds no enumeration there at all.
  for (std::string_view json : {R"({"kind": "k", "version": "v", "requirement": null})", R"(["k", "v", null])"}) {
    const std::string at = json.front() == '{' ? "requirement: " : "[2]: ";
    EXPECT_EQ(text_outcome(load_json_text<Record<T>>(json)), at + "expected value");
    EXPECT_EQ(value_outcome(load_json_value<Record<T>>(*json::parse_json(json))),
              "invalid type: null, expected string or map");
  }
  EXPECT_EQ(text_outcome(load_yaml_text<Record<T>>("kind: k\nversion: v\nrequirement: ~\n")),
            "requirement: unknown variant `~`, expected `required` or `ignorable`");
}

TEST(TaskProfiles, SequenceDecoding) {
  const DecodingVocabulary inline_vocabulary{.source = "inline"};
  expect_record_cases<T>(
      {
          {yaml_decoding("{kind: ctc, blank_id: 0, time_axis: 1, class_axis: 2}"),
           json_decoding(R"({"kind": "ctc", "blank_id": 0, "time_axis": 1, "class_axis": 2})"), "ok",
           with(SequenceDecodingSpec{.kind = "ctc", .blank_id = 0, .time_axis = 1, .class_axis = 2})},
          {yaml_decoding("{kind: ctc, blank_id: ~, lengths: ~, vocabulary: ~, time_axis: 1, class_axis: 2}"),
           json_decoding(
               R"({"kind": "ctc", "blank_id": null, "lengths": null, "vocabulary": null, "time_axis": 1, "class_axis": 2})"),
           "ok", with(SequenceDecodingSpec{.kind = "ctc", .time_axis = 1, .class_axis = 2})},
          {yaml_decoding("{kind: ctc, blank_id: 4294967295, time_axis: 0, class_axis: 0}"),
           json_decoding(R"({"kind": "ctc", "blank_id": 4294967295, "time_axis": 0, "class_axis": 0})"), "ok",
           with(SequenceDecodingSpec{.kind = "ctc", .blank_id = 4294967295u})},
          {yaml_decoding("{kind: ctc, blank_id: 4294967296, time_axis: 0, class_axis: 0}"),
           json_decoding(R"({"kind": "ctc", "blank_id": 4294967296, "time_axis": 0, "class_axis": 0})"),
           "decoding.blank_id: invalid value: integer `4294967296`, expected u32"},
          {yaml_decoding("{}"), json_decoding("{}"), "decoding: missing field `kind`"},
          {yaml_decoding("{kind: ctc}"), json_decoding(R"({"kind": "ctc"})"), "decoding: missing field `time_axis`"},
          {yaml_decoding("{kind: ctc, time_axis: 1}"), json_decoding(R"({"kind": "ctc", "time_axis": 1})"),
           "decoding: missing field `class_axis`"},
          {"", json_decoding(R"({"kind": "ctc", "collapse_repeats": null})"),
           "decoding.collapse_repeats: invalid type: null, expected a boolean"},
          {yaml_decoding("{kind: ctc, time_axis: 1, class_axis: 2, vocabulary: {}}"),
           json_decoding(R"({"kind": "ctc", "time_axis": 1, "class_axis": 2, "vocabulary": {}})"),
           "decoding.vocabulary: missing field `source`"},
          {yaml_decoding("{kind: ctc, time_axis: 1, class_axis: 2, vocabulary: {source: inline, "
                         "tokens: [a, a, '|'], ignored_tokens: [a], word_delimiter: '|', size: 3}}"),
           json_decoding(R"({"kind": "ctc", "time_axis": 1, "class_axis": 2, "vocabulary": {"source": "inline", )"
                         R"("tokens": ["a", "a", "|"], "ignored_tokens": ["a"], "word_delimiter": "|", "size": 3}})"),
           "ok",
           with(SequenceDecodingSpec{.kind = "ctc", .time_axis = 1, .class_axis = 2,
                                     .vocabulary = DecodingVocabulary{"inline", 3, "|", {"a"}, {"a", "a", "|"}}})},
          {yaml_decoding("{kind: ctc, time_axis: 1, class_axis: 2, vocabulary: {source: inline, labels: []}}"),
           json_decoding(
               R"({"kind": "ctc", "time_axis": 1, "class_axis": 2, "vocabulary": {"source": "inline", "labels": []}})"),
           "decoding.vocabulary.labels: unknown field `labels`, expected one of `source`, `size`, `word_delimiter`, "
           "`ignored_tokens`, `tokens`"},
          // Array forms, JSON only: blank_id may be null but not left out.
          {"", json_decoding(R"(["ctc"])"), "decoding: invalid length 3, expected struct SequenceDecodingSpec with 7 elements"},
          {"", json_decoding(R"(["ctc", null, false, 1])"),
           "decoding: invalid length 4, expected struct SequenceDecodingSpec with 7 elements"},
          {"", json_decoding(R"(["ctc", null, false, 1, 2])"), "ok",
           with(SequenceDecodingSpec{.kind = "ctc", .time_axis = 1, .class_axis = 2})},
          {"", json_decoding(R"(["ctc", null, false, 1, 2, "len", ["inline"]])"), "ok",
           with(SequenceDecodingSpec{.kind = "ctc", .time_axis = 1, .class_axis = 2, .lengths = "len",
                                     .vocabulary = inline_vocabulary})},
          {"", json_decoding(R"(["ctc", null, null, 1, 2])"),
           "decoding[2]: invalid type: null, expected a boolean"},
          {"", json_decoding(R"(["ctc", null, false, 1, 2, null, []])"),
           "decoding[6]: invalid length 0, expected struct DecodingVocabulary with 5 elements"},
      },
      kTextAndValue);
  expect_record_cases<T>(
      {
          {yaml_decoding("{kind: ctc, collapse_repeats: true, collapse_repeats: true}"),
           json_decoding(R"({"kind": "ctc", "collapse_repeats": true, "collapse_repeats": true})"),
           "decoding: duplicate field `collapse_repeats`"},
      },
      kText);
}

// A profile written with nothing after its name reads as an empty mapping.
TEST(TaskProfiles, EmptyProfileInYaml) {
  auto r = load_yaml_text<Map<Record<T>>>("asr:\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(text_outcome(r), "asr: missing field `kind`");
}

}  // namespace
}  // namespace talvo::metadata::testing
