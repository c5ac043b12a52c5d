// Workflow inputs: keys, defaults and the array form; the tagged role and
// source with their payloads read from the buffer; the 25 runtime roles by
// name and by index; YAML scalars that keep their kind inside the buffer.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "talvo-metadata/workflow_inputs.hpp"

namespace talvo::metadata::testing {
namespace {

using Input = WorkflowInput;
namespace role = semantic_input_role;
namespace src = workflow_input_source;

Input shared_when_absent(Input in) {
  if (!in.contract.batch_layout) in.contract.batch_layout = batch_layout::Shared{};
  return in;
}

void expect_input_cases(const std::vector<RecordCase<Input>>& cases, unsigned forms = kTextAndValue) {
  expect_record_cases<Input, shared_when_absent>(cases, forms);
}

const std::string kContractYaml = "{dtype: int64, shape: [batch]}";
const std::string kContractJson = R"({"dtype": "int64", "shape": ["batch"]})";
const std::string kRoleYaml = "{kind: runtime, version: '1.0', role: prompt_tokens}";
const std::string kRoleJson = R"({"kind": "runtime", "version": "1.0", "role": "prompt_tokens"})";

std::string yaml_input(std::string more = "", std::string role = kRoleYaml, std::string source = "{kind: request}") {
  return "{contract: " + kContractYaml + ", role: " + role + ", source: " + source + more + "}";
}
std::string json_input(std::string more = "", std::string role = kRoleJson,
                       std::string source = R"({"kind": "request"})") {
  return R"({"contract": )" + kContractJson + R"(, "role": )" + role + R"(, "source": )" + source + more + "}";
}

Input input(SemanticInputRole r = role::Runtime{"1.0", RuntimeInputRole::PromptTokens},
            WorkflowInputSource s = src::Request{}) {
  Input in;
  in.contract = TensorContract{.dtype = "int64", .shape = {TensorDimension::symbol("batch")}};
  in.role = std::move(r);
  in.source = std::move(s);
  return in;
}

template <class F>
Input input_with(F edit) {
  Input in = input();
  edit(in);
  return in;
}

const std::string kInputKeys =
    "expected one of `contract`, `role`, `source`, `required`, `default`, `present_as`, `externally_suppliable`";

TEST(WorkflowInputs, KeysDefaultsAndForms) {
  expect_input_cases({
      {yaml_input(), json_input(), "ok", input()},
      {yaml_input(", required: false, default: [1, 2.5, x, true], present_as: has_x, externally_suppliable: True"),
       json_input(R"(, "required": false, "default": [1, 2.5, "x", true], "present_as": "has_x",)"
                  R"( "externally_suppliable": true)"),
       "ok", input_with([](Input& in) {
         in.required = false;
         in.default_value = LiteralValue{std::vector<ScalarValue>{{int64_t{1}}, {2.5}, {std::string("x")}, {true}}};
         in.present_as = "has_x";
         in.externally_suppliable = true;
       })},
      // Null leaves `default` and `present_as` unset and still counts.
      {yaml_input(", default: ~, present_as: null"), json_input(R"(, "default": null, "present_as": null)"), "ok",
       input()},
      {yaml_input(", present_as: ''"), json_input(R"(, "present_as": "")"), "ok",
       input_with([](Input& in) { in.present_as = ""; })},
      {yaml_input(", default: 7"), json_input(R"(, "default": 7)"), "ok",
       input_with([](Input& in) { in.default_value = LiteralValue{ScalarValue{int64_t{7}}}; })},
      {yaml_input(", default: {a: 1}"), json_input(R"(, "default": {"a": 1})"),
       "default: data did not match any variant of untagged enum LiteralValue"},
      {yaml_input(", label: x"), json_input(R"(, "label": "x")"), "label: unknown field `label`, " + kInputKeys},
      {yaml_input(", Required: true"), json_input(R"(, "Required": true)"),
       "Required: unknown field `Required`, " + kInputKeys},
      {"{contract: " + kContractYaml + "}", R"({"contract": )" + kContractJson + "}", "missing field `role`"},
      {"{}", "{}", "missing field `contract`"},
      {"{source: {kind: request}}", R"({"source": {"kind": "request"}})", "missing field `contract`"},
  });
  // A value in memory holds each key once: repeats only from text.
  expect_input_cases(
      {
          {yaml_input(", default: ~, default: 1"), json_input(R"(, "default": null, "default": 1)"),
           "duplicate field `default`"},
          {yaml_input(", role: {kind: opaque}"), json_input(R"(, "role": {"kind": "opaque"})"),
           "duplicate field `role`"},
      },
      kText);
  expect_input_cases(
      {
          {"", json_input(R"(, "required": null)"), "required: invalid type: null, expected a boolean"},
      },
      kJson | kJsonValue);
  expect_input_cases({
      // YAML: an empty value is a record without keys; `~` and a sequence are no record.
      {"", "", "missing field `contract`"},
      {"~", "", "invalid type: unit value, expected struct WorkflowInput"},
      {"[a, b]", "", "invalid type: sequence, expected struct WorkflowInput"},
      {yaml_input(", required: ~"), "", "required: invalid type: unit value, expected a boolean"},
      {yaml_input(", present_as: 12"), "", "ok", input_with([](Input& in) { in.present_as = "12"; })},
      {"contract: " + kContractYaml + "\nrole: " + kRoleYaml + "\nsource: {kind: request}\npresent_as:\ndefault:\n",
       "", "ok", input()},
  });
  expect_input_cases(
      {
          {"", "null", "invalid type: null, expected struct WorkflowInput"},
          {"", json_input(R"(, "present_as": 12)"), "present_as: invalid type: integer `12`, expected a string"},
          // The array form stops after `source` at the earliest.
          {"", "[" + kContractJson + ", " + kRoleJson + R"(, ["request"]])", "ok", input()},
          {"", "[" + kContractJson + ", " + kRoleJson + R"(, ["request"], false, null, "p", true])", "ok",
           input_with([](Input& in) {
             in.required = false;
             in.present_as = "p";
             in.externally_suppliable = true;
           })},
          {"", "[" + kContractJson + ", " + kRoleJson + "]",
           "invalid length 2, expected struct WorkflowInput with 7 elements"},
          {"", "[]", "invalid length 0, expected struct WorkflowInput with 7 elements"},
      },
      kJson | kJsonValue);
  auto r = load_json_text<Record<Input>>("[" + kContractJson + ", " + kRoleJson +
                                         R"(, ["request"], true, null, null, false, 1])");
  ASSERT_FALSE(r);
  EXPECT_EQ(bare_message(r.error().cause), "trailing characters");
}

TEST(WorkflowInputs, RoleAndSourceVariants) {
  const std::string kRoleKinds = "expected `runtime` or `opaque`";
  const std::string kSourceKinds = "expected one of `request`, `application`, `literal`, `artifact`";
  expect_input_cases({
      {yaml_input("", "[runtime, '1.0', prompt_tokens]"), json_input("", R"(["runtime", "1.0", "prompt_tokens"])"),
       "ok", input()},
      {yaml_input("", "{version: '1.0', role: prompt_tokens, kind: runtime}"),
       json_input("", R"({"version": "1.0", "role": "prompt_tokens", "kind": "runtime"})"), "ok", input()},
      {yaml_input("", "{kind: opaque, version: '1.0'}"), json_input("", R"({"kind": "opaque", "version": "1.0"})"),
       "ok", input(role::Opaque{})},
      {yaml_input("", "[opaque, x]"), json_input("", R"(["opaque", "x"])"),
       "role: invalid length 1, expected 0 elements in sequence"},
      {yaml_input("", "{kind: runtime, role: seed}"), json_input("", R"({"kind": "runtime", "role": "seed"})"),
       "role: missing field `version`"},
      {yaml_input("", "{kind: runtime, version: '1'}"), json_input("", R"({"kind": "runtime", "version": "1"})"),
       "role: missing field `role`"},
      {yaml_input("", "{kind: runtime, version: '1', tag: x}"),
       json_input("", R"({"kind": "runtime", "version": "1", "tag": "x"})"),
       "role: unknown field `tag`, expected `version` or `role`"},
      {yaml_input("", "[runtime]"), json_input("", R"(["runtime"])"),
       "role: invalid length 0, expected struct variant SemanticInputRole::Runtime with 2 elements"},
      {yaml_input("", "[runtime, '1']"), json_input("", R"(["runtime", "1"])"),
       "role: invalid length 1, expected struct variant SemanticInputRole::Runtime with 2 elements"},
      {yaml_input("", "[runtime, '1', seed, x]"), json_input("", R"(["runtime", "1", "seed", "x"])"),
       "role: invalid length 3, expected 2 elements in sequence"},
      {yaml_input("", "{kind: runtime, version: '1', role: {sampling_top_k: ~}}"),
       json_input("", R"({"kind": "runtime", "version": "1", "role": {"sampling_top_k": null}})"), "ok",
       input(role::Runtime{"1", RuntimeInputRole::SamplingTopK})},
      {yaml_input("", "{kind: runtime, version: '1', role: {sampling_top_k: 3}}"),
       json_input("", R"({"kind": "runtime", "version": "1", "role": {"sampling_top_k": 3}})"),
       "role: invalid type: integer `3`, expected unit"},
      {yaml_input("", "{kind: runtime, version: '1', role: {}}"),
       json_input("", R"({"kind": "runtime", "version": "1", "role": {}})"),
       "role: invalid value: map, expected map with a single key"},
      {yaml_input("", "{kind: runtime, version: '1', role: 3}"),
       json_input("", R"({"kind": "runtime", "version": "1", "role": 3})"),
       "role: invalid type: integer `3`, expected string or map"},
      {yaml_input("", "{kind: runtime, version: 1, role: seed}"),
       json_input("", R"({"kind": "runtime", "version": 1, "role": "seed"})"),
       "role: invalid type: integer `1`, expected a string"},
      {yaml_input("", "{role: seed}"), json_input("", R"({"role": "seed"})"), "role: missing field `kind`"},
      {yaml_input("", "[]"), json_input("", "[]"), "role: missing field `kind`"},
      {yaml_input("", "{kind: Runtime}"), json_input("", R"({"kind": "Runtime"})"),
       "role.kind: unknown variant `Runtime`, " + kRoleKinds},
      {yaml_input("", "runtime"), json_input("", R"("runtime")"),
       "role: invalid type: string \"runtime\", expected internally tagged enum SemanticInputRole"},
      // Sources.
      {yaml_input("", kRoleYaml, "{kind: application, name: host_prompt}"),
       json_input("", kRoleJson, R"({"kind": "application", "name": "host_prompt"})"), "ok",
       input(role::Runtime{"1.0", RuntimeInputRole::PromptTokens}, src::Application{"host_prompt"})},
      {yaml_input("", kRoleYaml, "[artifact, weights/table.bin]"),
       json_input("", kRoleJson, R"(["artifact", "weights/table.bin"])"), "ok",
       input(role::Runtime{"1.0", RuntimeInputRole::PromptTokens}, src::Artifact{"weights/table.bin"})},
      {yaml_input("", kRoleYaml, "{kind: literal, name: x}"),
       json_input("", kRoleJson, R"({"kind": "literal", "name": "x"})"), "ok",
       input(role::Runtime{"1.0", RuntimeInputRole::PromptTokens}, src::Literal{})},
      {yaml_input("", kRoleYaml, "{kind: request, name: x}"),
       json_input("", kRoleJson, R"({"kind": "request", "name": "x"})"), "ok", input()},
      {yaml_input("", kRoleYaml, "{kind: application}"), json_input("", kRoleJson, R"({"kind": "application"})"),
       "source: missing field `name`"},
      {yaml_input("", kRoleYaml, "{kind: artifact, path: a, name: b}"),
       json_input("", kRoleJson, R"({"kind": "artifact", "path": "a", "name": "b"})"),
       "source: unknown field `name`, expected `path`"},
      {yaml_input("", kRoleYaml, "[application]"), json_input("", kRoleJson, R"(["application"])"),
       "source: invalid length 0, expected struct variant WorkflowInputSource::Application with 1 element"},
      {yaml_input("", kRoleYaml, "[artifact]"), json_input("", kRoleJson, R"(["artifact"])"),
       "source: invalid length 0, expected struct variant WorkflowInputSource::Artifact with 1 element"},
      {yaml_input("", kRoleYaml, "[artifact, a, b]"), json_input("", kRoleJson, R"(["artifact", "a", "b"])"),
       "source: invalid length 2, expected 1 element in sequence"},
      {yaml_input("", kRoleYaml, "{kind: Request}"), json_input("", kRoleJson, R"({"kind": "Request"})"),
       "source.kind: unknown variant `Request`, " + kSourceKinds},
  });
  expect_input_cases(
      {
          {yaml_input("", "{kind: runtime, version: '1', role: seed, role: seed}"),
           json_input("", R"({"kind": "runtime", "version": "1", "role": "seed", "role": "seed"})"),
           "role: duplicate field `role`"},
          {yaml_input("", "{kind: opaque, kind: opaque}"), json_input("", R"({"kind": "opaque", "kind": "opaque"})"),
           "role: duplicate field `kind`"},
      },
      kText);
  expect_input_cases(
      {
          // YAML: a tag is compared as text; a payload keeps its scalar kinds.
          {yaml_input("", kRoleYaml, "{kind: 1}"), "", "source.kind: unknown variant `1`, " + kSourceKinds},
          {yaml_input("", "{kind: runtime, version: 1.0, role: seed}"), "",
           "role: invalid type: floating point `1.0`, expected a string"},
          {yaml_input("", "{kind: runtime, version: '1.0', 1: seed}"), "", "ok",
           input(role::Runtime{"1.0", RuntimeInputRole::Seed})},
          {yaml_input("", "{kind: runtime, version: '1.0', 2: seed}"), "",
           "role: invalid value: integer `2`, expected field index 0 <= i < 2"},
          {yaml_input("", kRoleYaml, "{kind: application, 0: host}"), "", "ok",
           input(role::Runtime{"1.0", RuntimeInputRole::PromptTokens}, src::Application{"host"})},
          {yaml_input("", kRoleYaml, "{kind: artifact, 1: host}"), "",
           "source: invalid value: integer `1`, expected field index 0 <= i < 1"},
          {yaml_input("", kRoleYaml, "{kind: application, name: true}"), "",
           "source: invalid type: boolean `true`, expected a string"},
      },
      kYaml);
  expect_input_cases(
      {
          {"", json_input("", kRoleJson, R"({"kind": 1})"),
           "source.kind: invalid type: integer `1`, expected variant identifier"},
      },
      kJson);
}

// Every runtime role by its name and by its index, and the limits of both.
TEST(WorkflowInputs, RuntimeRolesByNameAndIndex) {
  std::string all_names;
  for (size_t i = 0; i < std::size(kRuntimeInputRoleNames); ++i) {
    const std::string name(kRuntimeInputRoleNames[i]);
    all_names += (i == 0 ? "`" : ", `") + name + "`";
    const Input want = input(role::Runtime{"1.0", static_cast<RuntimeInputRole>(i)});
    expect_input_cases({
        {yaml_input("", "{kind: runtime, version: '1.0', role: " + name + "}"),
         json_input("", R"({"kind": "runtime", "version": "1.0", "role": ")" + name + R"("})"), "ok", want},
    });
    expect_input_cases({{yaml_input("", "{kind: runtime, version: '1.0', role: {" + std::to_string(i) + ": ~}}"),
                         "", "ok", want}},
                       kYaml);
  }
  EXPECT_EQ(std::size(kRuntimeInputRoleNames), 25u);
  expect_input_cases({
      {yaml_input("", "{kind: runtime, version: '1.0', role: Seed}"),
       json_input("", R"({"kind": "runtime", "version": "1.0", "role": "Seed"})"),
       "role: unknown variant `Seed`, expected one of " + all_names},
  });
  expect_input_cases({{yaml_input("", "{kind: runtime, version: '1.0', role: {25: ~}}"), "",
                       "role: invalid value: integer `25`, expected variant index 0 <= i < 25"}},
                     kYaml);
}

}  // namespace
}  // namespace talvo::metadata::testing
