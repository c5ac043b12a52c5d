// The generation section: defaults (unknown keys skipped), overrides and
// their bounds (unknown keys refused), in every form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "record_cases.hpp"
#include "talvo-metadata/generation_contract.hpp"

namespace talvo::metadata::testing {
namespace {

using G = GenerationContract;

G with_defaults(GenerationDefaults d) { return G{.defaults = d}; }
G with_override(std::string name, GenerationOverride o) {
  G g;
  g.overrides.emplace(std::move(name), std::move(o));
  return g;
}

TEST(GenerationContract, ObjectForms) {
  const std::string ov = "overrides.temperature";
  expect_record_cases<G>(
      {
          {"{}", "{}", "ok", G{}},
          {"defaults: ~\noverrides: {}\n", R"({"defaults": null, "overrides": {}})", "ok", G{}},
          {"overrides:\n", "", "ok", G{}},
          {"", R"({"overrides": null})", "overrides: invalid type: null, expected a map"},
          {"overrides: ~\n", "", "overrides: invalid type: unit value, expected a map"},
          {"overrides: []\n", R"({"overrides": []})", "overrides: invalid type: sequence, expected a map"},
          // Unknown defaults of any shape are skipped.
          {"defaults: {temperature: 0.7, top_k: 40, seed: 1, sampler: {a: [1, 2]}, stop: [x, {y: z}]}\n",
           R"({"defaults": {"temperature": 0.7, "top_k": 40, "seed": 1, "sampler": {"a": [1, 2]}, "stop": ["x"]}})",
           "ok", with_defaults({.temperature = 0.7f, .top_k = 40})},
          {"defaults: {temperature: 1, do_sample: false, top_p: ~, early_stopping: true}\n",
           R"({"defaults": {"temperature": 1, "do_sample": false, "top_p": null, "early_stopping": true}})", "ok",
           with_defaults({.do_sample = false, .temperature = 1.0f, .early_stopping = true})},
          {"defaults: {top_k: 0, num_beams: 4, num_return_sequences: 1, min_length: 0, max_length: 2048, "
           "no_repeat_ngram_size: 3, repetition_penalty: 1.1, length_penalty: -0.5, diversity_penalty: 0}\n",
           R"({"defaults": {"top_k": 0, "num_beams": 4, "num_return_sequences": 1, "min_length": 0, "max_length": 2048, )"
           R"("no_repeat_ngram_size": 3, "repetition_penalty": 1.1, "length_penalty": -0.5, "diversity_penalty": 0}})",
           "ok",
           with_defaults({.top_k = 0, .repetition_penalty = 1.1f, .num_beams = 4, .num_return_sequences = 1,
                          .min_length = 0, .max_length = 2048, .length_penalty = -0.5f, .no_repeat_ngram_size = 3,
                          .diversity_penalty = 0.0f})},
          // Past the f32 range a value becomes an infinity of its sign.
          {"defaults: {temperature: 1e39, top_p: -1e39}\n", R"({"defaults": {"temperature": 1e39, "top_p": -1e39}})",
           "ok",
           with_defaults({.temperature = std::numeric_limits<float>::infinity(),
                          .top_p = -std::numeric_limits<float>::infinity()})},
          {"defaults: {top_k: -1}\n", R"({"defaults": {"top_k": -1}})",
           "defaults.top_k: invalid value: integer `-1`, expected usize"},
          {"defaults: {top_k: 1.5}\n", R"({"defaults": {"top_k": 1.5}})",
           "defaults.top_k: invalid type: floating point `1.5`, expected usize"},
          {"", R"({"defaults": {"top_k": 2.0}})", "defaults.top_k: invalid type: floating point `2.0`, expected usize"},
          {"defaults: {temperature: '1'}\n", R"({"defaults": {"temperature": "1"}})",
           R"(defaults.temperature: invalid type: string "1", expected f32)"},
          {"defaults: {do_sample: 1}\n", R"({"defaults": {"do_sample": 1}})",
           "defaults.do_sample: invalid type: integer `1`, expected a boolean"},
          {"defaults: 0.7\n", R"({"defaults": 0.7})",
           "defaults: invalid type: floating point `0.7`, expected struct GenerationDefaults"},
          {"overrides: {temperature: {input: temp}}\n", R"({"overrides": {"temperature": {"input": "temp"}}})", "ok",
           with_override("temperature", {"temp", std::nullopt})},
          {"overrides: {temperature: {input: temp, constraint: ~}}\n",
           R"({"overrides": {"temperature": {"input": "temp", "constraint": null}}})", "ok",
           with_override("temperature", {"temp", std::nullopt})},
          {"overrides: {temperature: {}}\n", R"({"overrides": {"temperature": {}}})", ov + ": missing field `input`"},
          {"overrides: {temperature: {input: t, bound: 1}}\n",
           R"({"overrides": {"temperature": {"input": "t", "bound": 1}}})",
           ov + ".bound: unknown field `bound`, expected `input` or `constraint`"},
          // Bounds are not compared while reading.
          {"overrides: {temperature: {input: t, constraint: {minimum: 2.0, maximum: 1}}}\n",
           R"({"overrides": {"temperature": {"input": "t", "constraint": {"minimum": 2.0, "maximum": 1}}}})", "ok",
           with_override("temperature", {"t", GenerationOverrideConstraint{2.0, 1.0}})},
          {"overrides: {temperature: {input: t, constraint: {minimum: 0}}}\n",
           R"({"overrides": {"temperature": {"input": "t", "constraint": {"minimum": 0}}}})", "ok",
           with_override("temperature", {"t", GenerationOverrideConstraint{0.0, std::nullopt}})},
          {"overrides: {temperature: {input: t, constraint: {min: 0}}}\n",
           R"({"overrides": {"temperature": {"input": "t", "constraint": {"min": 0}}}})",
           ov + ".constraint.min: unknown field `min`, expected `minimum` or `maximum`"},
          {"overrides: {temperature: {input: t, constraint: {minimum: '1'}}}\n",
           R"({"overrides": {"temperature": {"input": "t", "constraint": {"minimum": "1"}}}})",
           ov + R"(.constraint.minimum: invalid type: string "1", expected f64)"},
          {"nucleus: {}\n", R"({"nucleus": {}})", "nucleus: unknown field `nucleus`, expected `defaults` or `overrides`"},
      },
      kTextAndValue);
}

TEST(GenerationContract, OverridesRunInByteOrder) {
  const char* yaml = "overrides: {top_p: {input: p}, temperature: {input: t}, Top: {input: u}, temperature: {input: t2}}\n";
  const char* json =
      R"({"overrides": {"top_p": {"input": "p"}, "temperature": {"input": "t"}, "Top": {"input": "u"}, )"
      R"("temperature": {"input": "t2"}}})";
  for (auto r : {load_yaml_text<Record<G>>(yaml)}) {
    ASSERT_TRUE(r) << r.error().display();
    std::vector<std::string> names;
    for (const auto& [name, o] : r->overrides) names.push_back(name + "=" + o.input);
    // A repeated name keeps the later entry.
    EXPECT_EQ(names, (std::vector<std::string>{"Top=u", "temperature=t2", "top_p=p"}));
  }
  auto from_json = load_json_text<Record<G>>(json);
  ASSERT_TRUE(from_json);
  EXPECT_EQ(*from_json, *load_yaml_text<Record<G>>(yaml));
  EXPECT_EQ(*from_json, *load_json_value<Record<G>>(*json::parse_json(json)));
}

TEST(GenerationContract, RepeatedKeys) {
  expect_record_cases<G>(
      {
          {"defaults: {temperature: ~, temperature: 1.0}\n", R"({"defaults": {"temperature": null, "temperature": 1.0}})",
           "defaults: duplicate field `temperature`"},
          {"defaults: {seed: 1, seed: 2}\n", R"({"defaults": {"seed": 1, "seed": 2}})", "ok", G{.defaults = {{}}}},
          {"overrides: {t: {input: a, input: b}}\n", R"({"overrides": {"t": {"input": "a", "input": "b"}}})",
           "overrides.t: duplicate field `input`"},
      },
      kText);
}

TEST(GenerationContract, ArrayForms) {
  expect_record_cases<G>(
      {
          {"", "[]", "ok", G{}},
          {"", "[[true, 0.7]]", "ok", with_defaults({.do_sample = true, .temperature = 0.7f})},
          {"", R"([null, {"temperature": ["t"]}])", "ok", with_override("temperature", {"t", std::nullopt})},
          {"", R"([null, {"temperature": ["t", [null, 2]]}])", "ok",
           with_override("temperature", {"t", GenerationOverrideConstraint{std::nullopt, 2.0}})},
          {"", R"([null, {"temperature": []}])",
           "[1].temperature: invalid length 0, expected struct GenerationOverride with 2 elements"},
          {"", "[[true, 0.7, 40, 0.9, 1.0, 1, 1, 0, 100, 1.0, 0, 0.0, false]]", "ok",
           with_defaults({.do_sample = true, .temperature = 0.7f, .top_k = 40, .top_p = 0.9f,
                          .repetition_penalty = 1.0f, .num_beams = 1, .num_return_sequences = 1, .min_length = 0,
                          .max_length = 100, .length_penalty = 1.0f, .no_repeat_ngram_size = 0,
                          .diversity_penalty = 0.0f, .early_stopping = false})},
          {"[]", "", "invalid type: sequence, expected struct GenerationContract"},
          {"defaults: [true]\n", "", "defaults: invalid type: sequence, expected struct GenerationDefaults"},
      },
      kTextAndValue);
  EXPECT_EQ(text_outcome(load_json_text<Record<G>>("[null, {}, null]")), "trailing characters");
}

}  // namespace
}  // namespace talvo::metadata::testing
