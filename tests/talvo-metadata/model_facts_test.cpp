// The model section: ModelCapabilities, AttentionConfig, KeySequenceLengthsSpec,
// RuntimeConfigurable and ChunkedPrefillConfig in every form.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "talvo-metadata/model_facts.hpp"

namespace talvo::metadata::testing {
namespace {

using Model = ModelCapabilities;

AttentionConfig attention(std::string type) { return AttentionConfig{.type = std::move(type)}; }

TEST(ModelFacts, ObjectForms) {
  expect_record_cases<Model>(
      {
          {"{}", "{}", "ok", Model{}},
          {"vocab_size: 32000\n", R"({"vocab_size": 32000})", "ok", Model{.vocab_size = 32000}},
          {"attention: ~\n", R"({"attention": null})", "ok", Model{}},
          {"attention:\n", "", "ok", Model{}},
          {"attention: {}\n", R"({"attention": {}})", "attention: missing field `type`"},
          {"attention: {head_dim: 64}\n", R"({"attention": {"head_dim": 64}})", "attention: missing field `type`"},
          // A key that differs in case is an unknown key, skipped.
          {"attention: {Type: gqa}\n", R"({"attention": {"Type": "gqa"}})", "attention: missing field `type`"},
          {"attention: {type: gqa, sliding_window: 0, head_dim: 0, sink_tokens: 4}\n",
           R"({"attention": {"type": "gqa", "sliding_window": 0, "head_dim": 0, "sink_tokens": 4}})", "ok",
           Model{.attention = AttentionConfig{.type = "gqa", .head_dim = 0, .sliding_window = 0, .sink_tokens = 4}}},
          // Unknown keys of any shape are skipped everywhere but runtime_configurable.
          {"future: {a: [1, {b: c}]}\nattention: {type: mha, extra: [x, {y: z}]}\n",
           R"({"future": {"a": [1, {"b": "c"}]}, "attention": {"type": "mha", "extra": [1, {"y": null}]}})", "ok",
           Model{.attention = attention("mha")}},
          {"attention: {type: mha, key_sequence_lengths: {scalar_broadcast: unit_batch, later: [1]}}\n",
           R"({"attention": {"type": "mha", "key_sequence_lengths": {"scalar_broadcast": "unit_batch", "later": [1]}}})",
           "ok",
           Model{.attention = AttentionConfig{
                     .type = "mha",
                     .key_sequence_lengths = KeySequenceLengthsSpec{SequenceLengthScalarBroadcast::UnitBatch}}}},
          {"attention: {type: mha, key_sequence_lengths: {}}\n",
           R"({"attention": {"type": "mha", "key_sequence_lengths": {}}})", "ok",
           Model{.attention = AttentionConfig{.type = "mha", .key_sequence_lengths = KeySequenceLengthsSpec{}}}},
          {"attention: {type: mha, key_sequence_lengths: {scalar_broadcast: unit-batch}}\n",
           R"({"attention": {"type": "mha", "key_sequence_lengths": {"scalar_broadcast": "unit-batch"}}})",
           "attention.key_sequence_lengths.scalar_broadcast: unknown variant `unit-batch`, expected `unit_batch`"},
          {"runtime_configurable: {chunked_prefill: {chunk_size: 0, later: {a: 1}}}\n",
           R"({"runtime_configurable": {"chunked_prefill": {"chunk_size": 0, "later": {"a": 1}}}})", "ok",
           Model{.runtime_configurable = RuntimeConfigurable{.chunked_prefill = ChunkedPrefillConfig{0}}}},
          {"runtime_configurable: {prefix_cache: ~, chunked_prefill: {}}\n",
           R"({"runtime_configurable": {"prefix_cache": null, "chunked_prefill": {}}})", "ok",
           Model{.runtime_configurable = RuntimeConfigurable{.chunked_prefill = ChunkedPrefillConfig{}}}},
          // A chunk size beside the switches instead of under chunked_prefill.
          {"runtime_configurable: {prefix_cache: true, chunked_prefill: {}, chunk_size: 512}\n",
           R"({"runtime_configurable": {"prefix_cache": true, "chunked_prefill": {}, "chunk_size": 512}})",
           "runtime_configurable.chunk_size: unknown field `chunk_size`, expected `prefix_cache` or `chunked_prefill`"},
          {"runtime_configurable: {later: [1]}\n", R"({"runtime_configurable": {"later": [1]}})",
           "runtime_configurable.later: unknown field `later`, expected `prefix_cache` or `chunked_prefill`"},
          {"vocab_size: 0\n", R"({"vocab_size": 0})", "ok", Model{.vocab_size = 0}},
          {"vocab_size: -1\n", R"({"vocab_size": -1})",
           "vocab_size: invalid value: integer `-1`, expected usize"},
          {"", R"({"vocab_size": 2.0})", "vocab_size: invalid type: floating point `2.0`, expected usize"},
          {"vocab_size: 2.0\n", "", "vocab_size: invalid type: floating point `2.0`, expected usize"},
          {"", R"({"runtime_configurable": {"prefix_cache": 1}})",
           "runtime_configurable.prefix_cache: invalid type: integer `1`, expected a boolean"},
          {"runtime_configurable: {prefix_cache: yes please}\n", "",
           R"(runtime_configurable.prefix_cache: invalid type: string "yes please", expected a boolean)"},
          {"attention: mha\n", R"({"attention": "mha"})",
           R"(attention: invalid type: string "mha", expected struct AttentionConfig)"},
          {"attention: {type: [mha]}\n", R"({"attention": {"type": ["mha"]}})",
           "attention.type: invalid type: sequence, expected a string"},
      },
      kTextAndValue);
}

// A JsonValue holds each key once, so repeats are a matter of text.
TEST(ModelFacts, RepeatedKeys) {
  expect_record_cases<Model>(
      {
          {"vocab_size: 2\nvocab_size: 2\n", R"({"vocab_size": 2, "vocab_size": 2})", "duplicate field `vocab_size`"},
          {"attention: ~\nattention: {type: mha}\n", R"({"attention": null, "attention": {"type": "mha"}})",
           "duplicate field `attention`"},
          {"attention: {type: a, head_dim: 1, head_dim: ~}\n",
           R"({"attention": {"type": "a", "head_dim": 1, "head_dim": null}})", "attention: duplicate field `head_dim`"},
      },
      kText);
}

// Array forms exist in JSON only. A member that may end early does not stop
// the walk: a short array names the next member that may not.
TEST(ModelFacts, ArrayForms) {
  const Model four{.max_sequence_length = 4096, .vocab_size = 32000,
                   .runtime_configurable = RuntimeConfigurable{.prefix_cache = true}};
  expect_record_cases<Model>(
      {
          {"", "[]", "invalid length 0, expected struct ModelCapabilities with 6 elements"},
          {"", "[null]", "invalid length 1, expected struct ModelCapabilities with 6 elements"},
          {"", "[null, 4096]", "invalid length 3, expected struct ModelCapabilities with 6 elements"},
          {"", "[null, 4096, 32000]", "invalid length 3, expected struct ModelCapabilities with 6 elements"},
          {"", R"([null, 4096, 32000, {"prefix_cache": true}])", "ok", four},
          {"", R"([null, 4096, 32000, [true, null], null, null])", "ok", four},
          {"", R"([["gqa", 8, 32, 128, null, null], null, null, null])",
           "[0]: invalid length 7, expected struct AttentionConfig with 8 elements"},
          {"", R"([["gqa", 8, 32, 128, null, null, null], null, null, null])",
           "[0]: invalid length 7, expected struct AttentionConfig with 8 elements"},
          {"", R"([["gqa", 8, 32, 128, 4096, 4, [], "dense"], null, null, null])", "ok",
           Model{.attention = AttentionConfig{.type = "gqa",
                                              .num_kv_heads = 8,
                                              .num_attention_heads = 32,
                                              .head_dim = 128,
                                              .sliding_window = 4096,
                                              .sink_tokens = 4,
                                              .key_sequence_lengths = KeySequenceLengthsSpec{},
                                              .fallback_behavior = "dense"}}},
          {"", R"({"attention": ["gqa", 8, 32, 128, 4096, 4, ["unit_batch"], "dense"]})", "ok"},
          {"", R"({"runtime_configurable": [null, []]})",
           "runtime_configurable[1]: invalid length 0, expected struct ChunkedPrefillConfig with 1 element"},
          {"", R"({"runtime_configurable": [true]})",
           "runtime_configurable: invalid length 1, expected struct RuntimeConfigurable with 2 elements"},
          {"", R"({"runtime_configurable": [null, [null]]})", "ok",
           Model{.runtime_configurable = RuntimeConfigurable{.chunked_prefill = ChunkedPrefillConfig{}}}},
          {"", R"({"attention": [7]})", "attention[0]: invalid type: integer `7`, expected a string"},
      },
      kTextAndValue);
  // One value too many: the text reader wants the closing bracket.
  EXPECT_EQ(text_outcome(load_json_text<Record<Model>>("[null, null, null, null, null, null, 1]")),
            "trailing characters");
  EXPECT_EQ(value_outcome(load_json_value<Record<Model>>(*json::parse_json("[null, null, null, null, null, null, 1]"))),
            "invalid length 7, expected fewer elements in array");
  // YAML has no array form.
  expect_record_cases<Model>(
      {
          {"[]", "", "invalid type: sequence, expected struct ModelCapabilities"},
          {"attention: [gqa]\n", "", "attention: invalid type: sequence, expected struct AttentionConfig"},
          {"attention: {type: a, key_sequence_lengths: []}\n", "",
           "attention.key_sequence_lengths: invalid type: sequence, expected struct KeySequenceLengthsSpec"},
          {"runtime_configurable: [true, ~]\n", "",
           "runtime_configurable: invalid type: sequence, expected struct RuntimeConfigurable"},
          {"runtime_configurable: {chunked_prefill: []}\n", "",
           "runtime_configurable.chunked_prefill: invalid type: sequence, expected struct ChunkedPrefillConfig"},
          {"7\n", "7", "invalid type: integer `7`, expected struct ModelCapabilities"},
          // A key that is no text fails even where unknown keys are skipped.
          {"{[a]: 1}\n", "", "invalid type: sequence, expected field identifier"},
          {"attention: {type: a, {b: c}: 1}\n", "", "attention.?: invalid type: map, expected field identifier"},
      },
      kText);
}

// The one-variant enumeration in the forms a unit enumeration takes.
TEST(ModelFacts, ScalarBroadcastForms) {
  const auto broadcast = [](std::string_view inner) {
    return std::string(R"({"attention": {"type": "a", "key_sequence_lengths": {"scalar_broadcast": )") +
           std::string(inner) + "}}}";
  };
  const Model unit_batch{.attention = AttentionConfig{
                             .type = "a",
                             .key_sequence_lengths = KeySequenceLengthsSpec{SequenceLengthScalarBroadcast::UnitBatch}}};
  const std::string at = "attention.key_sequence_lengths.scalar_broadcast: ";
  expect_record_cases<Model>(
      {
          {"attention: {type: a, key_sequence_lengths: {scalar_broadcast: unit_batch}}", broadcast(R"("unit_batch")"),
           "ok", unit_batch},
          {"attention: {type: a, key_sequence_lengths: {scalar_broadcast: !unit_batch }}",
           broadcast(R"({"unit_batch": null})"), "ok", unit_batch},
          {"", broadcast("null"), "ok",
           Model{.attention = AttentionConfig{.type = "a", .key_sequence_lengths = KeySequenceLengthsSpec{}}}},
          {"", broadcast(R"("Unit_batch")"), at + "unknown variant `Unit_batch`, expected `unit_batch`"},
      },
      kTextAndValue);
  expect_record_cases<Model>(
      {
          {"attention: {type: a, key_sequence_lengths: {scalar_broadcast: {unit_batch: ~}}}", "",
           at + "invalid type: map, expected a YAML tag starting with '!'"},
          {"attention: {type: a, key_sequence_lengths: {scalar_broadcast: !other }}", "",
           at + "unknown variant `other`, expected `unit_batch`"},
      },
      kText);
  EXPECT_EQ(value_outcome(load_json_value<Record<Model>>(*json::parse_json(broadcast("1")))),
            "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(value_outcome(load_json_value<Record<Model>>(*json::parse_json(broadcast("{}")))),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_outcome(load_json_value<Record<Model>>(*json::parse_json(broadcast(R"({"unit_batch": 1})")))),
            "invalid type: integer `1`, expected unit");
}

}  // namespace
}  // namespace talvo::metadata::testing
