// Internally tagged enumerations read from YAML and JSON text: the tag
// anywhere in a mapping or first in a sequence, unit and struct variants,
// nested enumerations read from the buffered body, key paths and positions.
#include <gtest/gtest.h>

#include "enum_schemas.hpp"

namespace talvo::metadata::testing {
namespace {

void expect_yaml_cases(const std::vector<Case>& cases) { expect_cases(cases, yaml_read<Record<Workflow>>); }
void expect_json_cases(const std::vector<Case>& cases) { expect_cases(cases, json_text_read<Record<Workflow>>); }

WorkflowInputSource source_of(std::string_view yaml) {
  auto w = load_yaml_text<Record<Workflow>>(yaml);
  EXPECT_TRUE(w) << (w ? "" : w.error().display());
  if (!w || w->inputs.empty()) return {};
  return w->inputs.begin()->second.source;
}

TEST(TaggedText, TheTagStandsAnywhereAndTheSequenceFormPutsItFirst) {
  const WorkflowInputSource prompt = Application{"prompt"};
  EXPECT_EQ(source_of("inputs: {a: {source: {name: prompt, kind: application}}}"), prompt);
  EXPECT_EQ(source_of("inputs: {a: {source: {kind: application, name: prompt}}}"), prompt);
  EXPECT_EQ(source_of("inputs: {a: {source: [application, prompt]}}"), prompt);
  EXPECT_EQ(source_of("inputs: {a: {source: [request]}}"), WorkflowInputSource(Request{}));
  // A unit variant drops the other entries unread.
  EXPECT_EQ(source_of("inputs: {a: {source: {kind: request, name: x, anything: [1, {b: c}]}}}"),
            WorkflowInputSource(Request{}));
  // Inside the body a YAML key 0 names the first field by position.
  EXPECT_EQ(source_of("inputs: {a: {source: {kind: application, 0: prompt}}}"), prompt);
  auto json = load_json_text<Record<Workflow>>(
      R"({"inputs": {"a": {"source": {"name": "prompt", "kind": "application"}}, "b": {"source": ["artifact", "p"]}}})");
  ASSERT_TRUE(json) << json.error().display();
  EXPECT_EQ(json->inputs["a"].source, prompt);
  EXPECT_EQ(json->inputs["b"].source, WorkflowInputSource(Artifact{"p"}));
}

// Failures while the value is taken (tag search, buffering) are placed at the
// value; failures of the variant read from the buffered body carry the place
// of the record around it, and the key path of the enumeration value.
TEST(TaggedText, YamlFormsAndMessages) {
  expect_yaml_cases({
      {"inputs:\n  a:\n    source: {kind: application, name: a, kind: application}\n",
       "inputs.a.source: inputs.a.source: duplicate field `kind` at line 3 column 13"},
      {"inputs:\n  a:\n    source: {name: a}\n", "inputs.a.source: inputs.a.source: missing field `kind` at line 3 column 13"},
      {"inputs:\n  a:\n    source: []\n", "inputs.a.source: inputs.a.source: missing field `kind` at line 3 column 13"},
      {"inputs:\n  a:\n    source: [request, 1]\n",
       "inputs.a.source: inputs.a: invalid length 1, expected 0 elements in sequence at line 3 column 5"},
      {"inputs:\n  a:\n    source: [application]\n",
       "inputs.a.source: inputs.a: invalid length 0, expected struct variant WorkflowInputSource::Application with 1 "
       "element at line 3 column 5"},
      {"inputs:\n  a:\n    source: [application, a, b]\n",
       "inputs.a.source: inputs.a: invalid length 2, expected 1 element in sequence at line 3 column 5"},
      {"inputs:\n  a:\n    source: request\n",
       "inputs.a.source: inputs.a.source: invalid type: string \"request\", expected internally tagged enum "
       "WorkflowInputSource at line 3 column 13"},
      {"inputs:\n  a:\n    source:\n",
       "inputs.a.source: inputs.a.source: invalid type: unit value, expected internally tagged enum "
       "WorkflowInputSource at line 3 column 12"},
      {"inputs:\n  a:\n    source: !application {name: a}\n",
       "inputs.a.source: inputs.a.source: invalid type: enum, expected internally tagged enum WorkflowInputSource "
       "at line 3 column 13"},
      {"inputs:\n  a:\n    source: {kind: [application]}\n",
       "inputs.a.source.kind: inputs.a.source.kind: invalid type: sequence, expected variant identifier at line 3 "
       "column 20"},
      // Any scalar's text is the tag's name: a plain 0 too.
      {"inputs:\n  a:\n    source: {kind: 0}\n",
       "inputs.a.source.kind: inputs.a.source.kind: unknown variant `0`, expected one of `request`, `application`, "
       "`literal`, `artifact` at line 3 column 20"},
      {"inputs:\n  a:\n    source: [Request]\n",
       "inputs.a.source[0]: inputs.a.source[0]: unknown variant `Request`, expected one of `request`, "
       "`application`, `literal`, `artifact` at line 3 column 14"},
      // A plain 2 is text outside a buffer and an integer inside one.
      {"inputs:\n  a:\n    source: {kind: application, name: 2}\n",
       "inputs.a.source: inputs.a: invalid type: integer `2`, expected a string at line 3 column 5"},
      {"inputs:\n  a:\n    source: {kind: application, 1: a}\n",
       "inputs.a.source: inputs.a: invalid value: integer `1`, expected field index 0 <= i < 1 at line 3 column 5"},
      {"inputs:\n  a:\n    source: {kind: application, name: a, Name: b}\n",
       "inputs.a.source: inputs.a: unknown field `Name`, expected `name` at line 3 column 5"},
      {"update: {kind: replace, capacity: 4}\n", "update: unknown field `capacity`, there are no fields"},
      {"update: {kind: replace}\n", "ok"},
      {"update: [append]\n", "ok"},
      {"update: [append, x]\n", "update: invalid length 1, expected 0 elements in sequence"},
      {"update: {kind: indexed_scatter, capacity: c, write_indices: w}\n",
       "update: missing field `write_indices_ports`"},
  });
}

TEST(TaggedText, JsonFormsAndMessages) {
  expect_json_cases({
      {R"({"inputs": {"a": {"source": {"kind": "application", "name": "a", "kind": "application"}}}})",
       "inputs.a.source: duplicate field `kind` at line 1 column 71"},
      {R"({"inputs": {"a": {"source": {"name": "a"}}}})", "inputs.a.source: missing field `kind` at line 1 column 41"},
      {R"({"inputs": {"a": {"source": []}}})", "inputs.a.source: missing field `kind` at line 1 column 30"},
      {R"({"inputs": {"a": {"source": ["request", 1]}}})",
       "inputs.a.source: invalid length 1, expected 0 elements in sequence at line 1 column 43"},
      {R"({"inputs": {"a": {"source": "request"}}})",
       "inputs.a.source: invalid type: string \"request\", expected internally tagged enum WorkflowInputSource at "
       "line 1 column 37"},
      {R"({"inputs": {"a": {"source": null}}})",
       "inputs.a.source: invalid type: null, expected internally tagged enum WorkflowInputSource at line 1 column 32"},
      {R"({"inputs": {"a": {"source": {"kind": 0}}}})",
       "inputs.a.source.kind: invalid type: integer `0`, expected variant identifier at line 1 column 38"},
      {R"({"inputs": {"a": {"source": {"kind": "Request"}}}})",
       "inputs.a.source.kind: unknown variant `Request`, expected one of `request`, `application`, `literal`, "
       "`artifact` at line 1 column 46"},
      {R"({"inputs": {"a": {"source": {"kind": "application", "name": 2}}}})",
       "inputs.a.source: invalid type: integer `2`, expected a string at line 1 column 63"},
      {R"({"inputs": {"a": {"source": {"kind": "application", "name": "a"} }}})", "ok"},
      {R"({"inputs": {"a": {"source": {"kind": "application", "name": "a" x}}}})",
       "inputs.a.source.?: expected `,` or `}` at line 1 column 65"},
      {R"({"inputs": {"a": {"source": {"kind": "application", "name": [1 2]}}}})",
       "inputs.a.source.name: expected `,` or `]` at line 1 column 64"},
      {R"({"inputs": {"a": {"source": {"kind": "application", 7: 1}}}})",
       "inputs.a.source.?: key must be a string at line 1 column 53"},
      {R"({"update": {"kind": "replace", "capacity": 4}})",
       "update: unknown field `capacity`, there are no fields at line 1 column 46"},
  });
}

// Steps nest: the inner steps are read from the outer step's buffered body,
// where a tag may also be the variant's position and failures name the outer
// step.
TEST(TaggedText, NestedStepsReadFromTheBuffer) {
  expect_json_cases({
      {R"({"steps": [{"kind": "sequence", "steps": [{"kind": 0, "steps": []}]}]})", "ok"},
      {R"({"steps": [{"kind": 0, "steps": []}]})",
       "steps[0].kind: invalid type: integer `0`, expected variant identifier at line 1 column 21"},
      {R"({"steps": [{"kind": "sequence", "steps": [{"kind": 5}]}]})",
       "steps[0]: invalid value: integer `5`, expected variant index 0 <= i < 5 at line 1 column 56"},
      {R"({"steps": [{"kind": "sequence", "steps": [{"kind": "loops"}]}]})",
       "steps[0]: unknown variant `loops`, expected one of `sequence`, `invoke`, `loop`, `branch`, `emit` at line "
       "1 column 62"},
      {R"({"steps": [{"kind": "sequence", "steps": [{"kind": "loop", "steps": [], "bogus": 1}]}]})",
       "steps[0]: unknown field `bogus`, expected one of `setup`, `steps`, `continue_when`, `max_iterations`, "
       "`termination`, `iteration`, `carried` at line 1 column 86"},
      {R"({"steps": [{"kind": "sequence", "steps": [["loop", [], []]]}]})",
       "steps[0]: invalid length 2, expected struct variant WorkflowStep::Loop with 7 elements at line 1 column 61"},
      {R"({"steps": [["sequence", [["loop", [], [], null, null]]]]})", "ok"},
      {R"({"steps": [{"kind": "sequence", "steps": [["loop", [], [], null, null, "predicate", null, [], 1]]}]})",
       "steps[0]: invalid length 8, expected 7 elements in sequence at line 1 column 99"},
      {R"({"steps": [{"kind": "emit", "output": "o", "stream": {"dtype": "f", "shape": [], "batch_layout": {"kind": 1, "axis": 0}}}]})",
       "ok"},
      {R"({"steps": [{"kind": "emit", "output": "o", "stream": {"dtype": "f", "shape": [], "batch_layout": {"kind": 9}}}]})",
       "steps[0]: invalid value: integer `9`, expected variant index 0 <= i < 5 at line 1 column 111"},
  });
  expect_yaml_cases({
      {"steps:\n  - {kind: sequence, steps: [{kind: 0, steps: []}]}\n", "ok"},
      {"steps:\n  - {kind: 0, steps: []}\n",
       "steps[0].kind: steps[0].kind: unknown variant `0`, expected one of `sequence`, `invoke`, `loop`, `branch`, "
       "`emit` at line 2 column 12"},
      {"steps:\n  - {kind: sequence, steps: [{kind: loop, steps: [], bogus: 1}]}\n",
       "steps[0]: steps: unknown field `bogus`, expected one of `setup`, `steps`, `continue_when`, "
       "`max_iterations`, `termination`, `iteration`, `carried` at line 2 column 3"},
      // A "!" tag inside a buffered value is an enum, which buffers refuse.
      {"steps:\n  - {kind: sequence, steps: [{kind: emit, output: !x o}]}\n",
       "steps[0].steps[0].output: steps[0].steps[0].output: untagged and internally tagged enums do not support "
       "enum input at line 2 column 51"},
      {"steps:\n  - {kind: emit, output: o, [x]: !t 1}\n",
       "steps[0].?: steps[0].?: untagged and internally tagged enums do not support enum input at line 2 column 34"},
      {"steps:\n  - {kind: emit, output: o, mode: !append x}\n",
       "steps[0].mode: steps[0].mode: untagged and internally tagged enums do not support enum input at line 2 "
       "column 35"},
      {"steps:\n  - {kind: emit, output: o, 123456789012345678901234: 1}\n",
       "steps[0].?: steps[0]: invalid type: integer `123456789012345678901234` as u128, expected any value at line 2 "
       "column 29"},
  });
}

TEST(TaggedText, StepTreesReadTheSameFromYamlAndJson) {
  auto yaml = load_yaml_text<Record<Workflow>>(R"(steps:
  - kind: sequence
    steps:
      - {kind: invoke, component: c, inputs: {x: a}}
      - kind: loop
        steps: [&e {output: out, kind: emit, mode: {append: ~}}, *e]
        termination: {1: {}}
        carried: [h]
  - kind: branch
    predicate: p
    cases: {b: [emit, null, null, null, o2], a: {kind: invoke, component: c2}, b: {kind: emit, output: o3}}
    outputs: {z: y}
  - [emit, null, null, 4, o, {dtype: f32, shape: [2, batch], batch_layout: [token_packed, 1, [[o, w]]]}, retract, 2]
)");
  auto json = load_json_text<Record<Workflow>>(R"({"steps": [
    {"kind": "sequence", "steps": [
      {"kind": "invoke", "component": "c", "inputs": {"x": "a"}},
      {"kind": "loop", "steps": [{"kind": "emit", "output": "out", "mode": "append"},
                                 {"output": "out", "mode": {"append": null}, "kind": "emit"}],
       "termination": "generation_eos", "carried": ["h"]}]},
    ["branch", "p", {"a": ["invoke", "c2", {}, {}], "b": {"kind": "emit", "output": "o3"}}, null, {"z": "y"}],
    {"kind": "emit", "valid_length": 4, "output": "o", "mode": "retract", "axis": 2,
     "stream": {"dtype": "f32", "shape": [2, "batch"],
                "batch_layout": {"kind": "token_packed", "levels": [{"offsets": "o", "owner": "w"}], "axis": 1}}}
  ]})");
  ASSERT_TRUE(yaml) << yaml.error().display();
  ASSERT_TRUE(json) << json.error().display();
  EXPECT_EQ(*yaml, *json);
  const auto& loop = std::get<LoopStep>(std::get<SequenceStep>(yaml->steps[0]).steps[1]);
  EXPECT_EQ(loop.termination, WorkflowLoopTermination::GenerationEos);
  EXPECT_EQ(std::get<EmitStep>(loop.steps[1]).mode, WorkflowEmitMode::Append);
  const auto& branch = std::get<BranchStep>(yaml->steps[1]);
  EXPECT_EQ(std::get<EmitStep>(branch.cases.at("b")).output, "o3");  // the later entry wins
  const auto& emit = std::get<EmitStep>(yaml->steps[2]);
  EXPECT_EQ(emit.mode, WorkflowEmitMode::Retract);
  EXPECT_EQ(emit.stream->batch_layout, BatchLayout(batch_layout::TokenPacked{1, {OwnershipLevel{"o", "w", {}}}}));
}

// A unit enumeration inside a buffered body: a string or a one-entry map,
// from YAML as from JSON; the key may be the position.
TEST(TaggedText, UnitEnumerationsInsideABody) {
  const auto mode = [](std::string_view m) {
    return yaml_read<Record<Workflow>>("steps:\n  - {kind: emit, output: o, mode: " + std::string(m) + "}\n");
  };
  for (const char* same : {"retract", "'retract'", "{retract: ~}", "{retract: {}}", "{retract: }", "{3: ~}"})
    EXPECT_EQ(mode(same), "ok") << same;
  const std::string at = "steps[0]: steps: ";
  const std::string where = " at line 2 column 3";
  EXPECT_EQ(mode("{}"), at + "invalid value: map, expected map with a single key" + where);
  EXPECT_EQ(mode("{replace: ~, append: ~}"), at + "invalid value: map, expected map with a single key" + where);
  EXPECT_EQ(mode("3"), at + "invalid type: integer `3`, expected string or map" + where);
  EXPECT_EQ(mode("{5: ~}"), at + "invalid value: integer `5`, expected variant index 0 <= i < 5" + where);
  EXPECT_EQ(mode("{-1: ~}"), at + "invalid type: integer `-1`, expected variant identifier" + where);
  EXPECT_EQ(mode("{nope: 5}"),
            at + "unknown variant `nope`, expected one of `replace`, `append`, `event`, `retract`, `finalize`" + where);
  EXPECT_EQ(mode("{replace: 5}"), at + "invalid type: integer `5`, expected unit" + where);
  EXPECT_EQ(mode("{replace: [x]}"), at + "invalid type: sequence, expected unit" + where);
  EXPECT_EQ(mode("Replace"),
            at + "unknown variant `Replace`, expected one of `replace`, `append`, `event`, `retract`, `finalize`" + where);
}

TEST(TaggedText, AliasesIntoBuffers) {
  auto w = load_yaml_text<Record<Workflow>>(
      "inputs:\n  a: {source: &s {kind: application, name: n}}\n  b: {source: *s}\n"
      "steps:\n  - {kind: sequence, steps: [&e {kind: emit, output: o}, *e, *e]}\n");
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->inputs["b"].source, WorkflowInputSource(Application{"n"}));
  EXPECT_EQ(std::get<SequenceStep>(w->steps[0]).steps.size(), 3u);
  // Each alias replays its node into the buffer, within the repetition limit.
  std::string bomb = "steps:\n  - kind: emit\n    a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'h'; ++c) {
    const std::string prev = std::string("*") + char(c - 1);
    bomb += std::string("    ") + c + ": &" + c + " [" + prev;
    for (int i = 1; i < 10; ++i) bomb += ", " + prev;
    bomb += "]\n";
  }
  // 10,000 references are followed; the path names where the next one was.
  EXPECT_EQ(yaml_read<Record<Workflow>>(bomb), "steps[0].e[7][8][9][3]: repetition limit exceeded");
}

// Buffering uses the nesting budget like any other read.
TEST(TaggedText, NestingBudgetCountsBufferedLevels) {
  const auto nested = [](int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) open += "[", close += "]";
    return open + close;
  };
  // Root, steps list, the step mapping: 3 levels before the extra entry.
  // The failure inside the buffered value keeps its full path.
  const auto path = [](int depth) {
    std::string p = "steps[0].x";
    for (int i = 0; i < depth; ++i) p += "[0]";
    return p;
  };
  const std::string unknown_x =
      "unknown field `x`, expected one of `value`, `when`, `valid_length`, `output`, `stream`, `mode`, `axis`";
  EXPECT_EQ(json_text_read<Record<Workflow>>(R"({"steps": [{"kind": "emit", "output": "o", "x": )" + nested(124) +
                                             "}]}"),
            "steps[0]: " + unknown_x + " at line 1 column 298");
  EXPECT_EQ(json_text_read<Record<Workflow>>(R"({"steps": [{"kind": "emit", "output": "o", "x": )" + nested(125) +
                                             "}]}"),
            path(124) + ": recursion limit exceeded at line 1 column 173");
  std::string yaml = "steps:\n  - kind: emit\n    output: o\n    x: " + nested(125) + "\n";
  EXPECT_EQ(yaml_read<Record<Workflow>>(yaml), "steps[0]: steps: " + unknown_x + " at line 2 column 3");
  yaml = "steps:\n  - kind: emit\n    output: o\n    x: " + nested(126) + "\n";
  EXPECT_EQ(yaml_read<Record<Workflow>>(yaml), path(125) + ": recursion limit exceeded at line 4 column 133");
}

}  // namespace
}  // namespace talvo::metadata::testing
