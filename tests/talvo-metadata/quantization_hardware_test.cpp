// Quantisation intent and hardware requirements in every form.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "talvo-metadata/quantization_hardware.hpp"

namespace talvo::metadata::testing {
namespace {

using Q = QuantizationIntent;
using H = HardwareRequirements;

TEST(QuantizationIntent, Forms) {
  expect_record_cases<Q>(
      {
          {"{}", "{}", "ok", Q{}},
          {"default: int4\nscheme: {group: 32}\n", R"({"default": "int4", "scheme": {"group": 32}})", "ok",
           Q{.default_precision = "int4"}},
          {"overrides: []\n", R"({"overrides": []})", "ok", Q{.overrides = std::vector<QuantizationOverride>{}}},
          {"overrides: ~\n", R"({"overrides": null})", "ok", Q{}},
          {"overrides: [{precision: fp16}]\n", R"({"overrides": [{"precision": "fp16"}]})", "ok",
           Q{.overrides = std::vector{QuantizationOverride{.precision = "fp16"}}}},
          {"overrides: [{precision: int8, layers: [-1, 3, 3], component: decoder, note: [1]}]\n",
           R"({"overrides": [{"precision": "int8", "layers": [-1, 3, 3], "component": "decoder", "note": [1]}]})", "ok",
           Q{.overrides = std::vector{QuantizationOverride{std::vector{-1, 3, 3}, "decoder", "int8"}}}},
          {"overrides: [{layers: [0]}]\n", R"({"overrides": [{"layers": [0]}]})",
           "overrides[0]: missing field `precision`"},
          {"", R"({"overrides": [{"precision": null}]})",
           "overrides[0].precision: invalid type: null, expected a string"},
          {"overrides: [{precision: p, layers: [2147483648]}]\n",
           R"({"overrides": [{"precision": "p", "layers": [2147483648]}]})",
           "overrides[0].layers[0]: invalid value: integer `2147483648`, expected i32"},
          {"overrides: [{precision: p, layers: [1.5]}]\n", R"({"overrides": [{"precision": "p", "layers": [1.5]}]})",
           "overrides[0].layers[0]: invalid type: floating point `1.5`, expected i32"},
          {"", R"({"overrides": [{"precision": "p", "layers": [1.0]}]})",
           "overrides[0].layers[0]: invalid type: floating point `1.0`, expected i32"},
          {"overrides: {precision: p}\n", R"({"overrides": {"precision": "p"}})",
           "overrides: invalid type: map, expected a sequence"},
          {"", R"({"default": 5})", "default: invalid type: integer `5`, expected a string"},
          {"default: 5\n", "", "ok", Q{.default_precision = "5"}},
          // Array forms, JSON only: every element must be there.
          {"", "[]", "invalid length 0, expected struct QuantizationIntent with 2 elements"},
          {"", R"(["int4"])", "invalid length 1, expected struct QuantizationIntent with 2 elements"},
          {"", R"(["int4", [[null, null, "fp16"]]])", "ok",
           Q{.default_precision = "int4", .overrides = std::vector{QuantizationOverride{.precision = "fp16"}}}},
          {"", R"([null, [[[1], "c"]]])", "[1][0]: invalid length 2, expected struct QuantizationOverride with 3 elements"},
          {"[int4, ~]\n", "", "invalid type: sequence, expected struct QuantizationIntent"},
      },
      kTextAndValue);
}

TEST(HardwareRequirements, Forms) {
  expect_record_cases<H>(
      {
          {"{}", "{}", "ok", H{}},
          {"gpu: {vendor: x}\n", R"({"gpu": {"vendor": "x"}})", "ok", H{}},
          {"min_memory_gb: 16\nkv_cache_memory_per_1k_tokens_mb: 0.5\n",
           R"({"min_memory_gb": 16, "kv_cache_memory_per_1k_tokens_mb": 0.5})", "ok",
           H{.min_memory_gb = 16.0f, .kv_cache_memory_per_1k_tokens_mb = 0.5f}},
          {"required_dtypes: []\nbeneficial_dtypes: ~\n", R"({"required_dtypes": [], "beneficial_dtypes": null})", "ok",
           H{.required_dtypes = std::vector<std::string>{}}},
          {"required_dtypes: [fp16, fp16]\nsupports_tensor_parallel: false\nmin_tp_degree: 0\n",
           R"({"required_dtypes": ["fp16", "fp16"], "supports_tensor_parallel": false, "min_tp_degree": 0})", "ok",
           H{.required_dtypes = std::vector<std::string>{"fp16", "fp16"}, .supports_tensor_parallel = false,
             .min_tp_degree = 0}},
          {"min_tp_degree: -2\n", R"({"min_tp_degree": -2})", "min_tp_degree: invalid value: integer `-2`, expected usize"},
          {"", R"({"min_tp_degree": 2.0})", "min_tp_degree: invalid type: floating point `2.0`, expected usize"},
          {"min_memory_gb: lots\n", R"({"min_memory_gb": "lots"})",
           R"(min_memory_gb: invalid type: string "lots", expected f32)"},
          {"", R"({"supports_tensor_parallel": "yes"})",
           R"(supports_tensor_parallel: invalid type: string "yes", expected a boolean)"},
          // Array forms, JSON only: all six elements.
          {"", "[null, null, null, null, null]", "invalid length 5, expected struct HardwareRequirements with 6 elements"},
          {"", "[null, null, null, null, null, null]", "ok", H{}},
          {"", R"([24, ["bf16"], [], 1.5, true, 2])", "ok",
           H{24.0f, std::vector<std::string>{"bf16"}, std::vector<std::string>{}, 1.5f, true, 2}},
          {"[24]\n", "", "invalid type: sequence, expected struct HardwareRequirements"},
      },
      kTextAndValue);
  expect_record_cases<H>(
      {
          {"supports_tensor_parallel: true\nsupports_tensor_parallel: true\n",
           R"({"supports_tensor_parallel": true, "supports_tensor_parallel": true})",
           "duplicate field `supports_tensor_parallel`"},
      },
      kText);
  EXPECT_EQ(text_outcome(load_json_text<Record<H>>("[null, null, null, null, null, null, null]")),
            "trailing characters");
}

}  // namespace
}  // namespace talvo::metadata::testing
