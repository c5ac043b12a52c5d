// Workflow outputs: keys, the family presence flag, the array form that must
// reach `stage`, the unit enumerations in every written form, the revisions
// payload from the buffer, and the media contract's integer widths.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "talvo-metadata/workflow_outputs.hpp"

namespace talvo::metadata::testing {
namespace {

using Output = WorkflowOutput;
namespace fam = workflow_output_family;

Output shared_when_absent(Output o) {
  if (!o.contract.batch_layout) o.contract.batch_layout = batch_layout::Shared{};
  return o;
}

void expect_output_cases(const std::vector<RecordCase<Output>>& cases, unsigned forms = kTextAndValue) {
  expect_record_cases<Output, shared_when_absent>(cases, forms);
}

const std::string kContractYaml = "{dtype: uint8, shape: [h, w, 3]}";
const std::string kContractJson = R"({"dtype": "uint8", "shape": ["h", "w", 3]})";

std::string yaml_output(std::string more = "") {
  return "{contract: " + kContractYaml + ", role: image, stage: post_adapter" + more + "}";
}
std::string json_output(std::string more = "") {
  return R"({"contract": )" + kContractJson + R"(, "role": "image", "stage": "post_adapter")" + more + "}";
}

template <class F>
Output output_with(F edit) {
  Output o;
  o.contract = TensorContract{.dtype = "uint8",
                              .shape = {TensorDimension::symbol("h"), TensorDimension::symbol("w"),
                                        TensorDimension::fixed(3)}};
  o.role = WorkflowOutputRole::Image;
  o.stage = OutputStage::PostAdapter;
  edit(o);
  return o;
}
Output output() {
  return output_with([](Output&) {});
}
Output with_family(WorkflowOutputFamily f) {
  return output_with([&](Output& o) {
    o.family = std::move(f);
    o.family_authored = true;
  });
}

const std::string kOutputKeys = "expected one of `contract`, `role`, `family`, `value_range`, `stage`, `media`";
const std::string kFamilies = "expected one of `materialized`, `events`, `revisions`";

TEST(WorkflowOutputs, KeysFamilyFlagAndArrayForm) {
  expect_output_cases({
      {yaml_output(), json_output(), "ok", output()},
      {yaml_output(", family: {kind: materialized}"), json_output(R"(, "family": {"kind": "materialized"})"), "ok",
       with_family(fam::Materialized{})},
      {yaml_output(", family: [events]"), json_output(R"(, "family": ["events"])"), "ok",
       with_family(fam::Events{})},
      {yaml_output(", family: {version: '1', kind: revisions}"),
       json_output(R"(, "family": {"version": "1", "kind": "revisions"})"), "ok", with_family(fam::Revisions{"1"})},
      {yaml_output(", family: [revisions, '1']"), json_output(R"(, "family": ["revisions", "1"])"), "ok",
       with_family(fam::Revisions{"1"})},
      {yaml_output(", family: {kind: events, version: '1'}"),
       json_output(R"(, "family": {"kind": "events", "version": "1"})"), "ok", with_family(fam::Events{})},
      {yaml_output(", family: [events, x]"), json_output(R"(, "family": ["events", "x"])"),
       "family: invalid length 1, expected 0 elements in sequence"},
      {yaml_output(", family: materialized"), json_output(R"(, "family": "materialized")"),
       "family: invalid type: string \"materialized\", expected internally tagged enum WorkflowOutputFamily"},
      {yaml_output(", family: {kind: revisions}"), json_output(R"(, "family": {"kind": "revisions"})"),
       "family: missing field `version`"},
      {yaml_output(", family: [revisions]"), json_output(R"(, "family": ["revisions"])"),
       "family: invalid length 0, expected struct variant WorkflowOutputFamily::Revisions with 1 element"},
      {yaml_output(", family: [revisions, '1', '2']"), json_output(R"(, "family": ["revisions", "1", "2"])"),
       "family: invalid length 2, expected 1 element in sequence"},
      {yaml_output(", family: {kind: revisions, version: '1', note: x}"),
       json_output(R"(, "family": {"kind": "revisions", "version": "1", "note": "x"})"),
       "family: unknown field `note`, expected `version`"},
      {yaml_output(", family: {kind: revisions, version: 1}"),
       json_output(R"(, "family": {"kind": "revisions", "version": 1})"),
       "family: invalid type: integer `1`, expected a string"},
      {yaml_output(", family: {kind: Revisions}"), json_output(R"(, "family": {"kind": "Revisions"})"),
       "family.kind: unknown variant `Revisions`, " + kFamilies},
      {yaml_output(", family: {version: '1'}"), json_output(R"(, "family": {"version": "1"})"),
       "family: missing field `kind`"},
      {yaml_output(", label: x"), json_output(R"(, "label": "x")"), "label: unknown field `label`, " + kOutputKeys},
      {"{contract: " + kContractYaml + "}", R"({"contract": )" + kContractJson + "}", "missing field `role`"},
      {"{role: image}", R"({"role": "image"})", "missing field `contract`"},
      {"{contract: " + kContractYaml + ", role: image}", R"({"contract": )" + kContractJson + R"(, "role": "image"})",
       "missing field `stage`"},
  });
  expect_output_cases({{yaml_output(", role: image"), json_output(R"(, "role": "image")"), "duplicate field `role`"}},
                      kText);
  expect_output_cases(
      {
          {"", "[" + kContractJson + R"(, "image", {"kind": "events"}, null, "post_adapter"])", "ok",
           with_family(fam::Events{})},
          {"", "[" + kContractJson + R"(, "image", {"kind": "materialized"}, "zero_to_one", "post_adapter", null])",
           "ok", output_with([](Output& o) {
             o.family_authored = true;
             o.value_range = PixelValueRange::ZeroToOne;
           })},
          {"", "[" + kContractJson + R"(, "image"])", "invalid length 4, expected struct WorkflowOutputWire with 6 elements"},
          {"", "[" + kContractJson + R"(, "image", {"kind": "events"}, null])",
           "invalid length 4, expected struct WorkflowOutputWire with 6 elements"},
          {"", "[" + kContractJson + "]", "invalid length 1, expected struct WorkflowOutputWire with 6 elements"},
          {"", "[]", "invalid length 0, expected struct WorkflowOutputWire with 6 elements"},
          {"", "null", "invalid type: null, expected struct WorkflowOutputWire"},
      },
      kJson | kJsonValue);
  expect_output_cases({
      {"", "", "missing field `contract`"},
      {"~", "", "invalid type: unit value, expected struct WorkflowOutputWire"},
      {"contract: " + kContractYaml + "\nrole: image\nstage: pre_adapter\nvalue_range: !zero_to_one\n", "", "ok",
       output_with([](Output& o) {
         o.stage = OutputStage::PreAdapter;
         o.value_range = PixelValueRange::ZeroToOne;
       })},
      {"[a]", "", "invalid type: sequence, expected struct WorkflowOutputWire"},
      {yaml_output(", family: {kind: revisions, version: !v '1'}"), "",
       "family.version: untagged and internally tagged enums do not support enum input"},
      {yaml_output(", family: {kind: revisions, 0: '1'}"), "", "ok", with_family(fam::Revisions{"1"})},
      {yaml_output(", family: {kind: revisions, 1: '1'}"), "",
       "family: invalid value: integer `1`, expected field index 0 <= i < 1"},
  });
}

TEST(WorkflowOutputs, UnitEnumerationForms) {
  expect_output_cases({
      {yaml_output(", value_range: ~"), json_output(R"(, "value_range": null)"), "ok", output()},
      {yaml_output(", value_range: !zero_to_255 ~"), json_output(R"(, "value_range": {"zero_to_255": null})"), "ok",
       output_with([](Output& o) { o.value_range = PixelValueRange::ZeroTo255; })},
      {yaml_output(", value_range: negative_one_to_one"), json_output(R"(, "value_range": "negative_one_to_one")"),
       "ok", output_with([](Output& o) { o.value_range = PixelValueRange::NegativeOneToOne; })},
      {yaml_output(", value_range: zero_to_256"), json_output(R"(, "value_range": "zero_to_256")"),
       "value_range: unknown variant `zero_to_256`, expected one of `zero_to_one`, `negative_one_to_one`, "
       "`zero_to_255`"},
      {"{contract: " + kContractYaml + ", role: Image, stage: pre_adapter}",
       R"({"contract": )" + kContractJson + R"(, "role": "Image", "stage": "pre_adapter"})",
       "role: unknown variant `Image`, expected one of `tokens`, `text`, `image`, `video`, `audio`, `tensor`, "
       "`event`"},
  });
  for (size_t i = 0; i < std::size(kWorkflowOutputRoleNames); ++i) {
    const std::string name(kWorkflowOutputRoleNames[i]);
    expect_output_cases({{"{contract: " + kContractYaml + ", role: " + name + ", stage: post_adapter}",
                          R"({"contract": )" + kContractJson + R"(, "role": ")" + name +
                              R"(", "stage": "post_adapter"})",
                          "ok", output_with([&](Output& o) { o.role = static_cast<WorkflowOutputRole>(i); })}});
  }
  expect_output_cases({
      {"{contract: " + kContractYaml + ", role: image, stage: ~}", "",
       "stage: unknown variant `~`, expected `pre_adapter` or `post_adapter`"},
      {yaml_output(", value_range: {zero_to_one: ~}"), "",
       "value_range: invalid type: map, expected a YAML tag starting with '!'"},
      {yaml_output(", value_range: !zero_to_one x"), "", "value_range.zero_to_one: invalid value: string \"x\", expected null"},
  });
  expect_output_cases(
      {
          {"", json_output(R"(, "value_range": {"zero_to_one": 1})"),
           "value_range.zero_to_one: invalid type: integer `1`, expected unit"},
      },
      kJson);
  for (const std::string& bad :
       {std::string(R"(, "value_range": 255)"), std::string(R"(, "value_range": {"zero_to_one": null, "x": null})")}) {
    auto r = load_json_text<Record<Output>>(json_output(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(bare_message(r.error().cause), "expected value") << bad;
  }
  auto r = load_json_text<Record<Output>>(R"({"contract": )" + kContractJson +
                                          R"(, "role": "image", "stage": null})");
  ASSERT_FALSE(r);
  EXPECT_EQ(bare_message(r.error().cause), "expected value");
  // A value in memory names a unit variant by a string or a one-key map.
  expect_output_cases({{"", json_output(R"(, "value_range": 255)"),
                        "invalid type: integer `255`, expected string or map"}},
                      kJsonValue);
}

TEST(WorkflowOutputs, MediaContract) {
  const auto media = [](MediaOutputContract m) { return output_with([&](Output& o) { o.media = m; }); };
  const MediaOutputContract wav{.container = MediaContainer::Wav, .encoding = MediaEncoding::PcmS16Le};
  expect_output_cases({
      {yaml_output(", media: {container: wav, encoding: pcm_s16_le}"),
       json_output(R"(, "media": {"container": "wav", "encoding": "pcm_s16_le"})"), "ok", media(wav)},
      {yaml_output(", media: ~"), json_output(R"(, "media": null)"), "ok", output()},
      {yaml_output(", media: {container: raw, encoding: pcm_f32_le, sample_rate_hz: 0, source_sample_rate_hz: "
                   "4294967295, channels: 65535, delivery: streaming}"),
       json_output(R"(, "media": {"container": "raw", "encoding": "pcm_f32_le", "sample_rate_hz": 0,)"
                   R"( "source_sample_rate_hz": 4294967295, "channels": 65535, "delivery": "streaming"})"),
       "ok",
       media({MediaContainer::Raw, MediaEncoding::PcmF32Le, 0, 4294967295u, 65535, MediaDelivery::Streaming})},
      {yaml_output(", media: {}"), json_output(R"(, "media": {})"), "media: missing field `container`"},
      {yaml_output(", media: {container: wav}"), json_output(R"(, "media": {"container": "wav"})"),
       "media: missing field `encoding`"},
      {yaml_output(", media: {container: wav, encoding: pcm_s16_le, channels: 65536}"),
       json_output(R"(, "media": {"container": "wav", "encoding": "pcm_s16_le", "channels": 65536})"),
       "media.channels: invalid value: integer `65536`, expected u16"},
      {yaml_output(", media: {container: wav, encoding: pcm_s16_le, sample_rate_hz: -1}"),
       json_output(R"(, "media": {"container": "wav", "encoding": "pcm_s16_le", "sample_rate_hz": -1})"),
       "media.sample_rate_hz: invalid value: integer `-1`, expected u32"},
      {yaml_output(", media: {container: wav, encoding: pcm_s16_le, sample_rate_hz: 44100.5}"),
       json_output(R"(, "media": {"container": "wav", "encoding": "pcm_s16_le", "sample_rate_hz": 44100.5})"),
       "media.sample_rate_hz: invalid type: floating point `44100.5`, expected u32"},
      {yaml_output(", media: {container: mp3}"), json_output(R"(, "media": {"container": "mp3"})"),
       "media.container: unknown variant `mp3`, expected `raw` or `wav`"},
      {yaml_output(", media: {container: wav, encoding: pcm_s16_le, bits: 16}"),
       json_output(R"(, "media": {"container": "wav", "encoding": "pcm_s16_le", "bits": 16})"),
       "media.bits: unknown field `bits`, expected one of `container`, `encoding`, `sample_rate_hz`, "
       "`source_sample_rate_hz`, `channels`, `delivery`"},
      {yaml_output(", media: 3"), json_output(R"(, "media": 3)"),
       "media: invalid type: integer `3`, expected struct MediaOutputContract"},
  });
  expect_output_cases(
      {
          {"", json_output(R"(, "media": ["wav", "pcm_f32_le", 24000])"), "ok",
           media({MediaContainer::Wav, MediaEncoding::PcmF32Le, 24000u})},
          {"", json_output(R"(, "media": [])"),
           "media: invalid length 0, expected struct MediaOutputContract with 6 elements"},
          {"", json_output(R"(, "media": ["wav"])"),
           "media: invalid length 1, expected struct MediaOutputContract with 6 elements"},
      },
      kJson | kJsonValue);
  expect_output_cases({{yaml_output(", media: [wav, pcm_f32_le]"), "",
                        "media: invalid type: sequence, expected struct MediaOutputContract"}});
}

}  // namespace
}  // namespace talvo::metadata::testing
