// State groups with their properties, updates, port aliases, capabilities,
// reuse flags and checkpoints, read from YAML, JSON text and JSON values.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "talvo-metadata/state_groups.hpp"

namespace talvo::metadata::testing {
namespace {

using G = StateGroupContract;
namespace su = state_update;

G group(StateKind kind, std::string layout) {
  G g;
  g.kind = kind;
  g.layout = std::move(layout);
  return g;
}

// A recurrent group in "bsnh" with `more` added.
std::string yaml_group(std::string more) { return "{kind: recurrent, layout: bsnh" + more + "}"; }
std::string json_group(std::string more) { return R"({"kind": "recurrent", "layout": "bsnh")" + more + "}"; }

template <class F>
G recurrent_with(F edit) {
  G g = group(StateKind::Recurrent, "bsnh");
  edit(g);
  return g;
}

const std::string kGroupKeys =
    "expected one of `kind`, `properties`, `sequence_axis`, `layout`, `logical_lengths`, `aliasing`, `update`, "
    "`total_length`, `reuse`, `capabilities`, `checkpoint`, `ports`";

TEST(StateGroups, KeysDefaultsAndArrayForm) {
  expect_record_cases<G>(
      {
          {"{kind: full_attention, layout: head_major_bnsh}",
           R"({"kind": "full_attention", "layout": "head_major_bnsh"})",
           "ok", group(StateKind::FullAttention, "head_major_bnsh")},
          {"{layout: bsnh}", R"({"layout": "bsnh"})", "missing field `kind`"},
          {"{kind: encoder}", R"({"kind": "encoder"})", "missing field `layout`"},
          {"{}", "{}", "missing field `kind`"},
          {"{kind: encoder, layout: ''}", R"({"kind": "encoder", "layout": ""})", "ok",
           group(StateKind::Encoder, "")},
          {"{Kind: encoder, layout: x}", R"({"Kind": "encoder", "layout": "x"})",
           "Kind: unknown field `Kind`, " + kGroupKeys},
          {"{kind: Recurrent, layout: x}", R"({"kind": "Recurrent", "layout": "x"})",
           "kind: unknown variant `Recurrent`, expected one of `full_attention`, `sliding_attention`, "
           "`multi_latent_attention`, `compressed_attention`, `recurrent`, `cross_attention`, `encoder`"},
          {yaml_group(", sequence_axis: 2, logical_lengths: lengths, total_length: total, aliasing: required"),
           json_group(R"(, "sequence_axis": 2, "logical_lengths": "lengths", "total_length": "total",
                        "aliasing": "required")"),
           "ok", recurrent_with([](G& g) {
             g.sequence_axis = 2;
             g.logical_lengths = "lengths";
             g.total_length = "total";
             g.aliasing = StateAliasing::Required;
           })},
          {yaml_group(", sequence_axis: ~, update: ~, checkpoint: ~, properties: ~"),
           json_group(R"(, "sequence_axis": null, "update": null, "checkpoint": null, "properties": null)"), "ok",
           group(StateKind::Recurrent, "bsnh")},
          {yaml_group(", sequence_axis: -1"), json_group(R"(, "sequence_axis": -1)"),
           "sequence_axis: invalid value: integer `-1`, expected usize"},
          {yaml_group(", sequence_axis: 1.5"), json_group(R"(, "sequence_axis": 1.5)"),
           "sequence_axis: invalid type: floating point `1.5`, expected usize"},
          {yaml_group(", aliasing: never"), json_group(R"(, "aliasing": "never")"),
           "aliasing: unknown variant `never`, expected one of `permitted`, `required`, `forbidden`"},
          {"recurrent", R"("recurrent")", R"(invalid type: string "recurrent", expected struct StateGroupContract)"},
      },
      kTextAndValue);
  // Array forms come from JSON only; `kind` and `layout` are its required places.
  expect_record_cases<G>(
      {
          {"", R"(["recurrent", null, 1, "bsnh"])", "ok", recurrent_with([](G& g) { g.sequence_axis = 1; })},
          {"", R"(["recurrent"])", "invalid length 3, expected struct StateGroupContract with 12 elements"},
          {"", "[]", "invalid length 0, expected struct StateGroupContract with 12 elements"},
          {"", R"({"kind": "recurrent", "layout": "bsnh", "reuse": null})",
           "reuse: invalid type: null, expected struct StateReuse"},
          {"", R"({"kind": "recurrent", "layout": "bsnh", "capabilities": null})",
           "capabilities: invalid type: null, expected struct StateGroupCapabilities"},
          {"", R"({"kind": "recurrent", "layout": "bsnh", "ports": null})",
           "ports: invalid type: null, expected a map"},
          {"", R"({"kind": "recurrent", "layout": 3})", "layout: invalid type: integer `3`, expected a string"},
      },
      kJson | kJsonValue);
  // A YAML sequence is no record; null is no unit enumeration (the JSON
  // text reader names the value it wanted, a value in memory its type).
  expect_record_cases<G>({{"[recurrent, ~, 1, bsnh]", "",
      "invalid type: sequence, expected struct StateGroupContract"}},
                         kYaml);
  const std::string null_aliasing = R"({"kind": "recurrent", "layout": "bsnh", "aliasing": null})";
  expect_record_cases<G>({{"", null_aliasing, "aliasing: expected value"}}, kJson);
  expect_record_cases<G>({{"", null_aliasing, "invalid type: null, expected string or map"}}, kJsonValue);
}

TEST(StateGroups, PropertiesReuseCheckpointsAndPorts) {
  const auto compressed = [](CompressedAttentionRatio ratio, CompressedRecordFormat format) {
    return recurrent_with([&](G& g) { g.properties = state_group_properties::CompressedAttention{ratio, format}; });
  };
  using R = CompressedAttentionRatio;
  using F = CompressedRecordFormat;
  G ported = recurrent_with([](G& g) {
    g.ports["decoder"]["kv"] = StatePortAlias{.input = "past", .output = "present"};
    g.ports["encoder"];
  });
  expect_record_cases<G>(
      {
          {yaml_group(", properties: {kind: compressed_attention, ratio: ratio4, record_format: fp8_e4m3_block64}"),
           json_group(R"(, "properties": {"ratio": "ratio4", "record_format": "fp8_e4m3_block64",
                         "kind": "compressed_attention"})"),
           "ok", compressed(R::Ratio4, F::Fp8E4m3Block64)},
          {yaml_group(", properties: [compressed_attention, ratio128, f32]"),
           json_group(R"(, "properties": ["compressed_attention", "ratio128", "f32"])"), "ok",
           compressed(R::Ratio128, F::F32)},
          {yaml_group(", properties: [compressed_attention, ratio128]"),
           json_group(R"(, "properties": ["compressed_attention", "ratio128"])"),
           "properties: invalid length 1, expected struct variant StateGroupProperties::CompressedAttention with 3 "
           "elements"},
          {yaml_group(", properties: {kind: full_attention}"),
           json_group(R"(, "properties": {"kind": "full_attention"})"),
           "properties.kind: unknown variant `full_attention`, expected `compressed_attention`"},
          {yaml_group(", properties: {ratio: ratio4, record_format: f32}"),
           json_group(R"(, "properties": {"ratio": "ratio4", "record_format": "f32"})"),
           "properties: missing field `kind`"},
          {yaml_group(", properties: {kind: compressed_attention, ratio: ratio4}"),
           json_group(R"(, "properties": {"kind": "compressed_attention", "ratio": "ratio4"})"),
           "properties: missing field `record_format`"},
          {yaml_group(", properties: {kind: compressed_attention, ratio: ratio4, record_format: f32, cadence: 4}"),
           json_group(R"(, "properties": {"kind": "compressed_attention", "ratio": "ratio4", "record_format": "f32",
                         "cadence": 4})"),
           "properties: unknown field `cadence`, expected one of `ratio`, `record_format`, `recurrence`"},
          {yaml_group(", properties: compressed_attention"), json_group(R"(, "properties": "compressed_attention")"),
           R"(properties: invalid type: string "compressed_attention", expected internally tagged enum )"
           "StateGroupProperties"},
          // Reuse and checkpoint.
          {yaml_group(", reuse: {evictable_prefix: true}"),
           json_group(R"(, "reuse": {"evictable_prefix": true})"), "ok",
           recurrent_with([](G& g) { g.reuse.evictable_prefix = true; })},
          {yaml_group(", reuse: {prefix: true}"), json_group(R"(, "reuse": {"prefix": true})"),
           "reuse.prefix: unknown field `prefix`, expected `prefix_reusable` or `evictable_prefix`"},
          {yaml_group(", checkpoint: {adapter: talvo.kv-checkpoint, version: '1'}"),
           json_group(R"(, "checkpoint": {"adapter": "talvo.kv-checkpoint", "version": "1"})"), "ok",
           recurrent_with([](G& g) { g.checkpoint = StateCheckpointContract{"talvo.kv-checkpoint", "1"}; })},
          {yaml_group(", checkpoint: {adapter: a}"), json_group(R"(, "checkpoint": {"adapter": "a"})"),
           "checkpoint: missing field `version`"},
          {yaml_group(", checkpoint: {}"), json_group(R"(, "checkpoint": {})"), "checkpoint: missing field `adapter`"},
          // Ports: component, then state cell, both in byte order.
          {yaml_group(", ports: {encoder: {}, decoder: {kv: {input: past, output: present}}}"),
           json_group(R"(, "ports": {"encoder": {}, "decoder": {"kv": {"input": "past", "output": "present"}}})"), "ok",
           ported},
          {yaml_group(", ports: {}"), json_group(R"(, "ports": {})"), "ok", group(StateKind::Recurrent, "bsnh")},
          {yaml_group(", ports: {decoder: [past]}"), json_group(R"(, "ports": {"decoder": ["past"]})"),
           "ports.decoder: invalid type: sequence, expected a map"},
          {yaml_group(", ports: {decoder: {kv: {output: present}}}"),
           json_group(R"(, "ports": {"decoder": {"kv": {"output": "present"}}})"),
           "ports.decoder.kv: missing field `input`"},
      },
      kTextAndValue);
  expect_record_cases<G>(
      {
          {yaml_group(", checkpoint: {adapter: a, version: 1}"), "", "ok",
           recurrent_with([](G& g) { g.checkpoint = StateCheckpointContract{"a", "1"}; })},
          {"", json_group(R"(, "checkpoint": {"adapter": "a", "version": 1})"),
           "checkpoint.version: invalid type: integer `1`, expected a string"},
          {"", json_group(R"(, "checkpoint": ["a"])"),
           "checkpoint: invalid length 1, expected struct StateCheckpointContract with 2 elements"},
          {"kind: recurrent\nlayout: bsnh\nreuse:\ncapabilities:\n", "", "ok", group(StateKind::Recurrent, "bsnh")},
          {"kind: recurrent\nlayout: bsnh\ncheckpoint:\n", "", "ok", group(StateKind::Recurrent, "bsnh")},
      },
      kText | kJsonValue);
}

TEST(StateGroups, Updates) {
  su::IndexedScatter scatter{.write_indices = "w", .capacity = "c"};
  su::IndexedScatter ported = scatter;
  ported.write_indices_ports = {{"a", "1"}, {"b", "2"}};
  const auto with = [](StateUpdate u) { return recurrent_with([&](G& g) { g.update = u; }); };
  expect_record_cases<G>(
      {
          {yaml_group(", update: {kind: append}"), json_group(R"(, "update": {"kind": "append"})"), "ok",
           with(su::Append{})},
          {yaml_group(", update: [replace]"), json_group(R"(, "update": ["replace"])"), "ok", with(su::Replace{})},
          {yaml_group(", update: {kind: append, sequence_axis: 1}"),
           json_group(R"(, "update": {"kind": "append", "sequence_axis": 1})"),
           "update: unknown field `sequence_axis`, there are no fields"},
          {yaml_group(", update: [replace, 3]"), json_group(R"(, "update": ["replace", 3])"),
           "update: invalid length 1, expected 0 elements in sequence"},
          {yaml_group(", update: append"), json_group(R"(, "update": "append")"),
           R"(update: invalid type: string "append", expected internally tagged enum StateUpdateWire)"},
          {yaml_group(", update: {kind: scatter}"), json_group(R"(, "update": {"kind": "scatter"})"),
           "update.kind: unknown variant `scatter`, expected one of `append`, `replace`, `indexed_scatter`"},
          {yaml_group(", update: {capacity: c}"), json_group(R"(, "update": {"capacity": "c"})"),
           "update: missing field `kind`"},
          {yaml_group(", update: {kind: indexed_scatter, write_indices: w, capacity: c}"),
           json_group(R"(, "update": {"kind": "indexed_scatter", "write_indices": "w", "capacity": "c"})"), "ok",
           with(scatter)},
          {yaml_group(", update: [indexed_scatter, w, c]"), json_group(R"(, "update": ["indexed_scatter", "w", "c"])"),
           "ok", with(scatter)},
          {yaml_group(", update: [indexed_scatter, w, c, {b: '2', a: '1'}]"),
           json_group(R"(, "update": ["indexed_scatter", "w", "c", {"b": "2", "a": "1"}])"), "ok", with(ported)},
          {yaml_group(", update: [indexed_scatter, w]"), json_group(R"(, "update": ["indexed_scatter", "w"])"),
           "update: invalid length 1, expected struct variant StateUpdateWire::IndexedScatter with 4 elements"},
          {yaml_group(", update: [indexed_scatter, w, c, {}, {}, {}]"),
           json_group(R"(, "update": ["indexed_scatter", "w", "c", {}, {}, {}])"),
           "update: invalid length 5, expected 4 elements in sequence"},
          {yaml_group(", update: {kind: indexed_scatter}"), json_group(R"(, "update": {"kind": "indexed_scatter"})"),
           "update: missing field `write_indices`"},
          {yaml_group(", update: {kind: indexed_scatter, write_indices: w, capacity: 8}"),
           json_group(R"(, "update": {"kind": "indexed_scatter", "write_indices": "w", "capacity": 8})"),
           "update: invalid type: integer `8`, expected a string"},
          {yaml_group(", update: {kind: indexed_scatter, write_indices: w, capacity: c, kv_length_ports: x}"),
           json_group(R"(, "update": {"kind": "indexed_scatter", "write_indices": "w", "capacity": "c",
                         "kv_length_ports": "x"})"),
           R"(update: invalid type: string "x", expected a map)"},
          {yaml_group(", update: {kind: indexed_scatter, write_indices: w, capacity: c, ports: {}}"),
           json_group(R"(, "update": {"kind": "indexed_scatter", "write_indices": "w", "capacity": "c", "ports": {}})"),
           "update: unknown field `ports`, expected one of `write_indices`, `capacity`, `write_indices_ports`, "
           "`kv_length_ports`"},
      },
      kTextAndValue);
  // Integer keys exist only in YAML buffers.
  expect_record_cases<G>(
      {
          {yaml_group(", update: {kind: indexed_scatter, 0: w, 1: c}"), "", "ok", with(scatter)},
          {yaml_group(", update: {kind: indexed_scatter, 0: w, 4: c}"), "",
           "update: invalid value: integer `4`, expected field index 0 <= i < 4"},
          {yaml_group(", update: {kind: append, 0: x}"), "",
           "update: invalid value: integer `0`, expected field index 0 <= i < 0"},
          {yaml_group(", update: {kind: indexed_scatter, write_indices: w, capacity: c, write_indices_ports: "
                      "{d: a, d: b}}"),
           "", "ok",
               with(su::IndexedScatter{.write_indices = "w", .capacity = "c", .write_indices_ports = {{"d", "b"}}})},
      },
      kYaml);
}

TEST(StateGroups, PortAliasesAndCapabilities) {
  using A = StatePortAlias;
  using Caps = StateGroupCapabilities;
  expect_record_cases<A>(
      {
          {"{input: past}", R"({"input": "past"})", "ok", A{.input = "past"}},
          {"{input: past, output: ~, access: read_only, role: ~, layer: ~}",
           R"({"input": "past", "output": null, "access": "read_only", "role": null, "layer": null})", "ok",
           A{.input = "past", .access = StatePortAccess::ReadOnly}},
          {"{input: k, output: k2, role: compressed_kv, layer: 3}",
           R"({"input": "k", "output": "k2", "role": "compressed_kv", "layer": 3})", "ok",
           A{.input = "k", .output = "k2", .role = StatePortRole::CompressedKv, .layer = 3}},
          {"{output: present}", R"({"output": "present"})", "missing field `input`"},
          {"{input: p, layer: -1}", R"({"input": "p", "layer": -1})",
           "layer: invalid value: integer `-1`, expected usize"},
          {"{input: p, access: rw}", R"({"input": "p", "access": "rw"})",
           "access: unknown variant `rw`, expected `read_write` or `read_only`"},
          {"{input: p, role: keys}", R"({"input": "p", "role": "keys"})",
           "role: unknown variant `keys`, expected one of `key`, `value`, `combined`, `compressed_kv`, "
           "`compression_carry`, `index_key`, `index_carry`"},
          {"{input: p, mode: x}", R"({"input": "p", "mode": "x"})",
           "mode: unknown field `mode`, expected one of `input`, `output`, `access`, `role`, `layer`"},
      },
      kTextAndValue);
  expect_record_cases<A>(
      {
          {"", R"(["p", null, "read_only"])", "ok", A{.input = "p", .access = StatePortAccess::ReadOnly}},
          {"", "[]", "invalid length 0, expected struct StatePortAlias with 5 elements"},
      },
      kJson | kJsonValue);
  expect_record_cases<Caps>(
      {
          {"{}", "{}", "ok", Caps{}},
          {"{rollback_positions: 0, snapshot: true, fork: true, cascade: [b, a, b]}",
           R"({"rollback_positions": 0, "snapshot": true, "fork": true, "cascade": ["b", "a", "b"]})", "ok",
           Caps{.rollback_positions = 0, .snapshot = true, .fork = true, .cascade = {"a", "b"}}},
          {"{rollback_positions: ~}", R"({"rollback_positions": null})", "ok", Caps{}},
          {"{cascade: b}", R"({"cascade": "b"})", R"(cascade: invalid type: string "b", expected a sequence)"},
          {"{rollback_positions: -2}", R"({"rollback_positions": -2})",
           "rollback_positions: invalid value: integer `-2`, expected usize"},
          {"{restore: true}", R"({"restore": true})",
           "restore: unknown field `restore`, expected one of `rollback_positions`, `snapshot`, `fork`, `cascade`"},
      },
      kTextAndValue);
  expect_record_cases<Caps>(
      {
          {"", "[]", "ok", Caps{}},
          {"", "[4]", "ok", Caps{.rollback_positions = 4}},
          {"", R"({"cascade": ["a", 1]})", "cascade[1]: invalid type: integer `1`, expected a string"},
      },
      kJson | kJsonValue);
  EXPECT_EQ(state_port_role_display(StatePortRole::CompressionCarry), "CompressionCarry");
  EXPECT_EQ(state_kind_display(StateKind::MultiLatentAttention), "MultiLatentAttention");
}

}  // namespace
}  // namespace talvo::metadata::testing
