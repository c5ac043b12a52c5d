// Internally tagged enumerations read from a JsonValue and from buffered
// content: the same forms as text, except that inside buffered content a tag
// may name the variant by its position.
#include <gtest/gtest.h>

#include "enum_schemas.hpp"

namespace talvo::metadata::testing {
namespace {

struct InputKinds {
  std::string text;
  std::string from_value;    // read through a JsonValue
  std::string from_content;  // read from the value buffered first
};

template <class R>
void expect_inputs(const std::vector<InputKinds>& cases) {
  for (const InputKinds& c : cases) {
    EXPECT_EQ(json_value_read<R>(c.text), c.from_value) << c.text;
    EXPECT_EQ(content_read<R>(c.text), c.from_content) << c.text;
  }
}

TEST(TaggedValue, FormsOfWorkflowInputSource) {
  const std::string any_tag = "one of `request`, `application`, `literal`, `artifact`";
  expect_inputs<Tagged<WorkflowInputSource>>({
      {R"({"kind": "request"})", "ok", "ok"},
      {R"({"extra": 1, "kind": "request", "more": [1, {"a": null}]})", "ok", "ok"},
      {R"(["request"])", "ok", "ok"},
      {R"(["request", 1])", "invalid length 1, expected 0 elements in sequence",
       "invalid length 1, expected 0 elements in sequence"},
      {R"(["request", 1, 2])", "invalid length 2, expected 0 elements in sequence",
       "invalid length 2, expected 0 elements in sequence"},
      {R"({"name": "p", "kind": "application"})", "ok", "ok"},
      {R"(["application", "p"])", "ok", "ok"},
      {R"(["application"])", "invalid length 0, expected struct variant WorkflowInputSource::Application with 1 element",
       "invalid length 0, expected struct variant WorkflowInputSource::Application with 1 element"},
      {R"(["application", "a", "b"])", "invalid length 2, expected 1 element in sequence",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"kind": "application"})", "missing field `name`", "missing field `name`"},
      // Entries stay in document order: the first unknown key is the one reported.
      {R"({"b": 1, "kind": "application", "a": 2})", "unknown field `b`, expected `name`",
       "unknown field `b`, expected `name`"},
      {R"({"kind": "application", "bogus": 1})", "unknown field `bogus`, expected `name`",
       "unknown field `bogus`, expected `name`"},
      {R"({"kind": "application", "Name": "p"})", "unknown field `Name`, expected `name`",
       "unknown field `Name`, expected `name`"},
      {R"({"kind": "application", "name": null})", "invalid type: null, expected a string",
       "invalid type: null, expected a string"},
      {R"({})", "missing field `kind`", "missing field `kind`"},
      {R"([])", "missing field `kind`", "missing field `kind`"},
      {R"({"Kind": "request"})", "missing field `kind`", "missing field `kind`"},
      {R"({"kind": "Request"})", "unknown variant `Request`, expected " + any_tag,
       "unknown variant `Request`, expected " + any_tag},
      {R"({"kind": null})", "invalid type: null, expected variant identifier",
       "invalid type: null, expected variant identifier"},
      {R"({"kind": true})", "invalid type: boolean `true`, expected variant identifier",
       "invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind": -1})", "invalid type: integer `-1`, expected variant identifier",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind": 1.0})", "invalid type: floating point `1.0`, expected variant identifier",
       "invalid type: floating point `1.0`, expected variant identifier"},
      // A position names the variant inside a buffer only.
      {R"({"kind": 1, "name": "p"})", "invalid type: integer `1`, expected variant identifier", "ok"},
      {R"([3, "path"])", "invalid type: integer `3`, expected variant identifier", "ok"},
      {R"({"kind": 4})", "invalid type: integer `4`, expected variant identifier",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"(null)", "invalid type: null, expected internally tagged enum WorkflowInputSource",
       "invalid type: null, expected internally tagged enum WorkflowInputSource"},
      {R"("request")", "invalid type: string \"request\", expected internally tagged enum WorkflowInputSource",
       "invalid type: string \"request\", expected internally tagged enum WorkflowInputSource"},
      {R"(3)", "invalid type: integer `3`, expected internally tagged enum WorkflowInputSource",
       "invalid type: integer `3`, expected internally tagged enum WorkflowInputSource"},
  });
}

TEST(TaggedValue, UnitFieldlessAndDefaultedVariants) {
  expect_inputs<Tagged<StateUpdateWire>>({
      {R"({"kind": "replace"})", "ok", "ok"},
      {R"(["append"])", "ok", "ok"},
      {R"({"kind": "replace", "capacity": 4})", "unknown field `capacity`, there are no fields",
       "unknown field `capacity`, there are no fields"},
      {R"(["replace", "x"])", "invalid length 1, expected 0 elements in sequence",
       "invalid length 1, expected 0 elements in sequence"},
      {R"(["indexed_scatter", "w", "c"])",
       "invalid length 2, expected struct variant StateUpdateWire::IndexedScatter with 4 elements",
       "invalid length 2, expected struct variant StateUpdateWire::IndexedScatter with 4 elements"},
      {R"(["indexed_scatter", "w", "c", {"a": "b"}])", "ok", "ok"},
      {R"({"kind": "indexed_scatter", "write_indices": "w", "capacity": "c", "write_indices_ports": []})",
       "invalid type: sequence, expected a map", "invalid type: sequence, expected a map"},
  });
  expect_inputs<Tagged<ComponentImplementation>>({
      {R"(["adapter", "abi", "1"])", "ok", "ok"},
      {R"(["adapter", "abi"])", "invalid length 1, expected struct variant ComponentImplementation::Adapter with 3 elements",
       "invalid length 1, expected struct variant ComponentImplementation::Adapter with 3 elements"},
      {R"({"kind": "adapter", "bogus": 1})", "unknown field `bogus`, expected one of `abi`, `version`, `artifact`",
       "unknown field `bogus`, expected one of `abi`, `version`, `artifact`"},
      {R"({"kind": "adapter", "abi": "a"})", "missing field `version`", "missing field `version`"},
      {R"({"kind": "binding", "abi": "a"})", "ok", "ok"},
  });
  expect_inputs<Tagged<SemanticInputRole>>({
      {R"(["opaque"])", "ok", "ok"},
      {R"(["opaque", 1])", "invalid length 1, expected 0 elements in sequence",
       "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind": "opaque", "x": [1]})", "ok", "ok"},
      {R"({"kind": "shared"})", "unknown variant `shared`, expected `runtime` or `opaque`",
       "unknown variant `shared`, expected `runtime` or `opaque`"},
      {R"({"kind": "runtime", "version": 1, "role": "sampling_top_k"})", "ok", "ok"},
      {R"({"kind": "runtime", "version": 1, "role": {"24": null}})",
       "unknown variant `24`, expected one of `prompt_text`, `prompt_tokens`, `negative_prompt_text`, "
       "`negative_prompt_tokens`, `media`, `max_iterations`, `max_output_tokens`, `eos_token_ids`, "
       "`eos_token_lengths`, `seed`, `guidance_scale`, `width`, `height`, `denoising_strength`, "
       "`sampling_temperature`, `sampling_top_k`, `sampling_top_p`, `sampling_min_p`, `constraint`, `session_id`, "
       "`row_selection`, `adapter_segments`, `adapter_counts`, `adapter_scales`, `adapter_active`",
       "unknown variant `24`, expected one of `prompt_text`, `prompt_tokens`, `negative_prompt_text`, "
       "`negative_prompt_tokens`, `media`, `max_iterations`, `max_output_tokens`, `eos_token_ids`, "
       "`eos_token_lengths`, `seed`, `guidance_scale`, `width`, `height`, `denoising_strength`, "
       "`sampling_temperature`, `sampling_top_k`, `sampling_top_p`, `sampling_min_p`, `constraint`, `session_id`, "
       "`row_selection`, `adapter_segments`, `adapter_counts`, `adapter_scales`, `adapter_active`"},
      {R"({"kind": "runtime", "version": -1, "role": "seed"})", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32"},
  });
  auto role = load_json_value<Tagged<SemanticInputRole>>(
      *json::parse_json(R"(["runtime", 2, {"adapter_active": null}])"));
  ASSERT_TRUE(role) << role.error().display();
  EXPECT_EQ(std::get<RuntimeRole>(*role).role, RuntimeInputRole::AdapterActive);
}

TEST(TaggedValue, OneVariantEnumeration) {
  expect_inputs<Tagged<DFlashFeatureCombination>>({
      {R"({"kind": "concatenate", "axis": 2})", "ok", "ok"},
      {R"({"kind": "sum"})", "unknown variant `sum`, expected `concatenate`",
       "unknown variant `sum`, expected `concatenate`"},
      {R"({"kind": 0, "axis": 2})", "invalid type: integer `0`, expected variant identifier", "ok"},
      {R"({"kind": 1, "axis": 2})", "invalid type: integer `1`, expected variant identifier",
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
  });
}

// The steps of a step are read from its buffered body, where a numeric tag
// is a position: the same object that a JsonValue refuses.
TEST(TaggedValue, NestedStepsTakeNumericTags) {
  expect_inputs<Tagged<WorkflowStep>>({
      {R"({"kind": 2, "steps": []})", "invalid type: integer `2`, expected variant identifier", "ok"},
      {R"({"kind": "loop", "steps": [{"kind": 2, "steps": []}]})", "ok", "ok"},
      {R"({"kind": "loop", "steps": [{"kind": 9}]})", "invalid value: integer `9`, expected variant index 0 <= i < 5",
       "invalid value: integer `9`, expected variant index 0 <= i < 5"},
      {R"({"kind": "Loop", "steps": []})",
       "unknown variant `Loop`, expected one of `sequence`, `invoke`, `loop`, `branch`, `emit`",
       "unknown variant `Loop`, expected one of `sequence`, `invoke`, `loop`, `branch`, `emit`"},
      {R"({"kind": "loop", "steps": ["sequence"]})",
       "invalid type: string \"sequence\", expected internally tagged enum WorkflowStep",
       "invalid type: string \"sequence\", expected internally tagged enum WorkflowStep"},
      {R"({"kind": "loop", "steps": [], "termination": {"1": null}})",
       "unknown variant `1`, expected `predicate` or `generation_eos`",
       "unknown variant `1`, expected `predicate` or `generation_eos`"},
      {R"({"kind": "emit", "output": "o", "stream": {"dtype": "f", "shape": [], "batch_layout": {"kind": 3, "axis": 1, "levels": []}}})",
       "ok", "ok"},
      {R"({"kind": "emit", "output": "o", "stream": {"dtype": "f", "shape": [], "batch_layout": ["token_packed", 1]}})",
       "invalid length 1, expected struct variant BatchLayout::TokenPacked with 2 elements",
       "invalid length 1, expected struct variant BatchLayout::TokenPacked with 2 elements"},
      {R"({"kind": "branch", "predicate": "p", "cases": {"a": {"kind": "emit", "output": "1"}, "a": {"kind": "emit", "output": "2"}}})",
       "ok", "ok"},
  });
  // A repeated case key keeps the later step.
  auto branch = load_content<Tagged<WorkflowStep>>(content_from_json(*json::parse_json(
      R"({"kind": "branch", "predicate": "p", "cases": {"b": ["emit", null, null, null, "o1"], "a": [1, "c", {}, {}]}})")));
  ASSERT_TRUE(branch) << branch.error().display();
  const auto& cases = std::get<BranchStep>(*branch).cases;
  ASSERT_EQ(cases.size(), 2u);
  EXPECT_EQ(cases.begin()->first, "a");
  EXPECT_EQ(std::get<InvokeStep>(cases.begin()->second).component, "c");
}

}  // namespace
}  // namespace talvo::metadata::testing
