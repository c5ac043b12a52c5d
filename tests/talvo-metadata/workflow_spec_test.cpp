// The workflow root: its nine keys, the publication mode's presence flag,
// the array form's required positions, the manifest and effect contracts;
// and a whole decoder workflow written in YAML and in JSON text (array
// forms, one-key enumeration maps, keys in other orders) reading equal.
#include <gtest/gtest.h>

#include "fixtures/fixture_files.hpp"
#include "record_cases.hpp"
#include "talvo-metadata/workflow_spec.hpp"

namespace talvo::metadata::testing {
namespace {

using Spec = WorkflowSpec;
namespace safety = speculation_safety;

Spec spec() { return Spec{}; }
template <class F>
Spec spec_with(F edit) {
  Spec s;
  edit(s);
  return s;
}

const std::string kSpecKeys =
    "expected one of `manifest`, `inputs`, `outputs`, `publication_mode`, `components`, `state`, `effects`, "
    "`serving`, `steps`";
const std::string kMinimalYaml = "manifest: {}, components: {}, steps: []";
const std::string kMinimalJson = R"("manifest": {}, "components": {}, "steps": [])";

TEST(WorkflowSpecRoot, KeysAndPresenceFlag) {
  expect_record_cases<Spec>(
      {
          {"{" + kMinimalYaml + "}", "{" + kMinimalJson + "}", "ok", spec()},
          {"{" + kMinimalYaml + ", publication_mode: commit_only}",
           "{" + kMinimalJson + R"(, "publication_mode": "commit_only"})", "ok",
           spec_with([](Spec& s) { s.publication_mode_authored = true; })},
          {"{" + kMinimalYaml + ", publication_mode: provisional_revisions}",
           "{" + kMinimalJson + R"(, "publication_mode": {"provisional_revisions": null}})", "ok", spec_with([](Spec& s) {
             s.publication_mode = WorkflowPublicationMode::ProvisionalRevisions;
             s.publication_mode_authored = true;
           })},
          {"{" + kMinimalYaml + ", publication_mode: draft}", "{" + kMinimalJson + R"(, "publication_mode": "draft"})",
           "publication_mode: unknown variant `draft`, expected `commit_only` or `provisional_revisions`"},
          {"{" + kMinimalYaml + ", serving: ~}", "{" + kMinimalJson + R"(, "serving": null})", "ok", spec()},
          {"{" + kMinimalYaml + ", Steps: []}", "{" + kMinimalJson + R"(, "Steps": []})",
           "Steps: unknown field `Steps`, " + kSpecKeys},
          {"{" + kMinimalYaml + ", version: 1}", "{" + kMinimalJson + R"(, "version": 1})",
           "version: unknown field `version`, " + kSpecKeys},
          {"{}", "{}", "missing field `manifest`"},
          {"{manifest: {}}", R"({"manifest": {}})", "missing field `components`"},
          {"{manifest: {}, components: {}}", R"({"manifest": {}, "components": {}})", "missing field `steps`"},
          {"{manifest: {adapter_abis: {b: '2', a: '1'}}, components: {b: {implementation: [binding]}, a: "
           "{implementation: [onnx, a.onnx]}, b: {implementation: [onnx, b.onnx]}}, steps: [[invoke, b], [invoke, a]]}",
           R"({"manifest": {"adapter_abis": {"b": "2", "a": "1"}}, "components": {"b": {"implementation": ["binding"]},)"
           R"( "a": {"implementation": ["onnx", "a.onnx"]}, "b": {"implementation": ["onnx", "b.onnx"]}},)"
           R"( "steps": [["invoke", "b"], ["invoke", "a"]]})",
           "ok", spec_with([](Spec& s) {
             s.manifest.adapter_abis = {{"a", "1"}, {"b", "2"}};
             s.components["a"].implementation = component_implementation::Onnx{"a.onnx"};
             s.components["b"].implementation = component_implementation::Onnx{"b.onnx"};
             s.steps = {workflow_step::Invoke{"b", {}, {}}, workflow_step::Invoke{"a", {}, {}}};
           })},
          {"{manifest: {adapter_abi: {}}, components: {}, steps: []}",
           R"({"manifest": {"adapter_abi": {}}, "components": {}, "steps": []})",
           "manifest.adapter_abi: unknown field `adapter_abi`, expected `adapter_abis`"},
          {"{manifest: {adapter_abis: {a: [1]}}, components: {}, steps: []}",
           R"({"manifest": {"adapter_abis": {"a": [1]}}, "components": {}, "steps": []})",
           "manifest.adapter_abis.a: invalid type: sequence, expected a string"},
          {"{" + kMinimalYaml + ", components: {c: {}}}", "", "duplicate field `components`"},
          {"{manifest: {}, components: {c: {implementation: [binding], ports: {roles: {x: Logits}}}}, steps: []}",
           R"({"manifest": {}, "components": {"c": {"implementation": ["binding"], "ports": {"roles": {"x": "Logits"}}}},)"
           R"( "steps": []})",
           "components.c.ports.roles.x: unknown variant `Logits`, expected one of `token_ids`, `inputs_embeds`, "
           "`attention_mask`, `position_ids`, `logits`, `hidden_states`, `encoder_hidden_states`, `audio_features`"},
          {"{" + kMinimalYaml + ", steps: [[invoke]]}", "", "duplicate field `steps`"},
      },
      kText);
  expect_record_cases<Spec>(
      {
          {"", "{" + kMinimalJson + R"(, "inputs": null})", "inputs: invalid type: null, expected a map"},
          {"", R"({"manifest": null, "components": {}, "steps": []})",
           "manifest: invalid type: null, expected struct WorkflowManifest"},
          {"", R"({"manifest": {}, "components": {}, "steps": null})", "steps: invalid type: null, expected a sequence"},
          {"", "null", "invalid type: null, expected struct WorkflowSpecWire"},
          {"", R"([{}, {}, {}, "commit_only", {}, {}, {}, null, []])", "ok",
           spec_with([](Spec& s) { s.publication_mode_authored = true; })},
          {"", R"([{}, {}, {}, "commit_only", {}])", "invalid length 8, expected struct WorkflowSpecWire with 9 elements"},
          {"", R"([{}, {}, {}])", "invalid length 4, expected struct WorkflowSpecWire with 9 elements"},
          {"", R"([])", "invalid length 0, expected struct WorkflowSpecWire with 9 elements"},
      },
      kJson | kJsonValue);
  expect_record_cases<Spec>(
      {
          {"", "", "missing field `manifest`"},
          {"[a]", "", "invalid type: sequence, expected struct WorkflowSpecWire"},
          {"manifest:\ncomponents:\nsteps:\ninputs:\noutputs:\nstate:\neffects:\nserving:\n", "", "ok", spec()},
          {"{" + kMinimalYaml + ", publication_mode: ~}", "",
           "publication_mode: unknown variant `~`, expected `commit_only` or `provisional_revisions`"},
          {"{" + kMinimalYaml + ", publication_mode: [commit_only]}", "",
           "publication_mode: invalid type: sequence, expected a YAML tag starting with '!'"},
          {"{" + kMinimalYaml + ", serving: ~, serving: {}}", "", "duplicate field `serving`"},
      },
      kYaml);
  auto r = load_json_text<Record<Spec>>(R"([{}, {}, {}, "commit_only", {}, {}, {}, null, [], 1])");
  ASSERT_FALSE(r);
  EXPECT_EQ(bare_message(r.error().cause), "trailing characters");
  // A null publication mode is no name in JSON text.
  r = load_json_text<Record<Spec>>("{" + kMinimalJson + R"(, "publication_mode": null})");
  ASSERT_FALSE(r);
  EXPECT_EQ(bare_message(r.error().cause), "expected value");
}

TEST(WorkflowSpecRoot, EffectContracts) {
  const auto effect = [](EffectRetryClass retry, SpeculationSafety safety = safety::None{}) {
    return spec_with([&](Spec& s) { s.effects["io"] = EffectContract{retry, safety}; });
  };
  const auto yaml = [](std::string effect) { return "{" + kMinimalYaml + ", effects: {io: " + effect + "}}"; };
  const auto json = [](std::string effect) { return "{" + kMinimalJson + R"(, "effects": {"io": )" + effect + "}}"; };
  expect_record_cases<Spec>({
      {yaml("{retry: idempotent}"), json(R"({"retry": "idempotent"})"), "ok", effect(EffectRetryClass::Idempotent)},
      {yaml("{retry: non_retryable, speculation_safety: {kind: clonable, note: x}}"),
       json(R"({"retry": "non_retryable", "speculation_safety": {"kind": "clonable", "note": "x"}})"), "ok",
       effect(EffectRetryClass::NonRetryable, safety::Clonable{})},
      {yaml("{retry: pure, speculation_safety: [rewindable, 4]}"),
       json(R"({"retry": "pure", "speculation_safety": ["rewindable", 4]})"), "ok",
       effect(EffectRetryClass::Pure, safety::Rewindable{4})},
      {yaml("{retry: pure, speculation_safety: {kind: rewindable, max_depth: 0}}"),
       json(R"({"retry": "pure", "speculation_safety": {"kind": "rewindable", "max_depth": 0}})"), "ok",
       effect(EffectRetryClass::Pure, safety::Rewindable{0})},
      {yaml("{speculation_safety: {kind: none}}"), json(R"({"speculation_safety": {"kind": "none"}})"),
       "effects.io: missing field `retry`"},
      {yaml("{retry: pure, speculation_safety: none}"), json(R"({"retry": "pure", "speculation_safety": "none"})"),
       "effects.io.speculation_safety: invalid type: string \"none\", expected internally tagged enum "
       "SpeculationSafety"},
      {yaml("{retry: pure, speculation_safety: {kind: rewindable, max_depth: 4, note: x}}"),
       json(R"({"retry": "pure", "speculation_safety": {"kind": "rewindable", "max_depth": 4, "note": "x"}})"),
       "effects.io.speculation_safety: unknown field `note`, expected `max_depth`"},
      {yaml("{retry: pure, speculation_safety: [rewindable]}"),
       json(R"({"retry": "pure", "speculation_safety": ["rewindable"]})"),
       "effects.io.speculation_safety: invalid length 0, expected struct variant SpeculationSafety::Rewindable with "
       "1 element"},
      {yaml("{retry: pure, speculation_safety: [none, 1]}"), json(R"({"retry": "pure", "speculation_safety": ["none", 1]})"),
       "effects.io.speculation_safety: invalid length 1, expected 0 elements in sequence"},
      {yaml("{retry: pure, speculation_safety: [rewindable, -1]}"),
       json(R"({"retry": "pure", "speculation_safety": ["rewindable", -1]})"),
       "effects.io.speculation_safety: invalid value: integer `-1`, expected usize"},
      {yaml("{retry: pure, speculation_safety: {kind: Rewindable}}"),
       json(R"({"retry": "pure", "speculation_safety": {"kind": "Rewindable"}})"),
       "effects.io.speculation_safety.kind: unknown variant `Rewindable`, expected one of `none`, `clonable`, "
       "`rewindable`"},
      {yaml("{retry: pure, timeout: 1}"), json(R"({"retry": "pure", "timeout": 1})"),
       "effects.io.timeout: unknown field `timeout`, expected `retry` or `speculation_safety`"},
      {yaml("{retry: Pure}"), json(R"({"retry": "Pure"})"),
       "effects.io.retry: unknown variant `Pure`, expected one of `pure`, `idempotent`, `transactional`, "
       "`non_retryable`"},
  }, kTextAndValue);
  expect_record_cases<Spec>(
      {
          {"", json(R"(["transactional"])"), "ok", effect(EffectRetryClass::Transactional)},
          {"", json(R"({"retry": {"pure": null}})"), "ok", effect(EffectRetryClass::Pure)},
          {"", json("[]"), "effects.io: invalid length 0, expected struct EffectContract with 2 elements"},
          {"", json(R"({"retry": "pure", "speculation_safety": null})"),
           "effects.io.speculation_safety: invalid type: null, expected internally tagged enum SpeculationSafety"},
      },
      kJson | kJsonValue);
  expect_record_cases<Spec>(
      {
          {yaml("{retry: !transactional ~}"), "", "ok", effect(EffectRetryClass::Transactional)},
          {yaml("{retry: {transactional: ~}}"), "",
           "effects.io.retry: invalid type: map, expected a YAML tag starting with '!'"},
          {yaml("{retry: pure, speculation_safety: {kind: rewindable, max_depth: '4'}}"), "",
           "effects.io.speculation_safety: invalid type: string \"4\", expected usize"},
          {yaml("{retry: pure, speculation_safety: {kind: rewindable, 0: 3}}"), "", "ok",
           effect(EffectRetryClass::Pure, safety::Rewindable{3})},
          {yaml("{retry: pure, speculation_safety: ~}"), "",
           "effects.io.speculation_safety: invalid type: unit value, expected internally tagged enum SpeculationSafety"},
          {yaml(""), "", "effects.io: missing field `retry`"},
          {yaml("[pure]"), "", "effects.io: invalid type: sequence, expected struct EffectContract"},
      },
      kYaml);
}

TEST(WorkflowSpecRoot, DecoderWorkflowReadsEqualFromYamlAndJson) {
  auto yaml = load_yaml_text<Record<Spec>>(dovra::testing::read_fixture_text("metadata/decoder_workflow.yaml"));
  ASSERT_TRUE(yaml) << yaml.error().display();
  auto json = load_json_text<Record<Spec>>(dovra::testing::read_fixture_text("metadata/decoder_workflow.json"));
  ASSERT_TRUE(json) << json.error().display();
  EXPECT_EQ(*yaml, *json);
  const Spec& s = *yaml;
  EXPECT_FALSE(s.publication_mode_authored);
  EXPECT_FALSE(s.outputs.at("tokens").family_authored);
  ASSERT_EQ(s.components.size(), 2u);
  EXPECT_EQ(s.components.begin()->first, "decoder");
  EXPECT_EQ(s.inputs.begin()->first, "application.attention_mask");
  EXPECT_EQ(s.inputs.at("request.max_iterations").default_value, (LiteralValue{ScalarValue{int64_t{2048}}}));
  EXPECT_EQ(s.inputs.at("package.state_seed").default_value, (LiteralValue{ScalarValue{0.0}}));
  ASSERT_TRUE(s.serving);
  EXPECT_EQ(s.serving->state_service.groups.at("decoder_kv").ports.at("decoder").size(), 2u);
  ASSERT_EQ(s.steps.size(), 1u);
  const auto& loop = std::get<workflow_step::Loop>(s.steps[0]);
  EXPECT_EQ(loop.carried.size(), 6u);
  EXPECT_EQ(loop.termination, WorkflowLoopTermination::GenerationEos);
}

}  // namespace
}  // namespace talvo::metadata::testing
