// Workflow components: the implementation in its three kinds and two forms,
// the defaults of every other key, ports with their roles, contracts with
// scalar parameters, batch capacity with budgets, and row scopes.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "talvo-metadata/workflow_components.hpp"

namespace talvo::metadata::testing {
namespace {

using Component = WorkflowComponent;
namespace impl = component_implementation;

// Values in memory give an absent batch layout `shared`; text leaves it unset.
void share(std::map<std::string, TensorContract>& contracts) {
  for (auto& [name, c] : contracts)
    if (!c.batch_layout) c.batch_layout = batch_layout::Shared{};
}
Component shared_when_absent(Component c) {
  share(c.ports.inputs);
  share(c.ports.outputs);
  return c;
}

void expect_component_cases(const std::vector<RecordCase<Component>>& cases, unsigned forms = kTextAndValue) {
  expect_record_cases<Component, shared_when_absent>(cases, forms);
}

Component component(ComponentImplementation i = impl::Binding{}) {
  Component c;
  c.implementation = std::move(i);
  return c;
}
template <class F>
Component component_with(F edit) {
  Component c = component();
  edit(c);
  return c;
}

const std::string kComponentKeys =
    "expected one of `implementation`, `ports`, `contract`, `application_overridable`, `effects`, `row_scope`, "
    "`cache_affects_state`, `batch_capacity`";
const std::string kKinds = "expected one of `onnx`, `adapter`, `binding`";

TEST(WorkflowComponents, ImplementationKinds) {
  expect_component_cases({
      {"{implementation: {kind: binding}}", R"({"implementation": {"kind": "binding"}})", "ok", component()},
      {"{implementation: {kind: binding, artifact: a.onnx}}",
       R"({"implementation": {"kind": "binding", "artifact": "a.onnx"}})", "ok", component()},
      {"{implementation: {artifact: m/decoder.onnx, kind: onnx}}",
       R"({"implementation": {"artifact": "m/decoder.onnx", "kind": "onnx"}})", "ok",
       component(impl::Onnx{"m/decoder.onnx"})},
      {"{implementation: {kind: onnx, artifact: ''}}", R"({"implementation": {"kind": "onnx", "artifact": ""}})",
       "ok", component(impl::Onnx{""})},
      {"{implementation: [adapter, talvo.text-assembly, '1']}",
       R"({"implementation": ["adapter", "talvo.text-assembly", "1"]})", "ok",
       component(impl::Adapter{"talvo.text-assembly", "1", std::nullopt})},
      {"{implementation: {kind: adapter, abi: a, version: '2', artifact: ~}}",
       R"({"implementation": {"kind": "adapter", "abi": "a", "version": "2", "artifact": null}})", "ok",
       component(impl::Adapter{"a", "2", std::nullopt})},
      {"{implementation: [adapter, a, '2', x.bin]}", R"({"implementation": ["adapter", "a", "2", "x.bin"]})", "ok",
       component(impl::Adapter{"a", "2", "x.bin"})},
      {"{implementation: [adapter, a]}", R"({"implementation": ["adapter", "a"]})",
       "implementation: invalid length 1, expected struct variant ComponentImplementation::Adapter with 3 elements"},
      {"{implementation: [adapter, a, '2', x, y]}", R"({"implementation": ["adapter", "a", "2", "x", "y"]})",
       "implementation: invalid length 4, expected 3 elements in sequence"},
      {"{implementation: [onnx]}", R"({"implementation": ["onnx"]})",
       "implementation: invalid length 0, expected struct variant ComponentImplementation::Onnx with 1 element"},
      {"{implementation: [onnx, a, b]}", R"({"implementation": ["onnx", "a", "b"]})",
       "implementation: invalid length 2, expected 1 element in sequence"},
      {"{implementation: [binding, x]}", R"({"implementation": ["binding", "x"]})",
       "implementation: invalid length 1, expected 0 elements in sequence"},
      {"{implementation: []}", R"({"implementation": []})", "implementation: missing field `kind`"},
      {"{implementation: {kind: onnx}}", R"({"implementation": {"kind": "onnx"}})",
       "implementation: missing field `artifact`"},
      {"{implementation: {kind: adapter}}", R"({"implementation": {"kind": "adapter"}})",
       "implementation: missing field `abi`"},
      {"{implementation: {kind: adapter, abi: a}}", R"({"implementation": {"kind": "adapter", "abi": "a"}})",
       "implementation: missing field `version`"},
      {"{implementation: {kind: onnx, artifact: a, abi: b}}",
       R"({"implementation": {"kind": "onnx", "artifact": "a", "abi": "b"}})",
       "implementation: unknown field `abi`, expected `artifact`"},
      {"{implementation: {kind: adapter, abi: a, version: '1', path: p}}",
       R"({"implementation": {"kind": "adapter", "abi": "a", "version": "1", "path": "p"}})",
       "implementation: unknown field `path`, expected one of `abi`, `version`, `artifact`"},
      {"{implementation: {kind: ONNX}}", R"({"implementation": {"kind": "ONNX"}})",
       "implementation.kind: unknown variant `ONNX`, " + kKinds},
      {"{implementation: onnx}", R"({"implementation": "onnx"})",
       "implementation: invalid type: string \"onnx\", expected internally tagged enum ComponentImplementation"},
      {"{}", "{}", "missing field `implementation`"},
  });
  expect_component_cases(
      {
          {"{implementation: {kind: 1}}", "", "implementation.kind: unknown variant `1`, " + kKinds},
          {"{implementation: {kind: adapter, abi: a, version: 1}}", "",
           "implementation: invalid type: integer `1`, expected a string"},
          {"{implementation: {kind: onnx, 0: m.onnx}}", "", "ok", component(impl::Onnx{"m.onnx"})},
          {"{implementation: {kind: adapter, 3: x}}", "",
           "implementation: invalid value: integer `3`, expected field index 0 <= i < 3"},
          {"{implementation: {kind: onnx, 1.5: x}}", "",
           "implementation: invalid type: floating point `1.5`, expected field identifier"},
          {"", "", "missing field `implementation`"},
          {"[a]", "", "invalid type: sequence, expected struct WorkflowComponent"},
      },
      kYaml);
  expect_component_cases(
      {
          {"", R"({"implementation": {"kind": 1}})",
           "implementation.kind: invalid type: integer `1`, expected variant identifier"},
      },
      kJson);
}

TEST(WorkflowComponents, ComponentKeys) {
  expect_component_cases({
      {"{implementation: [binding], contract: ~, row_scope: ~, batch_capacity: ~}",
       R"({"implementation": ["binding"], "contract": null, "row_scope": null, "batch_capacity": null})", "ok",
       component()},
      {"{implementation: [binding], effects: [io, io], cache_affects_state: [kv, attention, kv], "
       "application_overridable: true}",
       R"({"implementation": ["binding"], "effects": ["io", "io"], "cache_affects_state": ["kv", "attention", "kv"],)"
       R"( "application_overridable": true})",
       "ok", component_with([](Component& c) {
         c.effects = {"io", "io"};
         c.cache_affects_state = {"attention", "kv"};
         c.application_overridable = true;
       })},
      {"{implementation: [binding], effect: [io]}", R"({"implementation": ["binding"], "effect": ["io"]})",
       "effect: unknown field `effect`, " + kComponentKeys},
      {"{implementation: [binding], id: x}", R"({"implementation": ["binding"], "id": "x"})",
       "id: unknown field `id`, " + kComponentKeys},
      {"{implementation: [binding], effects: io}", R"({"implementation": ["binding"], "effects": "io"})",
       "effects: invalid type: string \"io\", expected a sequence"},
      {"{implementation: [binding], cache_affects_state: [[x]]}",
       R"({"implementation": ["binding"], "cache_affects_state": [["x"]]})",
       "cache_affects_state[0]: invalid type: sequence, expected a string"},
  });
  expect_component_cases(
      {
          {"{implementation: [binding], contract: ~, contract: ~}",
           R"({"implementation": ["binding"], "contract": null, "contract": null})", "duplicate field `contract`"},
      },
      kText);
  expect_component_cases(
      {
          {"", R"({"implementation": ["binding"], "application_overridable": null})",
           "application_overridable: invalid type: null, expected a boolean"},
          {"", R"({"implementation": ["binding"], "ports": null})",
           "ports: invalid type: null, expected struct ComponentPorts"},
          {"", R"({"implementation": ["binding"], "effects": null})", "effects: invalid type: null, expected a sequence"},
          {"", R"([{"kind": "onnx", "artifact": "m.onnx"}])", "ok", component(impl::Onnx{"m.onnx"})},
          {"", R"([["binding"], {}, null, true, ["io"], null, ["s"], {}])", "ok", component_with([](Component& c) {
             c.application_overridable = true;
             c.effects = {"io"};
             c.cache_affects_state = {"s"};
             c.batch_capacity = ComponentBatchCapacity{};
           })},
          {"", "[]", "invalid length 0, expected struct WorkflowComponent with 8 elements"},
          {"", "null", "invalid type: null, expected struct WorkflowComponent"},
      },
      kJson | kJsonValue);
  auto r = load_json_text<Record<Component>>(R"([["binding"], {}, null, true, [], null, [], null, 1])");
  ASSERT_FALSE(r);
  EXPECT_EQ(bare_message(r.error().cause), "trailing characters");
  // YAML: empty lists and ports are present and empty.
  expect_component_cases({{"implementation: [binding]\nports:\neffects:\ncache_affects_state:\n", "", "ok",
                           component()}},
                         kYaml);
}

TEST(WorkflowComponents, Ports) {
  const TensorContract ids{.dtype = "int64", .shape = {TensorDimension::symbol("b"), TensorDimension::symbol("s")}};
  const std::string kIdsYaml = "{dtype: int64, shape: [b, s]}";
  const std::string kIdsJson = R"({"dtype": "int64", "shape": ["b", "s"]})";
  expect_component_cases({
      {"{implementation: [binding], ports: {}}", R"({"implementation": ["binding"], "ports": {}})", "ok",
       component()},
      {"{implementation: [binding], ports: {inputs: {b: " + kIdsYaml + ", a: " + kIdsYaml + ", b: " + kIdsYaml +
           "}, roles: {a: token_ids, ghost: logits}}}",
       R"({"implementation": ["binding"], "ports": {"inputs": {"b": )" + kIdsJson + R"(, "a": )" + kIdsJson +
           R"(, "b": )" + kIdsJson + R"(}, "roles": {"a": "token_ids", "ghost": "logits"}}})",
       "ok", component_with([&](Component& c) {
         c.ports.inputs = {{"a", ids}, {"b", ids}};
         c.ports.roles = {{"a", PortRole::TokenIds}, {"ghost", PortRole::Logits}};
       })},
      {"{implementation: [binding], ports: {roles: {x: Logits}}}",
       R"({"implementation": ["binding"], "ports": {"roles": {"x": "Logits"}}})",
       "ports.roles.x: unknown variant `Logits`, expected one of `token_ids`, `inputs_embeds`, `attention_mask`, "
       "`position_ids`, `logits`, `hidden_states`, `encoder_hidden_states`, `audio_features`"},
      {"{implementation: [binding], ports: {input: {}}}",
       R"({"implementation": ["binding"], "ports": {"input": {}}})",
       "ports.input: unknown field `input`, expected one of `inputs`, `outputs`, `roles`"},
      {"{implementation: [binding], ports: {outputs: {o: {shape: []}}}}",
       R"({"implementation": ["binding"], "ports": {"outputs": {"o": {"shape": []}}}})",
       "ports.outputs.o: missing field `dtype`"},
  });
  expect_component_cases(
      {
          {"", R"({"implementation": ["binding"], "ports": []})", "ok", component()},
          {"", R"({"implementation": ["binding"], "ports": [{"a": )" + kIdsJson + "}]}", "ok",
           component_with([&](Component& c) { c.ports.inputs = {{"a", ids}}; })},
          {"", R"({"implementation": ["binding"], "ports": {"roles": null}})",
           "ports.roles: invalid type: null, expected a map"},
      },
      kJson | kJsonValue);
  expect_component_cases(
      {
          {"implementation: [binding]\nports:\n  inputs:\n  roles:\n", "", "ok", component()},
          {"{implementation: [binding], ports: {roles: {x: {logits: ~}}}}", "",
           "ports.roles.x: invalid type: map, expected a YAML tag starting with '!'"},
          {"{implementation: [binding], ports: {roles: {x: !logits ~}}}", "", "ok",
           component_with([](Component& c) { c.ports.roles = {{"x", PortRole::Logits}}; })},
          {"{implementation: [binding], ports: ~}", "",
           "ports: invalid type: unit value, expected struct ComponentPorts"},
      },
      kYaml);
  auto r = load_json_text<Record<Component>>(R"({"implementation": ["binding"], "ports": [{}, {}, {}, {}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(bare_message(r.error().cause), "trailing characters");
}

TEST(WorkflowComponents, ContractCapacityAndRowScope) {
  expect_component_cases({
      {"{implementation: [binding], contract: {id: talvo.token-context, version: '1'}}",
       R"({"implementation": ["binding"], "contract": {"id": "talvo.token-context", "version": "1"}})", "ok",
       component_with([](Component& c) { c.contract = ComponentContract{"talvo.token-context", "1"}; })},
      {"{implementation: [binding], contract: {id: i, version: v, equivalence: bitwise, bindings: {b: port_b, a: "
       "port_a, b: port_c}, parameters: {t: 0.5, n: 3, f: false, s: x}}}",
       R"({"implementation": ["binding"], "contract": {"id": "i", "version": "v", "equivalence": "bitwise",)"
       R"( "bindings": {"b": "port_b", "a": "port_a", "b": "port_c"},)"
       R"( "parameters": {"t": 0.5, "n": 3, "f": false, "s": "x"}}})",
       "ok", component_with([](Component& c) {
         c.contract = ComponentContract{"i", "v", EquivalenceClass::Bitwise, {{"a", "port_a"}, {"b", "port_c"}},
                                        {{"f", {false}}, {"n", {int64_t{3}}}, {"s", {std::string("x")}}, {"t", {0.5}}}};
       })},
      {"{implementation: [binding], contract: {}}", R"({"implementation": ["binding"], "contract": {}})",
       "contract: missing field `id`"},
      {"{implementation: [binding], contract: {id: i, version: v, extra: 1}}",
       R"({"implementation": ["binding"], "contract": {"id": "i", "version": "v", "extra": 1}})",
       "contract.extra: unknown field `extra`, expected one of `id`, `version`, `equivalence`, `bindings`, "
       "`parameters`"},
      {"{implementation: [binding], contract: {id: i, version: v, equivalence: Semantic}}",
       R"({"implementation": ["binding"], "contract": {"id": "i", "version": "v", "equivalence": "Semantic"}})",
       "contract.equivalence: unknown variant `Semantic`, expected one of `bitwise`, `distribution_preserving`, "
       "`semantic`"},
      {"{implementation: [binding], contract: {id: i, version: v, parameters: {p: [1]}}}",
       R"({"implementation": ["binding"], "contract": {"id": "i", "version": "v", "parameters": {"p": [1]}}})",
       "contract.parameters.p: data did not match any variant of untagged enum ScalarValue"},
      {"{implementation: [binding], batch_capacity: {}}", R"({"implementation": ["binding"], "batch_capacity": {}})",
       "ok", component_with([](Component& c) { c.batch_capacity = ComponentBatchCapacity{}; })},
      {"{implementation: [binding], batch_capacity: {uniform_dimensions: [s, s], budgets: [{dimensions: [], "
       "max_total: 0}, {dimensions: [b, s], max_total: 18446744073709551615}]}}",
       R"({"implementation": ["binding"], "batch_capacity": {"uniform_dimensions": ["s", "s"], "budgets": [)"
       R"({"dimensions": [], "max_total": 0}, {"dimensions": ["b", "s"], "max_total": 18446744073709551615}]}})",
       "ok", component_with([](Component& c) {
         c.batch_capacity = ComponentBatchCapacity{{"s", "s"}, {{{}, 0}, {{"b", "s"}, SIZE_MAX}}};
       })},
      {"{implementation: [binding], batch_capacity: {budgets: [{dimensions: [b]}]}}",
       R"({"implementation": ["binding"], "batch_capacity": {"budgets": [{"dimensions": ["b"]}]}})",
       "batch_capacity.budgets[0]: missing field `max_total`"},
      {"{implementation: [binding], batch_capacity: {budgets: [{max_total: 2.5}]}}",
       R"({"implementation": ["binding"], "batch_capacity": {"budgets": [{"max_total": 2.5}]}})",
       "batch_capacity.budgets[0].max_total: invalid type: floating point `2.5`, expected usize"},
      {"{implementation: [binding], batch_capacity: {budget: []}}",
       R"({"implementation": ["binding"], "batch_capacity": {"budget": []}})",
       "batch_capacity.budget: unknown field `budget`, expected `uniform_dimensions` or `budgets`"},
      {"{implementation: [binding], row_scope: {axis: 1}}", R"({"implementation": ["binding"], "row_scope": {"axis": 1}})",
       "ok", component_with([](Component& c) { c.row_scope = ComponentRowScope{1, false}; })},
      {"{implementation: [binding], row_scope: {stateful: true}}",
       R"({"implementation": ["binding"], "row_scope": {"stateful": true}})", "row_scope: missing field `axis`"},
      {"{implementation: [binding], row_scope: {axis: -1}}",
       R"({"implementation": ["binding"], "row_scope": {"axis": -1}})",
       "row_scope.axis: invalid value: integer `-1`, expected usize"},
      {"{implementation: [binding], row_scope: {axis: 0, rows: 1}}",
       R"({"implementation": ["binding"], "row_scope": {"axis": 0, "rows": 1}})",
       "row_scope.rows: unknown field `rows`, expected `axis` or `stateful`"},
  });
}

TEST(WorkflowComponents, ContractCapacityAndRowScopeForms) {
  expect_component_cases({{"{implementation: [binding], contract: {id: i, id: j}}",
                           R"({"implementation": ["binding"], "contract": {"id": "i", "id": "j"}})",
                           "contract: duplicate field `id`"}},
                         kText);
  expect_component_cases(
      {
          {"", R"({"implementation": ["binding"], "contract": ["i", "v"]})", "ok",
           component_with([](Component& c) { c.contract = ComponentContract{"i", "v"}; })},
          {"", R"({"implementation": ["binding"], "contract": ["i"]})",
           "contract: invalid length 1, expected struct ComponentContract with 5 elements"},
          {"", R"({"implementation": ["binding"], "contract": {"id": "i", "version": 1}})",
           "contract.version: invalid type: integer `1`, expected a string"},
          {"", R"({"implementation": ["binding"], "contract": {"id": "i", "version": "v", "bindings": null}})",
           "contract.bindings: invalid type: null, expected a map"},
          {"", R"({"implementation": ["binding"], "batch_capacity": []})", "ok",
           component_with([](Component& c) { c.batch_capacity = ComponentBatchCapacity{}; })},
          {"", R"({"implementation": ["binding"], "batch_capacity": [[], [[["b"], 4]]]})", "ok",
           component_with([](Component& c) { c.batch_capacity = ComponentBatchCapacity{{}, {{{"b"}, 4}}}; })},
          {"", R"({"implementation": ["binding"], "batch_capacity": {"budgets": [[["b"]]]}})",
           "batch_capacity.budgets[0]: invalid length 1, expected struct CapacityBudget with 2 elements"},
          {"", R"({"implementation": ["binding"], "row_scope": [1]})", "ok",
           component_with([](Component& c) { c.row_scope = ComponentRowScope{1, false}; })},
          {"", R"({"implementation": ["binding"], "row_scope": [1, true]})", "ok",
           component_with([](Component& c) { c.row_scope = ComponentRowScope{1, true}; })},
          {"", R"({"implementation": ["binding"], "row_scope": []})",
           "row_scope: invalid length 0, expected struct ComponentRowScope with 2 elements"},
      },
      kJson | kJsonValue);
  // JSON text refuses a null enumeration as a syntax error; a value in memory as a wrong type.
  expect_component_cases(
      {{"", R"({"implementation": ["binding"], "contract": {"id": "i", "version": "v", "equivalence": null}})",
        "invalid type: null, expected string or map"}},
      kJsonValue);
  expect_component_cases(
      {
          {"{implementation: [binding], contract: {id: true, version: 1}}", "", "ok",
           component_with([](Component& c) { c.contract = ComponentContract{"true", "1"}; })},
          {"implementation: [binding]\ncontract:\n  id: i\n  version: v\n  bindings:\n  parameters:\n", "", "ok",
           component_with([](Component& c) { c.contract = ComponentContract{"i", "v"}; })},
          {"implementation: [binding]\ncontract:\n  id: i\n  version: v\n  equivalence:\n", "",
           "contract.equivalence: unknown variant ``, expected one of `bitwise`, `distribution_preserving`, "
           "`semantic`"},
          {"{implementation: [binding], contract: {id: i, version: v, equivalence: !bitwise ~}}", "", "ok",
           component_with([](Component& c) {
             c.contract = ComponentContract{"i", "v", EquivalenceClass::Bitwise};
           })},
          {"implementation: [binding]\nbatch_capacity:\n  budgets:\n    -\n", "",
           "batch_capacity.budgets[0]: missing field `dimensions`"},
          {"{implementation: [binding], batch_capacity: {budgets: [[[b], 4]]}}", "",
           "batch_capacity.budgets[0]: invalid type: sequence, expected struct CapacityBudget"},
          {"{implementation: [binding], contract: {id: i, version: v, bindings: ~}}", "",
           "contract.bindings: invalid type: unit value, expected a map"},
      },
      kYaml);
}

}  // namespace
}  // namespace talvo::metadata::testing
