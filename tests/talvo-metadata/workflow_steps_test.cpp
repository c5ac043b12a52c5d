// Workflow steps: the five kinds in object and tag-first array form, from
// YAML text, JSON text, a JsonValue and buffered content; nested steps read
// from the buffer (kinds and keys by index there), the length rules of the
// array forms, and a tree that copies deep and releases without recursion.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "talvo-metadata/workflow_steps.hpp"

namespace talvo::metadata::testing {
namespace {

namespace st = workflow_step;
using Step = WorkflowStep;
using Strings = std::map<std::string, std::string>;
using dovra::support::Box;

void expect_step_cases(const std::vector<RecordCase<Step>>& cases, unsigned forms = kEveryForm) {
  expect_reader_cases<Tagged<Step>>(cases, forms);
}

Step invoke(std::string component, Strings inputs = {}, Strings outputs = {}) {
  return st::Invoke{std::move(component), std::move(inputs), std::move(outputs)};
}
Step sequence(std::vector<Step> steps) { return st::Sequence{std::move(steps)}; }

st::Loop loop_of(std::vector<Step> steps) {
  st::Loop l;
  l.steps = std::move(steps);
  l.continue_when = "active";
  l.max_iterations = "request.max_iterations";
  return l;
}

st::Emit emit_of(std::string output, WorkflowEmitMode mode) {
  st::Emit e;
  e.output = std::move(output);
  e.mode = mode;
  return e;
}

const std::string kKinds = "expected one of `sequence`, `invoke`, `loop`, `branch`, `emit`";

TEST(WorkflowSteps, SequenceAndInvokeForms) {
  // A value in memory holds each key once: repeats only from text.
  expect_step_cases(
      {
          {"{kind: sequence, steps: [], steps: 1}", R"({"kind": "sequence", "steps": [], "steps": 1})",
           "duplicate field `steps`"},
          {"{kind: invoke, component: c, kind: invoke}", R"({"kind": "invoke", "component": "c", "kind": "invoke"})",
           "duplicate field `kind`"},
          {"{kind: loop, steps: [], steps: []}", R"({"kind": "loop", "steps": [], "steps": []})",
           "duplicate field `steps`"},
          {"{kind: branch, predicate: p, cases: {a: [invoke, c]}, cases: {}}",
           R"({"kind": "branch", "predicate": "p", "cases": {"a": ["invoke", "c"]}, "cases": {}})",
           "duplicate field `cases`"},
          {"{kind: branch, predicate: p, predicate: p, cases: {}}",
           R"({"kind": "branch", "predicate": "p", "predicate": "p", "cases": {}})", "duplicate field `predicate`"},
          {"{kind: emit, output: o, mode: append, mode: append}",
           R"({"kind": "emit", "output": "o", "mode": "append", "mode": "append"})", "duplicate field `mode`"},
      },
      kText);
  expect_step_cases({
      {"{kind: sequence, steps: []}", R"({"kind": "sequence", "steps": []})", "ok", sequence({})},
      {"{steps: [], kind: sequence}", R"({"steps": [], "kind": "sequence"})", "ok", sequence({})},
      {"[sequence, [[invoke, decoder]]]", R"(["sequence", [["invoke", "decoder"]]])", "ok",
       sequence({invoke("decoder")})},
      {"{kind: invoke, component: c, inputs: {b: x, a: y, b: z}, outputs: {'': ''}}",
       R"({"kind": "invoke", "component": "c", "inputs": {"b": "x", "a": "y", "b": "z"}, "outputs": {"": ""}})",
       "ok", invoke("c", {{"a", "y"}, {"b", "z"}}, {{"", ""}})},
      {"[invoke, c, {ab: x, a: y}]", R"(["invoke", "c", {"ab": "x", "a": "y"}])", "ok",
       invoke("c", {{"a", "y"}, {"ab", "x"}})},
      {"{kind: invoke, component: '5'}", R"({"kind": "invoke", "component": "5"})", "ok", invoke("5")},
      // Absent keys are tested after the last entry, so a bad value anywhere wins.
      {"{kind: invoke, inputs: {a: b}}", R"({"kind": "invoke", "inputs": {"a": "b"}})", "missing field `component`"},
      {"{kind: invoke, outputs: {}, inputs: 3}", R"({"kind": "invoke", "outputs": {}, "inputs": 3})",
       "invalid type: integer `3`, expected a map"},
      {"{kind: invoke, component: c, input: {}}", R"({"kind": "invoke", "component": "c", "input": {}})",
       "unknown field `input`, expected one of `component`, `inputs`, `outputs`"},
      {"{kind: sequence, step: []}", R"({"kind": "sequence", "step": []})",
       "unknown field `step`, expected `steps`"},
      {"{kind: invoke, component: 5}", R"({"kind": "invoke", "component": 5})",
       "invalid type: integer `5`, expected a string"},
      {"{kind: invoke, component: c, inputs: {a: 1}}", R"({"kind": "invoke", "component": "c", "inputs": {"a": 1}})",
       "invalid type: integer `1`, expected a string"},
      {"{kind: sequence, steps: {}}", R"({"kind": "sequence", "steps": {}})", "invalid type: map, expected a sequence"},
      // The tag's own failures.
      {"{component: c}", R"({"component": "c"})", "missing field `kind`"},
      {"[]", "[]", "missing field `kind`"},
      {"invoke", R"("invoke")", R"(invalid type: string "invoke", expected internally tagged enum WorkflowStep)"},
      {"{kind: Invoke}", R"({"kind": "Invoke"})", "kind: unknown variant `Invoke`, " + kKinds},
      // Array forms: length rules.
      {"[sequence]", R"(["sequence"])",
       "invalid length 0, expected struct variant WorkflowStep::Sequence with 1 element"},
      {"[sequence, [], []]", R"(["sequence", [], []])", "invalid length 2, expected 1 element in sequence"},
      {"[invoke]", R"(["invoke"])", "invalid length 0, expected struct variant WorkflowStep::Invoke with 3 elements"},
      {"[invoke, c, {}, {}, {}]", R"(["invoke", "c", {}, {}, {}])",
       "invalid length 4, expected 3 elements in sequence"},
      // Nested steps come from the buffer: a kind by index, and its limits.
      {"[sequence, [[1, decoder]]]", R"(["sequence", [[1, "decoder"]]])", "ok", sequence({invoke("decoder")})},
      {"[sequence, [{kind: 1, component: d}]]", R"(["sequence", [{"kind": 1, "component": "d"}]])", "ok",
       sequence({invoke("d")})},
      {"[sequence, [[7, d]]]", R"(["sequence", [[7, "d"]]])",
       "invalid value: integer `7`, expected variant index 0 <= i < 5"},
      {"[sequence, [[true, d]]]", R"(["sequence", [[true, "d"]]])",
       "invalid type: boolean `true`, expected variant identifier"},
      {"[sequence, [x]]", R"(["sequence", ["x"]])",
       R"(invalid type: string "x", expected internally tagged enum WorkflowStep)"},
      {"[sequence, [[]]]", R"(["sequence", [[]]])", "missing field `kind`"},
      {"[sequence, [[invoke]]]", R"(["sequence", [["invoke"]]])",
       "invalid length 0, expected struct variant WorkflowStep::Invoke with 3 elements"},
  });
}

// What only YAML can write: unquoted scalars that are not strings inside the
// buffer, integer and other non-text keys, empty values, local tags.
TEST(WorkflowSteps, YamlInsideTheBuffer) {
  expect_step_cases(
      {
          {"{kind: sequence, 0: []}", "", "ok", sequence({})},
          {"{kind: invoke, 0: c, 2: {a: b}}", "", "ok", invoke("c", {}, {{"a", "b"}})},
          {"{kind: sequence, 1: []}", "", "invalid value: integer `1`, expected field index 0 <= i < 1"},
          {"{kind: invoke, 3: c}", "", "invalid value: integer `3`, expected field index 0 <= i < 3"},
          {"{kind: sequence, true: []}", "", "invalid type: boolean `true`, expected field identifier"},
          {"{kind: sequence, -1: []}", "", "invalid type: integer `-1`, expected field identifier"},
          {"{kind: sequence, ~: []}", "", "invalid type: unit value, expected field identifier"},
          {"kind: sequence\nsteps:\n", "", "invalid type: unit value, expected a sequence"},
          {"kind: invoke\ncomponent: c\ninputs:\n", "", "invalid type: unit value, expected a map"},
          {"{kind: invoke, component: c, inputs: ~}", "", "invalid type: unit value, expected a map"},
          {"{kind: invoke, component: true}", "", "invalid type: boolean `true`, expected a string"},
          {"{kind: invoke, component: c, inputs: {1: a}}", "", "invalid type: integer `1`, expected a string"},
          {"{kind: invoke, component: !x c}", "",
           "component: untagged and internally tagged enums do not support enum input"},
          // At the top the kind is any scalar's text: a plain 1 names no kind.
          {"[1, d]", "", "[0]: unknown variant `1`, " + kKinds},
      },
      kYaml);
  expect_step_cases(
      {
          {"", R"({"kind": "invoke", "component": "c", "inputs": null})", "invalid type: null, expected a map"},
          {"", R"({"kind": "sequence", "steps": null})", "invalid type: null, expected a sequence"},
          {"", R"({"kind": "invoke", "component": null})", "invalid type: null, expected a string"},
      },
      kEveryForm);
  // From JSON text the kind must be a string; a buffered value may give its index.
  EXPECT_EQ(text_outcome(load_json_text<Tagged<Step>>(R"([1, "d"])")),
            "[0]: invalid type: integer `1`, expected variant identifier");
  auto from_buffer = load_content<Tagged<Step>>(content_from_json(*json::parse_json(R"([1, "d"])")));
  ASSERT_TRUE(from_buffer) << from_buffer.error().message;
  EXPECT_EQ(*from_buffer, invoke("d"));
}

TEST(WorkflowSteps, Loops) {
  const std::string body = "steps: [], continue_when: active, max_iterations: request.max_iterations";
  const std::string json_body = R"("steps": [], "continue_when": "active", "max_iterations": "request.max_iterations")";
  const auto yaml = [&](std::string more) { return "{kind: loop, " + body + more + "}"; };
  const auto json = [&](std::string more) { return R"({"kind": "loop", )" + json_body + more + "}"; };
  st::Loop eos = loop_of({});
  eos.termination = WorkflowLoopTermination::GenerationEos;
  st::Loop full = loop_of({invoke("decoder")});
  full.setup = {sequence({})};
  full.iteration = Box<WorkflowLoopIteration>(
      WorkflowLoopIteration{"loop.iteration",
          TensorContract{.dtype = "int64", .batch_layout = batch_layout::Shared{}}});
  full.carried = {WorkflowCarry{"kv", "seed", "kv_next"}, WorkflowCarry{"kv", std::nullopt, "again"}};
  const std::string keys =
      "expected one of `setup`, `steps`, `continue_when`, `max_iterations`, `termination`, `iteration`, `carried`";
  expect_step_cases({
      {yaml(""), json(""), "ok", Step(loop_of({}))},
      {yaml(", termination: generation_eos"), json(R"(, "termination": "generation_eos")"), "ok", Step(eos)},
      {yaml(", termination: {generation_eos: ~}"), json(R"(, "termination": {"generation_eos": null})"), "ok",
       Step(eos)},
      {yaml(", termination: {generation_eos: {}}"), json(R"(, "termination": {"generation_eos": {}})"), "ok",
       Step(eos)},
      {yaml(", iteration: ~"), json(R"(, "iteration": null)"), "ok", Step(loop_of({}))},
      {"{kind: loop, setup: [[sequence, []]], steps: [[invoke, decoder]], continue_when: active, max_iterations: "
       "request.max_iterations, iteration: {value: loop.iteration, contract: {dtype: int64, shape: []}}, carried: "
       "[[kv, seed, kv_next], {next: again, cell: kv, initial: ~}]}",
       R"(["loop", [["sequence", []]], [["invoke", "decoder"]], "active", "request.max_iterations", "predicate",
           ["loop.iteration", ["int64", []]], [{"cell": "kv", "initial": "seed", "next": "kv_next"},
           ["kv", null, "again"]]])",
       "ok", Step(full)},
      {"[loop, [], [], active, request.max_iterations]",
       R"(["loop", [], [], "active", "request.max_iterations"])", "ok", Step(loop_of({}))},
      {"[loop, [], [[loop, [], [], a, b]], active, request.max_iterations]",
       R"(["loop", [], [["loop", [], [], "a", "b"]], "active", "request.max_iterations"])", "ok",
       Step(loop_of({Step([] {
         st::Loop inner;
         inner.continue_when = "a";
         inner.max_iterations = "b";
         return inner;
       }())}))},
      // Missing keys in declaration order; lengths of the array form.
      {"{kind: loop, steps: []}", R"({"kind": "loop", "steps": []})", "missing field `continue_when`"},
      {"{kind: loop}", R"({"kind": "loop"})", "missing field `steps`"},
      {"[loop]", R"(["loop"])", "invalid length 1, expected struct variant WorkflowStep::Loop with 7 elements"},
      {"[loop, []]", R"(["loop", []])", "invalid length 1, expected struct variant WorkflowStep::Loop with 7 elements"},
      {"[loop, [], []]", R"(["loop", [], []])",
       "invalid length 2, expected struct variant WorkflowStep::Loop with 7 elements"},
      {"[loop, [], [], a]", R"(["loop", [], [], "a"])",
       "invalid length 3, expected struct variant WorkflowStep::Loop with 7 elements"},
      {"[loop, [], [], a, b, predicate, ~, [], x]", R"(["loop", [], [], "a", "b", "predicate", null, [], "x"])",
       "invalid length 8, expected 7 elements in sequence"},
      {yaml(", until: x"), json(R"(, "until": "x")"), "unknown field `until`, " + keys},
      // Termination: a name, or a one-entry map whose value is null or empty.
      {yaml(", termination: 1"), json(R"(, "termination": 1)"), "invalid type: integer `1`, expected string or map"},
      {yaml(", termination: {predicate: ~, generation_eos: ~}"),
       json(R"(, "termination": {"predicate": null, "generation_eos": null})"),
       "invalid value: map, expected map with a single key"},
      {yaml(", termination: {}"), json(R"(, "termination": {})"), "invalid value: map, expected map with a single key"},
      {yaml(", termination: {generation_eos: 3}"), json(R"(, "termination": {"generation_eos": 3})"),
       "invalid type: integer `3`, expected unit"},
      {yaml(", termination: eos"), json(R"(, "termination": "eos")"),
       "unknown variant `eos`, expected `predicate` or `generation_eos`"},
      {yaml(", termination: [predicate]"), json(R"(, "termination": ["predicate"])"),
       "invalid type: sequence, expected string or map"},
      // Iteration and carries.
      {yaml(", iteration: {value: i}"), json(R"(, "iteration": {"value": "i"})"), "missing field `contract`"},
      {yaml(", iteration: {contract: {dtype: int64, shape: []}}"),
       json(R"(, "iteration": {"contract": {"dtype": "int64", "shape": []}})"), "missing field `value`"},
      {yaml(", iteration: i"), json(R"(, "iteration": "i")"),
       R"(invalid type: string "i", expected struct WorkflowLoopIteration)"},
      {yaml(", iteration: [i]"), json(R"(, "iteration": ["i"])"),
       "invalid length 1, expected struct WorkflowLoopIteration with 2 elements"},
      {yaml(", iteration: []"), json(R"(, "iteration": [])"),
       "invalid length 0, expected struct WorkflowLoopIteration with 2 elements"},
      {yaml(", iteration: [i, [int64, []], x]"), json(R"(, "iteration": ["i", ["int64", []], "x"])"),
       "invalid length 3, expected 2 elements in sequence"},
      {yaml(", iteration: {value: i, contract: {dtype: int64, shape: []}, index: 0}"),
       json(R"(, "iteration": {"value": "i", "contract": {"dtype": "int64", "shape": []}, "index": 0})"),
       "unknown field `index`, expected `value` or `contract`"},
      {yaml(", carried: [[kv, next]]"), json(R"(, "carried": [["kv", "next"]])"),
       "invalid length 2, expected struct WorkflowCarry with 3 elements"},
      {yaml(", carried: [[kv]]"), json(R"(, "carried": [["kv"]])"),
       "invalid length 2, expected struct WorkflowCarry with 3 elements"},
      {yaml(", carried: [[]]"), json(R"(, "carried": [[]])"),
       "invalid length 0, expected struct WorkflowCarry with 3 elements"},
      {yaml(", carried: [[a, b, c, d]]"), json(R"(, "carried": [["a", "b", "c", "d"]])"),
       "invalid length 4, expected 3 elements in sequence"},
      {yaml(", carried: [{initial: x}]"), json(R"(, "carried": [{"initial": "x"}])"), "missing field `cell`"},
      {yaml(", carried: [{cell: kv}]"), json(R"(, "carried": [{"cell": "kv"}])"), "missing field `next`"},
      {yaml(", carried: [kv]"), json(R"(, "carried": ["kv"])"),
       R"(invalid type: string "kv", expected struct WorkflowCarry)"},
      {yaml(", carried: [{cell: kv, next: n, prev: p}]"),
       json(R"(, "carried": [{"cell": "kv", "next": "n", "prev": "p"}])"),
       "unknown field `prev`, expected one of `cell`, `initial`, `next`"},
      {yaml(", carried: {cell: kv}"), json(R"(, "carried": {"cell": "kv"})"), "invalid type: map, expected a sequence"},
  });
  expect_step_cases(
      {
          {yaml(", termination: {1: ~}"), "", "ok", Step(eos)},
          {yaml(", termination: {5: ~}"), "", "invalid value: integer `5`, expected variant index 0 <= i < 2"},
          {yaml(", termination: {1.5: ~}"), "", "invalid type: floating point `1.5`, expected variant identifier"},
          {yaml(", termination: ~"), "", "invalid type: unit value, expected string or map"},
          {yaml(", 7: x"), "", "invalid value: integer `7`, expected field index 0 <= i < 7"},
          {"{kind: loop, steps: [], continue_when: active, max_iterations: 4}", "",
           "invalid type: integer `4`, expected a string"},
          {"kind: loop\nsteps: []\ncontinue_when: a\nmax_iterations: b\ncarried:\n", "",
           "invalid type: unit value, expected a sequence"},
          {"kind: loop\nsteps: []\ncontinue_when: a\nmax_iterations: b\nsetup:\n", "",
           "invalid type: unit value, expected a sequence"},
          {yaml(", iteration: {value: i, contract: {dtype: int64, shape: [], 5: x}}"), "",
           "invalid value: integer `5`, expected field index 0 <= i < 5"},
          // The iteration's contract is read from the buffer: array forms
          // from YAML too, and a plain 2 is no name.
          {yaml(", iteration: [i, {dtype: int64, shape: [], padding: [[s, l]]}]"), "", "ok", Step([&] {
             st::Loop l = loop_of({});
             l.iteration = Box<WorkflowLoopIteration>(WorkflowLoopIteration{
                 "i", TensorContract{.dtype = "int64", .batch_layout = batch_layout::Shared{}, .padding = {{"s", "l"}}}});
             return l;
           }())},
          {yaml(", iteration: [i, {dtype: int64, shape: [], padding: [{dimension: 2, valid_lengths: l}]}]"), "",
           "invalid type: integer `2`, expected a string"},
      },
      kYaml);
}

TEST(WorkflowSteps, Branches) {
  st::Branch b;
  b.predicate = "p";
  b.cases.emplace("10", invoke("ten"));
  b.cases.emplace("2", invoke("two"));
  b.cases.emplace("9", invoke("nine"));
  b.default_step = Box<Step>(sequence({}));
  b.outputs.emplace("o", WorkflowBranchOutput{{{"10", "x"}, {"9", "y"}}, "z"});
  st::Branch bare;
  bare.predicate = "p";
  st::Branch listed = bare;
  listed.outputs.emplace("o", WorkflowBranchOutput{{{"a", "x"}}, std::nullopt});
  expect_step_cases({
      {"{kind: branch, predicate: p, cases: {'9': [invoke, nine], '10': [invoke, ten], '2': [invoke, two], "
       "'9': [invoke, nine]}, default: [sequence, []], outputs: {o: {cases: {'9': y, '10': x}, default: z}}}",
       R"({"kind": "branch", "predicate": "p", "cases": {"9": ["invoke", "nine"], "10": ["invoke", "ten"],
           "2": ["invoke", "two"]}, "default": ["sequence", []], "outputs": {"o": [{"9": "y", "10": "x"}, "z"]}})",
       "ok", Step(b)},
      {"{kind: branch, predicate: p, cases: {}, default: ~}", R"({"kind": "branch", "predicate": "p", "cases": {},
       "default": null})", "ok", Step(bare)},
      {"[branch, p, {}]", R"(["branch", "p", {}])", "ok", Step(bare)},
      {"[branch, p, {}, ~, {o: [{a: x}]}]", R"(["branch", "p", {}, null, {"o": [{"a": "x"}]}])", "ok",
       Step(listed)},
      {"{kind: branch}", R"({"kind": "branch"})", "missing field `predicate`"},
      {"{kind: branch, predicate: p}", R"({"kind": "branch", "predicate": "p"})", "missing field `cases`"},
      {"{kind: branch, predicate: p, cases: {}, else: x}", R"({"kind": "branch", "predicate": "p", "cases": {},
       "else": "x"})", "unknown field `else`, expected one of `predicate`, `cases`, `default`, `outputs`"},
      {"[branch]", R"(["branch"])", "invalid length 0, expected struct variant WorkflowStep::Branch with 4 elements"},
      {"[branch, p]", R"(["branch", "p"])",
       "invalid length 1, expected struct variant WorkflowStep::Branch with 4 elements"},
      {"[branch, p, {}, ~, {}, 1, 2]", R"(["branch", "p", {}, null, {}, 1, 2])",
       "invalid length 6, expected 4 elements in sequence"},
      {"[branch, p, {a: x}]", R"(["branch", "p", {"a": "x"}])",
       R"(invalid type: string "x", expected internally tagged enum WorkflowStep)"},
      {"[branch, p, {}, [loop]]", R"(["branch", "p", {}, ["loop"]])",
       "invalid length 1, expected struct variant WorkflowStep::Loop with 7 elements"},
      {"[branch, p, []]", R"(["branch", "p", []])", "invalid type: sequence, expected a map"},
      // Branch outputs.
      {"[branch, p, {}, ~, {o: {default: d}}]", R"(["branch", "p", {}, null, {"o": {"default": "d"}}])",
       "missing field `cases`"},
      {"[branch, p, {}, ~, {o: []}]", R"(["branch", "p", {}, null, {"o": []}])",
       "invalid length 0, expected struct WorkflowBranchOutput with 2 elements"},
      {"[branch, p, {}, ~, {o: [{}, d, e]}]", R"(["branch", "p", {}, null, {"o": [{}, "d", "e"]}])",
       "invalid length 3, expected 2 elements in sequence"},
      {"[branch, p, {}, ~, {o: x}]", R"(["branch", "p", {}, null, {"o": "x"}])",
       R"(invalid type: string "x", expected struct WorkflowBranchOutput)"},
      {"[branch, p, {}, ~, {o: {cases: {}, other: 1}}]",
       R"(["branch", "p", {}, null, {"o": {"cases": {}, "other": 1}}])",
       "unknown field `other`, expected `cases` or `default`"},
      {"[branch, p, {}, ~, {o: {cases: []}}]", R"(["branch", "p", {}, null, {"o": {"cases": []}}])",
       "invalid type: sequence, expected a map"},
  });
  expect_step_cases(
      {
          {"{kind: branch, 0: p, 1: {}}", "", "ok", Step(bare)},
          {"{kind: branch, 0: p, 4: {}}", "", "invalid value: integer `4`, expected field index 0 <= i < 4"},
          {"{kind: branch, predicate: p, cases: {true: [invoke, c]}}", "",
           "invalid type: boolean `true`, expected a string"},
          {"{kind: branch, predicate: p, cases: {1: [invoke, c]}}", "", "invalid type: integer `1`, expected a string"},
          {"{kind: branch, predicate: p, cases: {'true': [invoke, c], '1': [invoke, d]}}", "", "ok", Step([] {
             st::Branch t;
             t.predicate = "p";
             t.cases.emplace("true", invoke("c"));
             t.cases.emplace("1", invoke("d"));
             return t;
           }())},
          {"{kind: branch, predicate: p, cases: {}, outputs: ~}", "", "invalid type: unit value, expected a map"},
          {"[branch, p, {}, ~, {o: {2: x}}]", "", "invalid value: integer `2`, expected field index 0 <= i < 2"},
      },
      kYaml);
}

TEST(WorkflowSteps, Emits) {
  st::Emit append = emit_of("tokens", WorkflowEmitMode::Append);
  st::Emit full = emit_of("o", WorkflowEmitMode::Event);
  full.value = "v";
  full.when = "w";
  full.valid_length = "n";
  full.stream = "s";
  full.axis = 18446744073709551615u;
  st::Emit at0 = append;
  at0.axis = 0;
  const auto yaml = [](std::string more) { return "{kind: emit, output: tokens, mode: append" + more + "}"; };
  const auto json = [](std::string more) {
    return R"({"kind": "emit", "output": "tokens", "mode": "append")" + more + "}";
  };
  const auto yaml_mode = [](std::string mode) { return "{kind: emit, output: tokens, mode: " + mode + "}"; };
  const auto json_mode = [](std::string mode) {
    return R"({"kind": "emit", "output": "tokens", "mode": )" + mode + "}";
  };
  const std::string keys =
      "expected one of `value`, `when`, `valid_length`, `output`, `stream`, `mode`, `axis`";
  expect_step_cases({
      {yaml(""), json(""), "ok", Step(append)},
      {yaml(", value: '', stream: ~, axis: ~, when: ~"), json(R"(, "value": "", "stream": null, "axis": null)"), "ok",
       Step(append)},
      {"{kind: emit, output: tokens, mode: {append: ~}}", R"({"kind": "emit", "output": "tokens",
       "mode": {"append": null}})", "ok", Step(append)},
      {"{kind: emit, output: tokens, mode: {append: {}}}", R"({"kind": "emit", "output": "tokens",
       "mode": {"append": {}}})", "ok", Step(append)},
      {yaml(", axis: 0"), json(R"(, "axis": 0)"), "ok", Step(at0)},
      {"[emit, v, w, n, o, s, event, 18446744073709551615]",
       R"(["emit", "v", "w", "n", "o", "s", "event", 18446744073709551615])", "ok", Step(full)},
      {"[emit, '', ~, ~, tokens, ~, append]", R"(["emit", "", null, null, "tokens", null, "append"])", "ok",
       Step(append)},
      {"{kind: emit, output: o}", R"({"kind": "emit", "output": "o"})", "missing field `mode`"},
      {"{kind: emit, mode: append}", R"({"kind": "emit", "mode": "append"})", "missing field `output`"},
      {"{kind: emit}", R"({"kind": "emit"})", "missing field `output`"},
      {yaml(", target: x"), json(R"(, "target": "x")"), "unknown field `target`, " + keys},
      {"[emit]", R"(["emit"])", "invalid length 3, expected struct variant WorkflowStep::Emit with 7 elements"},
      {"[emit, v, ~, ~]", R"(["emit", "v", null, null])",
       "invalid length 3, expected struct variant WorkflowStep::Emit with 7 elements"},
      {"[emit, v, ~, ~, o]", R"(["emit", "v", null, null, "o"])",
       "invalid length 5, expected struct variant WorkflowStep::Emit with 7 elements"},
      {"[emit, v, ~, ~, o, ~]", R"(["emit", "v", null, null, "o", null])",
       "invalid length 5, expected struct variant WorkflowStep::Emit with 7 elements"},
      {"[emit, v, ~, ~, o, ~, append, 0, x]", R"(["emit", "v", null, null, "o", null, "append", 0, "x"])",
       "invalid length 8, expected 7 elements in sequence"},
      // The operation.
      {yaml_mode("{append: 1}"), json_mode(R"({"append": 1})"),
       "invalid type: integer `1`, expected unit"},
      {yaml_mode("{append: ~, event: ~}"),
       json_mode(R"({"append": null, "event": null})"),
       "invalid value: map, expected map with a single key"},
      {yaml_mode("1"), json_mode("1"),
       "invalid type: integer `1`, expected string or map"},
      {yaml_mode("Append"), json_mode(R"("Append")"),
       "unknown variant `Append`, expected one of `replace`, `append`, `event`, `retract`, `finalize`"},
      // The axis.
      {yaml(", axis: -1"), json(R"(, "axis": -1)"), "invalid value: integer `-1`, expected usize"},
      {yaml(", axis: 1.0"), json(R"(, "axis": 1.0)"), "invalid type: floating point `1.0`, expected usize"},
      {yaml(", axis: '1'"), json(R"(, "axis": "1")"), R"(invalid type: string "1", expected usize)"},
      {yaml(", stream: 3"), json(R"(, "stream": 3)"), "invalid type: integer `3`, expected a string"},
  });
  expect_step_cases(
      {
          {"{kind: emit, output: tokens, mode: {1: ~}}", "", "ok", Step(append)},
          {"{kind: emit, 3: tokens, 5: append}", "", "ok", Step(append)},
          {"{kind: emit, output: tokens, mode: {5: ~}}", "",
           "invalid value: integer `5`, expected variant index 0 <= i < 5"},
          {"{kind: emit, output: o, 7: x}", "", "invalid value: integer `7`, expected field index 0 <= i < 7"},
          {"kind: emit\noutput: o\nmode: !append\n", "",
           "mode: untagged and internally tagged enums do not support enum input"},
          {yaml(", value: ~"), "", "invalid type: unit value, expected a string"},
      },
      kYaml);
  expect_step_cases({{"", json(R"(, "value": null)"), "invalid type: null, expected a string"}});
  EXPECT_EQ(workflow_emit_mode_display(WorkflowEmitMode::Retract), "Retract");
  EXPECT_EQ(workflow_emit_mode_display(WorkflowEmitMode::Finalize), "Finalize");
}

// Branch defaults inside sequences, `depth` levels deep.
Step chain(int depth) {
  Step root = invoke("leaf");
  for (int i = 0; i < depth; ++i) {
    st::Branch b;
    b.predicate = "p";
    b.default_step = Box<Step>(std::move(root));
    st::Sequence outer;
    outer.steps.emplace_back(std::move(b));  // an initializer list would copy the subtree
    root = Step(std::move(outer));
  }
  return root;
}

// A copy owns its own subtree.
TEST(WorkflowSteps, CopiesAreDeep) {
  const Step original = chain(64);
  Step copy = original;
  EXPECT_EQ(copy, original);
  auto& branch = std::get<st::Branch>(std::get<st::Sequence>(copy).steps.at(0));
  std::get<st::Sequence>(**branch.default_step).steps.clear();
  EXPECT_NE(copy, original);
  EXPECT_EQ(original, chain(64));
}

// Far deeper than any document can nest: released without recursion.
TEST(WorkflowSteps, DeepTreesReleaseWithoutRecursion) {
  Step deep = chain(200000);
  deep = invoke("x");
  EXPECT_EQ(deep, invoke("x"));
}

}  // namespace
}  // namespace talvo::metadata::testing
