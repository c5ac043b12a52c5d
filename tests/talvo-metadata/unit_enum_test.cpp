// Unit enumerations in every written form: JSON text, YAML text, JsonValue
// and buffered content; the document's fifteen unit enumerations by name and
// position; the string-or-map rules and their messages.
#include <gtest/gtest.h>

#include "enum_schemas.hpp"

namespace talvo::metadata::testing {
namespace {

// The spellings each enumeration must accept, in index order, as the
// document defines them.
struct Spellings {
  std::string_view type;
  std::vector<std::string> names;
};

template <class E>
void expect_every_form(const Spellings& expected) {
  const VariantTable& table = variant_table(static_cast<const E*>(nullptr));
  ASSERT_EQ(table.enum_name, expected.type);
  ASSERT_EQ(table.names.size(), expected.names.size()) << expected.type;
  const auto read_as = [](auto result) -> std::optional<size_t> {
    if (!result) return std::nullopt;
    return static_cast<size_t>(*result);
  };
  for (size_t i = 0; i < expected.names.size(); ++i) {
    const std::string& name = expected.names[i];
    const std::string forms[][2] = {
        {"json string", "\"" + name + "\""},     {"json one-key map", "{\"" + name + "\": null}"},
        {"yaml plain", name},                   {"yaml quoted", "'" + name + "'"},
        {"yaml tag", "!" + name + " ~"},        {"value string", "\"" + name + "\""},
        {"value one-key map", "{\"" + name + "\": null}"}, {"buffer string", "\"" + name + "\""},
        {"buffer one-key map", "{\"" + name + "\": null}"}, {"buffer map to {}", "{\"" + name + "\": {}}"},
    };
    for (size_t f = 0; f < std::size(forms); ++f) {
      const std::string& text = forms[f][1];
      std::optional<size_t> got;
      if (f < 2) got = read_as(load_json_text<UnitEnum<E>>(text));
      else if (f < 5) got = read_as(load_yaml_text<UnitEnum<E>>(text));
      else if (f < 7) got = read_as(load_json_value<UnitEnum<E>>(*json::parse_json(text)));
      else got = read_as(load_content<UnitEnum<E>>(content_from_json(*json::parse_json(text))));
      EXPECT_EQ(got, i) << expected.type << " " << forms[f][0] << " " << text;
    }
    // Inside a buffer the key may be the position.
    Content::Map by_position;
    by_position.push_back(ContentEntry{Content::u64(i), Content()});
    EXPECT_EQ(read_as(load_content<UnitEnum<E>>(Content::map(std::move(by_position)))), i) << expected.type;
  }
  Content::Map past_end;
  past_end.push_back(ContentEntry{Content::u64(expected.names.size()), Content()});
  EXPECT_EQ(outcome<void>(load_content<UnitEnum<E>>(Content::map(std::move(past_end)))),
            "invalid value: integer `" + std::to_string(expected.names.size()) +
                "`, expected variant index 0 <= i < " + std::to_string(expected.names.size()))
      << expected.type;
  // A name in another case is no name; the message lists every spelling.
  std::string upper = expected.names[0];
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  EXPECT_EQ(outcome<void>(load_yaml_text<UnitEnum<E>>(upper)),
            "unknown variant `" + upper + "`, expected " +
                expected_names(expected.names, [](const std::string& n) { return n; }))
      << expected.type;
}

TEST(UnitEnums, TheDocumentsUnitEnumerationsInEveryForm) {
  expect_every_form<AbsentInputKind>({"AbsentInputKind", {"zeros"}});
  expect_every_form<SequenceInputKind>({"SequenceInputKind", {"token_ids", "inputs_embeds"}});
  expect_every_form<KvOwnership>({"KvOwnership", {"owned", "shared"}});
  expect_every_form<KvNamedLayout>({"KvNamedLayout", {"head_major_bnsh", "seq_major_bsnh"}});
  expect_every_form<KvStrideDim>({"KvStrideDim", {"kv_heads", "seq_capacity", "head_dim"}});
  expect_every_form<AdapterScaleEncoding>({"AdapterScaleEncoding", {"alpha_over_rank", "baked"}});
  expect_every_form<WorkflowLoopTermination>({"WorkflowLoopTermination", {"predicate", "generation_eos"}});
  expect_every_form<WorkflowEmitMode>({"WorkflowEmitMode", {"replace", "append", "event", "retract", "finalize"}});
  expect_every_form<RuntimeInputRole>(
      {"RuntimeInputRole",
       {"prompt_text", "prompt_tokens", "negative_prompt_text", "negative_prompt_tokens", "media", "max_iterations",
        "max_output_tokens", "eos_token_ids", "eos_token_lengths", "seed", "guidance_scale", "width", "height",
        "denoising_strength", "sampling_temperature", "sampling_top_k", "sampling_top_p", "sampling_min_p",
        "constraint", "session_id", "row_selection", "adapter_segments", "adapter_counts", "adapter_scales",
        "adapter_active"}});
  expect_every_form<CompressedAttentionRatio>({"CompressedAttentionRatio", {"ratio4", "ratio128"}});
  expect_every_form<CompressedRecordFormat>({"CompressedRecordFormat", {"f32", "fp8_e4m3_block64", "fp4_e2m1_block32"}});
  expect_every_form<CompressedAttentionRecurrence>({"CompressedAttentionRecurrence", {"standard", "multi_token_prediction"}});
  expect_every_form<OwnershipExtent>({"OwnershipExtent", {"preserved", "produced"}});
  expect_every_form<DFlashProjectionLayout>({"DFlashProjectionLayout", {"hidden_vocabulary", "vocabulary_hidden"}});
  expect_every_form<MtpHiddenLayout>({"MtpHiddenLayout", {"bsh", "bshc"}});
  EXPECT_EQ(static_cast<int>(*load_yaml_text<UnitEnum<RuntimeInputRole>>("seed")), 9);
  EXPECT_EQ(static_cast<int>(*load_yaml_text<UnitEnum<RuntimeInputRole>>("sampling_top_k")), 15);
  EXPECT_EQ(*load_json_text<UnitEnum<WorkflowEmitMode>>("\"finalize\""), WorkflowEmitMode::Finalize);
}

struct Outcomes {
  std::string text;
  std::string json_text;
  std::string yaml;
  std::string from_value;
  std::string from_content;
};

template <class E>
void expect_outcomes(const std::vector<Outcomes>& cases) {
  for (const Outcomes& c : cases) {
    if (!c.json_text.empty()) EXPECT_EQ(json_text_read<UnitEnum<E>>(c.text), c.json_text) << c.text;
    if (!c.yaml.empty()) EXPECT_EQ(yaml_read<UnitEnum<E>>(c.text), c.yaml) << c.text;
    if (!c.from_value.empty()) EXPECT_EQ(json_value_read<UnitEnum<E>>(c.text), c.from_value) << c.text;
    if (!c.from_content.empty()) EXPECT_EQ(content_read<UnitEnum<E>>(c.text), c.from_content) << c.text;
  }
}

TEST(UnitEnums, StringOrMapForms) {
  const std::string raw_or_wav = "expected `raw` or `wav`";
  expect_outcomes<Container>({
      {R"("wav")", "ok", "ok", "ok", "ok"},
      {R"({"wav": null})", "ok", "invalid type: map, expected a YAML tag starting with '!'", "ok",
       "ok"},
      // Only an owned buffer takes {} as the unit variant's value.
      {R"({"wav": {}})", "wav: invalid type: map, expected unit at line 1 column 8", "",
       "invalid type: map, expected unit", "ok"},
      {R"({})", "expected value at line 1 column 2", "", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"({"raw": null, "wav": null})", "expected value at line 1 column 13", "",
       "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
      {R"("RAW")", "unknown variant `RAW`, " + raw_or_wav + " at line 1 column 5", "unknown variant `RAW`, " + raw_or_wav,
       "unknown variant `RAW`, " + raw_or_wav, "unknown variant `RAW`, " + raw_or_wav},
      // The name is matched before the value is looked at.
      {R"({"nope": 5})", "unknown variant `nope`, " + raw_or_wav + " at line 1 column 7", "",
       "unknown variant `nope`, " + raw_or_wav, "unknown variant `nope`, " + raw_or_wav},
      {R"({"raw": 5})", "raw: invalid type: integer `5`, expected unit at line 1 column 9", "",
       "invalid type: integer `5`, expected unit", "invalid type: integer `5`, expected unit"},
      {R"(null)", "expected value at line 1 column 1", "", "invalid type: null, expected string or map",
       "invalid type: null, expected string or map"},
      {R"(3)", "expected value at line 1 column 1", "", "invalid type: integer `3`, expected string or map",
       "invalid type: integer `3`, expected string or map"},
      {R"(["raw"])", "expected value at line 1 column 1",
       "invalid type: sequence, expected a YAML tag starting with '!'",
       "invalid type: sequence, expected string or map", "invalid type: sequence, expected string or map"},
      {R"(true)", "expected value at line 1 column 1", "", "invalid type: boolean `true`, expected string or map",
       "invalid type: boolean `true`, expected string or map"},
  });
  expect_outcomes<Eviction>({{R"("Lru")", "", "", "unknown variant `Lru`, expected `lru`", ""}});
  expect_outcomes<Management>(
      {{R"("session")", "", "", "unknown variant `session`, expected one of `workflow`, `runtime`, `external`", ""}});
  expect_outcomes<AbsentInputKind>({{R"("zero")", "", "", "", "unknown variant `zero`, expected `zeros`"}});
  expect_outcomes<AdapterScaleEncoding>({
      {R"({"baked": 0})", "", "", "invalid type: integer `0`, expected unit", "invalid type: integer `0`, expected unit"},
      {R"("Baked")", "", "", "unknown variant `Baked`, expected `alpha_over_rank` or `baked`", ""},
      // YAML takes a tag where JSON takes a one-key object.
      {R"(baked)", "", "ok", "", ""},
      {R"(!baked)", "", "ok", "", ""},
      {R"({baked: ~})", "", "invalid type: map, expected a YAML tag starting with '!'", "", ""},
      {R"(!baked x)", "", "baked: invalid value: string \"x\", expected null", "", ""},
  });
  expect_outcomes<KvOwnership>({
      {R"(" owned")", "", "", "unknown variant ` owned`, expected `owned` or `shared`", ""},
      {R"("Owned")", "", "", "unknown variant `Owned`, expected `owned` or `shared`", ""},
  });
  expect_outcomes<MtpHiddenLayout>({
      {R"({"bsh": null})", "ok", "", "ok", "ok"},
      {R"({"bsh": 1})", "", "", "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {R"({"bsh": null, "bshc": null})", "", "", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
  });
  expect_outcomes<RuntimeInputRole>({
      {R"("")", "", "",
       "unknown variant ``, expected one of `prompt_text`, `prompt_tokens`, `negative_prompt_text`, "
       "`negative_prompt_tokens`, `media`, `max_iterations`, `max_output_tokens`, `eos_token_ids`, "
       "`eos_token_lengths`, `seed`, `guidance_scale`, `width`, `height`, `denoising_strength`, "
       "`sampling_temperature`, `sampling_top_k`, `sampling_top_p`, `sampling_min_p`, `constraint`, `session_id`, "
       "`row_selection`, `adapter_segments`, `adapter_counts`, `adapter_scales`, `adapter_active`",
       ""},
  });
}

// Inside a buffer a one-entry map's key may be a position, but not another
// kind, and the whole value is never a bare number.
TEST(UnitEnums, PositionsInsideABuffer) {
  const auto keyed = [](Content key, Content value) {
    Content::Map entries;
    entries.push_back(ContentEntry{std::move(key), std::move(value)});
    return outcome<void>(load_content<UnitEnum<WorkflowLoopTermination>>(Content::map(std::move(entries))));
  };
  EXPECT_EQ(keyed(Content::u64(1), Content()), "ok");
  EXPECT_EQ(keyed(Content::u64(1), Content::map({})), "ok");
  EXPECT_EQ(keyed(Content::u64(2), Content()), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(keyed(Content::i64(-1), Content()), "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(keyed(Content::boolean(true), Content()), "invalid type: boolean `true`, expected variant identifier");
  EXPECT_EQ(keyed(Content::bytes("predicate"), Content()), "ok");
  EXPECT_EQ(keyed(Content::bytes("pre\xff"), Content()),
            "unknown variant `pre\xef\xbf\xbd`, expected `predicate` or `generation_eos`");
  EXPECT_EQ(content_read<UnitEnum<CompressedAttentionRatio>>("1"),
            "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(outcome<void>(load_content<UnitEnum<CompressedAttentionRatio>>(Content::bytes("ratio4"))),
            "invalid type: byte array, expected string or map");
}

// An untagged choice reads its forms from borrowed content, where a unit
// variant's value must be null: {} is no longer unit there.
struct Layout {
  KvNamedLayout named = KvNamedLayout::HeadMajorBnsh;
  friend bool operator==(const Layout&, const Layout&) = default;
};
ReadResult named_layout(Source& s, const ReadScope& scope, Layout& out) { return UnitEnum<KvNamedLayout>::read(s, scope, out.named); }
constexpr UntaggedForm<Layout> kLayoutForms[] = {&named_layout};
constexpr UntaggedSchema<Layout> kKvLayoutSchema{"KvCacheLayout", kLayoutForms};
const UntaggedSchema<Layout>& untagged_schema(const Layout*) { return kKvLayoutSchema; }

TEST(UnitEnums, BorrowedContentTakesOnlyNullAsUnit) {
  EXPECT_EQ(content_read<UnitEnum<KvNamedLayout>>(R"({"seq_major_bsnh": {}})"), "ok");
  EXPECT_EQ(content_read<Untagged<Layout>>(R"({"seq_major_bsnh": null})"), "ok");
  EXPECT_EQ(content_read<Untagged<Layout>>(R"({"seq_major_bsnh": {}})"),
            "data did not match any variant of untagged enum KvCacheLayout");
  EXPECT_EQ(json_value_read<Untagged<Layout>>(R"({"seq_major_bsnh": {}})"),
            "data did not match any variant of untagged enum KvCacheLayout");
  EXPECT_EQ(yaml_read<Untagged<Layout>>("{0: ~}"), "ok");
}

}  // namespace
}  // namespace talvo::metadata::testing
