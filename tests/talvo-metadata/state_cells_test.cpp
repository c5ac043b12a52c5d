// Workflow state cells with their shape recurrences and session leases, and
// the serving contract with its state service, from YAML, JSON text and JSON
// values.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "talvo-metadata/state_cells.hpp"

namespace talvo::metadata::testing {
namespace {

using Cell = WorkflowStateCell;
namespace sr = shape_recurrence;

// Values in memory give an absent batch layout `shared`; text leaves it unset.
Cell shared_when_absent(Cell c) {
  if (!c.contract.batch_layout) c.contract.batch_layout = batch_layout::Shared{};
  return c;
}

void expect_cell_cases(const std::vector<RecordCase<Cell>>& cases, unsigned forms = kTextAndValue) {
  expect_record_cases<Cell, shared_when_absent>(cases, forms);
}

const std::string kContractYaml = "{dtype: int64, shape: [batch, seq]}";
const std::string kContractJson = R"({"dtype": "int64", "shape": ["batch", "seq"]})";

Cell cell(ShapeRecurrence recurrence = sr::Invariant{}) {
  Cell c;
  c.contract = TensorContract{.dtype = "int64",
                              .shape = {TensorDimension::symbol("batch"), TensorDimension::symbol("seq")}};
  c.initializer = "request.tokens";
  c.recurrence = std::move(recurrence);
  return c;
}

// A cell of `recurrence` with `more` keys.
std::string yaml_cell(std::string recurrence, std::string more = "") {
  return "{contract: " + kContractYaml + ", scope: invocation, initializer: request.tokens, recurrence: " + recurrence +
         more + "}";
}
std::string json_cell(std::string recurrence, std::string more = "") {
  return R"({"contract": )" + kContractJson + R"(, "scope": "invocation", "initializer": "request.tokens", )" +
         R"("recurrence": )" + recurrence + more + "}";
}

template <class F>
Cell cell_with(F edit) {
  Cell c = cell();
  edit(c);
  return c;
}

const std::string kCellKeys =
    "expected one of `contract`, `class`, `scope`, `initializer`, `recurrence`, `management`, `release_boundary`, "
    "`service_group`, `session`";

TEST(StateCells, KeysDefaultsAndArrayForm) {
  expect_cell_cases({
      {yaml_cell("{kind: invariant}"), json_cell(R"({"kind": "invariant"})"), "ok", cell()},
      {yaml_cell("{kind: invariant}", ", class: advisory, management: runtime, release_boundary: row, service_group: "
                                      "decoder_kv"),
       json_cell(R"({"kind": "invariant"})", R"(, "class": "advisory", "management": "runtime",
                 "release_boundary": "row", "service_group": "decoder_kv")"),
       "ok", cell_with([](Cell& c) {
         c.state_class = WorkflowStateClass::Advisory;
         c.management = StateManagement::Runtime;
         c.release_boundary = StateReleaseBoundary::Row;
         c.service_group = "decoder_kv";
       })},
      {yaml_cell("[invariant]", ", release_boundary: ~, service_group: ~, session: ~"),
       json_cell(R"(["invariant"])", R"(, "release_boundary": null, "service_group": null, "session": null)"), "ok",
       cell()},
      {"{contract: " + kContractYaml + ", initializer: x}",
       R"({"contract": )" + kContractJson + R"(, "initializer": "x"})",
       "missing field `scope`"},
      {"{initializer: x, recurrence: [invariant]}", R"({"initializer": "x", "recurrence": ["invariant"]})",
       "missing field `contract`"},
      {yaml_cell("[invariant]", ", Class: semantic"), json_cell(R"(["invariant"])", R"(, "Class": "semantic")"),
       "Class: unknown field `Class`, " + kCellKeys},
      {yaml_cell("[invariant]", ", class: Semantic"), json_cell(R"(["invariant"])", R"(, "class": "Semantic")"),
       "class: unknown variant `Semantic`, expected `semantic` or `advisory`"},
      {yaml_cell("[invariant]", ", management: owned"), json_cell(R"(["invariant"])", R"(, "management": "owned")"),
       "management: unknown variant `owned`, expected one of `workflow`, `runtime`, `external`"},
      {yaml_cell("[invariant]", ", release_boundary: turn"),
       json_cell(R"(["invariant"])", R"(, "release_boundary": "turn")"),
       "release_boundary: unknown variant `turn`, expected one of `invocation`, `session`, `row`"},
  });
  expect_cell_cases({{yaml_cell("[invariant]", ", scope: session"),
      json_cell(R"(["invariant"])", R"(, "scope": "session")"),
                      "duplicate field `scope`"}},
                    kText);
  // Array forms from JSON; YAML has none.
  expect_cell_cases(
      {
          {"", R"([)" + kContractJson + R"(, "advisory", "session", "request.tokens", {"kind": "invariant"}])", "ok",
           cell_with([](Cell& c) {
             c.state_class = WorkflowStateClass::Advisory;
             c.scope = WorkflowStateScope::Session;
           })},
          {"", R"([)" + kContractJson + R"(, "advisory", "session", "request.tokens"])",
           "invalid length 4, expected struct WorkflowStateCell with 9 elements"},
          {"", R"([)" + kContractJson + R"(, "advisory"])",
           "invalid length 2, expected struct WorkflowStateCell with 9 elements"},
          {"", "[]", "invalid length 0, expected struct WorkflowStateCell with 9 elements"},
          {"", json_cell(R"(["invariant"])", R"(, "class": null)"), "class: expected value"},
      },
      kJson);
  expect_cell_cases(
      {
          {"[" + kContractYaml + ", advisory, session, request.tokens, [invariant]]", "",
           "invalid type: sequence, expected struct WorkflowStateCell"},
          // In YAML text any scalar's text names the variant: `~` too.
          {yaml_cell("[invariant]", ", class: ~"), "", "class: unknown variant `~`, expected `semantic` or `advisory`"},
          {"{contract: " + kContractYaml + ", scope: ~, initializer: x, recurrence: [invariant]}", "",
           "scope: unknown variant `~`, expected `invocation` or `session`"},
          // An unquoted 1 is text outside a buffer.
          {yaml_cell("[invariant]", ", service_group: 1"), "", "ok",
           cell_with([](Cell& c) { c.service_group = "1"; })},
      },
      kYaml);
}

TEST(StateCells, Recurrences) {
  const Cell growing = cell(sr::Growing{2, "accepted_len", "request.max_tokens"});
  const Cell bounded = cell(sr::Bounded{1, "capacity"});
  expect_cell_cases({
      {yaml_cell("{kind: growing, axis: 2, increment: accepted_len, max: request.max_tokens}"),
       json_cell(R"({"kind": "growing", "axis": 2, "increment": "accepted_len", "max": "request.max_tokens"})"), "ok",
       growing},
      {yaml_cell("[growing, 2, accepted_len, request.max_tokens]"),
       json_cell(R"(["growing", 2, "accepted_len", "request.max_tokens"])"), "ok", growing},
      {yaml_cell("{max: capacity, axis: 1, kind: bounded}"),
       json_cell(R"({"max": "capacity", "axis": 1, "kind": "bounded"})"), "ok", bounded},
      {yaml_cell("{kind: invariant, axis: 3}"), json_cell(R"({"kind": "invariant", "axis": 3})"), "ok", cell()},
      {yaml_cell("[invariant, 1]"), json_cell(R"(["invariant", 1])"),
       "recurrence: invalid length 1, expected 0 elements in sequence"},
      {yaml_cell("{kind: growing, axis: 2, increment: accepted_len}"),
       json_cell(R"({"kind": "growing", "axis": 2, "increment": "accepted_len"})"), "recurrence: missing field `max`"},
      {yaml_cell("{kind: growing}"), json_cell(R"({"kind": "growing"})"), "recurrence: missing field `axis`"},
      {yaml_cell("{kind: bounded, axis: 1, max: m, increment: i}"),
       json_cell(R"({"kind": "bounded", "axis": 1, "max": "m", "increment": "i"})"),
       "recurrence: unknown field `increment`, expected `axis` or `max`"},
      {yaml_cell("{kind: growing, axis: 0, increment: i, max: m, step: 1}"),
       json_cell(R"({"kind": "growing", "axis": 0, "increment": "i", "max": "m", "step": 1})"),
       "recurrence: unknown field `step`, expected one of `axis`, `increment`, `max`"},
      {yaml_cell("invariant"), json_cell(R"("invariant")"),
       R"(recurrence: invalid type: string "invariant", expected internally tagged enum ShapeRecurrence)"},
      {yaml_cell("{kind: Growing}"), json_cell(R"({"kind": "Growing"})"),
       "recurrence.kind: unknown variant `Growing`, expected one of `invariant`, `growing`, `bounded`"},
      {yaml_cell("{axis: 1}"), json_cell(R"({"axis": 1})"), "recurrence: missing field `kind`"},
      {yaml_cell("{kind: bounded, axis: -1, max: m}"), json_cell(R"({"kind": "bounded", "axis": -1, "max": "m"})"),
       "recurrence: invalid value: integer `-1`, expected usize"},
      {yaml_cell("{kind: bounded, axis: 1.5, max: m}"), json_cell(R"({"kind": "bounded", "axis": 1.5, "max": "m"})"),
       "recurrence: invalid type: floating point `1.5`, expected usize"},
      // A number where a value is named: `max` names a workflow value.
      {yaml_cell("{kind: growing, axis: 1, increment: accepted_len, max: 4096}"),
       json_cell(R"({"kind": "growing", "axis": 1, "increment": "accepted_len", "max": 4096})"),
       "recurrence: invalid type: integer `4096`, expected a string"},
      {yaml_cell("[growing, 1, i]"), json_cell(R"(["growing", 1, "i"])"),
       "recurrence: invalid length 2, expected struct variant ShapeRecurrence::Growing with 3 elements"},
      {yaml_cell("[bounded, 1, m, x]"), json_cell(R"(["bounded", 1, "m", "x"])"),
       "recurrence: invalid length 3, expected 2 elements in sequence"},
  });
  expect_cell_cases({{yaml_cell("{kind: bounded, 1: m, 0: 4}"), "", "ok", cell(sr::Bounded{4, "m"})},
                     {yaml_cell("{kind: bounded, 2: m}"), "",
                      "recurrence: invalid value: integer `2`, expected field index 0 <= i < 2"}},
                    kYaml);
}

TEST(StateCells, SessionLeases) {
  using Lease = SessionLeaseContract;
  const auto leased = [](Lease lease) { return cell_with([&](Cell& c) { c.session = lease; }); };
  const auto yaml = [](std::string session) { return yaml_cell("[invariant]", ", session: " + session); };
  const auto json = [](std::string session) { return json_cell(R"(["invariant"])", R"(, "session": )" + session); };
  const SessionContinuation prefix = session_continuation::PromptPrefix{"prompt_tokens", "tokens"};
  expect_cell_cases({
      {yaml("{}"), json("{}"), "ok", leased(Lease{})},
      {yaml("{policy: copy_on_write, ttl_seconds: 3600, optimistic_metadata_version: true}"),
       json(R"({"policy": "copy_on_write", "ttl_seconds": 3600, "optimistic_metadata_version": true})"), "ok",
       leased(Lease{SessionMutationPolicy::CopyOnWrite, 3600, true, std::nullopt})},
      {yaml("{continuation: {kind: prompt_prefix, prompt_input: prompt_tokens, tokens_output: tokens}}"),
       json(R"({"continuation": {"tokens_output": "tokens", "kind": "prompt_prefix",
                   "prompt_input": "prompt_tokens"}})"),
       "ok", leased(Lease{.continuation = prefix})},
      {yaml("{continuation: [prompt_prefix, prompt_tokens, tokens]}"),
       json(R"({"continuation": ["prompt_prefix", "prompt_tokens", "tokens"]})"), "ok",
       leased(Lease{.continuation = prefix})},
      {yaml("{continuation: [prompt_prefix, prompt_tokens]}"), json(R"({"continuation": ["prompt_prefix", "p"]})"),
       "session.continuation: invalid length 1, expected struct variant SessionContinuation::PromptPrefix with 2 "
       "elements"},
      {yaml("{continuation: {prompt_input: p, tokens_output: t}}"),
       json(R"({"continuation": {"prompt_input": "p", "tokens_output": "t"}})"),
       "session.continuation: missing field `kind`"},
      {yaml("{continuation: {kind: suffix}}"), json(R"({"continuation": {"kind": "suffix"}})"),
       "session.continuation.kind: unknown variant `suffix`, expected `prompt_prefix`"},
      {yaml("{continuation: {kind: prompt_prefix, prompt_input: p}}"),
       json(R"({"continuation": {"kind": "prompt_prefix", "prompt_input": "p"}})"),
       "session.continuation: missing field `tokens_output`"},
      {yaml("{continuation: {kind: prompt_prefix, prompt: p}}"),
       json(R"({"continuation": {"kind": "prompt_prefix", "prompt": "p"}})"),
       "session.continuation: unknown field `prompt`, expected `prompt_input` or `tokens_output`"},
      {yaml("{ttl_seconds: -1}"), json(R"({"ttl_seconds": -1})"),
       "session.ttl_seconds: invalid value: integer `-1`, expected u64"},
      {yaml("{ttl_seconds: 1.5}"), json(R"({"ttl_seconds": 1.5})"),
       "session.ttl_seconds: invalid type: floating point `1.5`, expected u64"},
      {yaml("{policy: shared}"), json(R"({"policy": "shared"})"),
       "session.policy: unknown variant `shared`, expected `exclusive` or `copy_on_write`"},
      {yaml("{lease: 1}"), json(R"({"lease": 1})"),
       "session.lease: unknown field `lease`, expected one of `policy`, `ttl_seconds`, `optimistic_metadata_version`, "
       "`continuation`"},
  });
  expect_cell_cases({{"", json("[]"), "ok", leased(Lease{})},
                     {"", json(R"({"optimistic_metadata_version": 1})"),
                      "session.optimistic_metadata_version: invalid type: integer `1`, expected a boolean"}},
                    kJson | kJsonValue);
  // An empty YAML value is a null form: no lease.
  expect_cell_cases({{"contract: " + kContractYaml +
                          "\nscope: invocation\ninitializer: request.tokens\nrecurrence: [invariant]\nsession:\n",
                      "", "ok", cell()}},
                    kYaml);
}

TEST(StateCells, ServingContract) {
  using S = ServingServiceContract;
  StateGroupContract kv;
  kv.kind = StateKind::FullAttention;
  kv.layout = "seq_major_bsnh";
  StateGroupContract recurrent = kv;
  recurrent.kind = StateKind::Recurrent;
  S full{"active", "done", "accepted_len",
      StateServiceContract{{{"decoder_kv", kv}, {"decoder_recurrent", recurrent}}}};
  expect_record_cases<S>(
      {
          {"{active: active, done: done, accepted_len: accepted_len, state_service: {groups: {decoder_recurrent: "
           "{kind: recurrent, layout: seq_major_bsnh}, decoder_kv: {kind: full_attention, layout: seq_major_bsnh}}}}",
           R"({"active": "active", "done": "done", "accepted_len": "accepted_len", "state_service": {"groups": {
               "decoder_recurrent": {"kind": "recurrent", "layout": "seq_major_bsnh"},
               "decoder_kv": {"kind": "full_attention", "layout": "seq_major_bsnh"}}}})",
           "ok", full},
          {"{active: a, done: d, state_service: {}}", R"({"active": "a", "done": "d", "state_service": {}})", "ok",
           S{"a", "d", std::nullopt, {}}},
          {"{active: a, done: d, accepted_len: ~, state_service: {groups: {}}}",
           R"({"active": "a", "done": "d", "accepted_len": null, "state_service": {"groups": {}}})", "ok",
           S{"a", "d", std::nullopt, {}}},
          {"{done: d, state_service: {}}", R"({"done": "d", "state_service": {}})", "missing field `active`"},
          {"{active: a, state_service: {}}", R"({"active": "a", "state_service": {}})", "missing field `done`"},
          {"{active: a, done: d}", R"({"active": "a", "done": "d"})", "missing field `state_service`"},
          {"{active: a, done: d, state_service: {groups: [x]}}",
           R"({"active": "a", "done": "d", "state_service": {"groups": ["x"]}})",
           "state_service.groups: invalid type: sequence, expected a map"},
          {"{active: a, done: d, state_service: {groups: {}, limits: {}}}",
           R"({"active": "a", "done": "d", "state_service": {"groups": {}, "limits": {}}})",
           "state_service.limits: unknown field `limits`, expected `groups`"},
          {"{active: a, done: d, state_service: {}, live: a}",
           R"({"active": "a", "done": "d", "state_service": {}, "live": "a"})",
           "live: unknown field `live`, expected one of `active`, `done`, `accepted_len`, `state_service`"},
          {"{active: a, done: d, state_service: {groups: {kv: {kind: recurrent}}}}",
           R"({"active": "a", "done": "d", "state_service": {"groups": {"kv": {"kind": "recurrent"}}}})",
           "state_service.groups.kv: missing field `layout`"},
      },
      kTextAndValue);
  expect_record_cases<S>(
      {
          {"", R"(["a", "d"])", "invalid length 3, expected struct ServingServiceContract with 4 elements"},
          {"", R"(["a", "d", null, {}])", "ok", S{"a", "d", std::nullopt, {}}},
          {"", R"(["a", "d", null, []])", "ok", S{"a", "d", std::nullopt, {}}},
          {"", R"({"active": "a", "done": "d", "state_service": null})",
           "state_service: invalid type: null, expected struct StateServiceContract"},
      },
      kJson | kJsonValue);
  // A group named twice keeps the later one (text keeps both entries).
  expect_record_cases<S>(
      {{"{active: a, done: d, state_service: {groups: {kv: {kind: encoder, layout: x}, kv: {kind: recurrent, "
        "layout: y}}}}",
        R"({"active": "a", "done": "d", "state_service": {"groups": {"kv": {"kind": "encoder", "layout": "x"},
            "kv": {"kind": "recurrent", "layout": "y"}}}})",
        "ok", [] {
          StateGroupContract g;
          g.kind = StateKind::Recurrent;
          g.layout = "y";
          return S{"a", "d", std::nullopt, StateServiceContract{{{"kv", g}}}};
        }()}},
      kText);
  expect_record_cases<S>({{"active: a\ndone: d\nstate_service:\n", "", "ok", S{"a", "d", std::nullopt, {}}}}, kYaml);
}

}  // namespace
}  // namespace talvo::metadata::testing
