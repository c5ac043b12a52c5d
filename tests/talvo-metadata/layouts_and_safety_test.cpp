// Batch layouts and speculation safety read by themselves in every form, how
// messages name and describe them, and layout equality.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "talvo-metadata/speculation_safety.hpp"
#include "talvo-metadata/tensor_contract.hpp"

namespace talvo::metadata::testing {
namespace {

namespace bl = batch_layout;
namespace ss = speculation_safety;

TEST(BatchLayouts, TagsFieldsAndLengths) {
  expect_reader_cases<Tagged<BatchLayout>>(
      {
          {"{kind: shared, axis: 3}", R"({"kind": "shared", "axis": 3})", "ok", BatchLayout(bl::Shared{})},
          {"[shared]", R"(["shared"])", "ok", BatchLayout(bl::Shared{})},
          {"[shared, 1]", R"(["shared", 1])", "invalid length 1, expected 0 elements in sequence"},
          {"{axis: 0, kind: request_aligned}", R"({"axis": 0, "kind": "request_aligned"})", "ok",
           BatchLayout(bl::RequestAligned{0})},
          {"[request_expanded, 0, 4]", R"(["request_expanded", 0, 4])", "ok", BatchLayout(bl::RequestExpanded{0, 4})},
          {"{kind: request_expanded, axis: 0, factor: 0}", R"({"kind": "request_expanded", "axis": 0, "factor": 0})",
           "ok", BatchLayout(bl::RequestExpanded{0, 0})},
          {"{kind: token_packed, axis: 1, levels: []}", R"({"kind": "token_packed", "axis": 1, "levels": []})", "ok",
           BatchLayout(bl::TokenPacked{1, {}})},
          {"[token_packed, 0, [[o, w, produced]]]", R"(["token_packed", 0, [["o", "w", "produced"]]])", "ok",
           BatchLayout(bl::TokenPacked{0, {OwnershipLevel{"o", "w", OwnershipExtent::Produced}}})},
          {"{kind: request_aligned, axis: 18446744073709551615}",
           R"({"kind": "request_aligned", "axis": 18446744073709551615})", "ok",
           BatchLayout(bl::RequestAligned{18446744073709551615u})},
          {"{kind: request_aligned}", R"({"kind": "request_aligned"})", "missing field `axis`"},
          {"{kind: request_expanded}", R"({"kind": "request_expanded"})", "missing field `axis`"},
          {"{kind: request_expanded, axis: 0}", R"({"kind": "request_expanded", "axis": 0})", "missing field `factor`"},
          {"{kind: request_aligned, axis: 0, factor: 2}", R"({"kind": "request_aligned", "axis": 0, "factor": 2})",
           "unknown field `factor`, expected `axis`"},
          {"[request_expanded, 0]", R"(["request_expanded", 0])",
           "invalid length 1, expected struct variant BatchLayout::RequestExpanded with 2 elements"},
          {"[request_aligned, 0, 1]", R"(["request_aligned", 0, 1])",
           "invalid length 2, expected 1 element in sequence"},
          {"{kind: request_aligned, axis: -1}", R"({"kind": "request_aligned", "axis": -1})",
           "invalid value: integer `-1`, expected usize"},
          {"{kind: request_aligned, axis: 1.5}", R"({"kind": "request_aligned", "axis": 1.5})",
           "invalid type: floating point `1.5`, expected usize"},
          {"{kind: request_aligned, axis: '1'}", R"({"kind": "request_aligned", "axis": "1"})",
           R"(invalid type: string "1", expected usize)"},
          {"{kind: token_packed, axis: 0, levels: {offsets: o}}",
           R"({"kind": "token_packed", "axis": 0, "levels": {"offsets": "o"}})",
               "invalid type: map, expected a sequence"},
          {"{kind: token_packed, axis: 0, levels: [{offsets: o, owner: w, extents: x}]}",
           R"({"kind": "token_packed", "axis": 0, "levels": [{"offsets": "o", "owner": "w", "extents": "x"}]})",
           "unknown field `extents`, expected one of `offsets`, `owner`, `extent`"},
          {"request_aligned", R"("request_aligned")",
           R"(invalid type: string "request_aligned", expected internally tagged enum BatchLayout)"},
          {"{kind: packed}", R"({"kind": "packed"})",
           "kind: unknown variant `packed`, expected one of `shared`, `request_aligned`, `request_expanded`, "
           "`token_packed`, `runtime_sequence_state`"},
      },
      kEveryForm);
  expect_reader_cases<Tagged<BatchLayout>>(
      {
          {"{kind: request_expanded, 1: 4, 0: 2}", "", "ok", BatchLayout(bl::RequestExpanded{2, 4})},
          {"{kind: request_expanded, 2: 4}", "", "invalid value: integer `2`, expected field index 0 <= i < 2"},
          {"{kind: request_expanded, true: 4}", "", "invalid type: boolean `true`, expected field identifier"},
      },
      kYaml);
}

TEST(BatchLayouts, NamesDescriptionsAndEquality) {
  const std::vector<std::pair<BatchLayout, std::pair<std::string, std::string>>> names = {
      {bl::Shared{}, {"shared", "shared"}},
      {bl::RequestAligned{2}, {"request_aligned", "request_aligned on axis 2"}},
      {bl::RequestExpanded{0, 4}, {"request_expanded", "request_expanded on axis 0 with factor 4"}},
      {bl::TokenPacked{1, {}}, {"token_packed", "token_packed on axis 1"}},
      {bl::RuntimeSequenceState{}, {"runtime_sequence_state", "runtime_sequence_state"}},
  };
  for (const auto& [layout, texts] : names) {
    EXPECT_EQ(batch_layout_kind_name(layout), texts.first);
    EXPECT_EQ(describe_batch_layout(layout), texts.second);
  }
  const OwnershipLevel a{"o0", "w0", std::nullopt};
  const OwnershipLevel b{"o1", "w1", OwnershipExtent::Preserved};
  EXPECT_NE(BatchLayout(bl::TokenPacked{0, {a, b}}), BatchLayout(bl::TokenPacked{0, {b, a}}));
  EXPECT_NE(BatchLayout(bl::RequestExpanded{0, 2}), BatchLayout(bl::RequestExpanded{0, 3}));
  EXPECT_EQ(BatchLayout(bl::TokenPacked{0, {a, b}}), BatchLayout(bl::TokenPacked{0, {a, b}}));
}

TEST(SpeculationSafety, TagsFieldsAndLengths) {
  using S = SpeculationSafety;
  expect_reader_cases<Tagged<S>>(
      {
          {"{kind: none, max_depth: 4}", R"({"kind": "none", "max_depth": 4})", "ok", S(ss::None{})},
          {"[clonable]", R"(["clonable"])", "ok", S(ss::Clonable{})},
          {"[clonable, 1]", R"(["clonable", 1])", "invalid length 1, expected 0 elements in sequence"},
          {"{kind: rewindable, max_depth: 0}", R"({"kind": "rewindable", "max_depth": 0})", "ok", S(ss::Rewindable{0})},
          {"[rewindable, 8]", R"(["rewindable", 8])", "ok", S(ss::Rewindable{8})},
          {"{kind: rewindable}", R"({"kind": "rewindable"})", "missing field `max_depth`"},
          {"[rewindable]", R"(["rewindable"])",
           "invalid length 0, expected struct variant SpeculationSafety::Rewindable with 1 element"},
          {"[rewindable, 1, 2]", R"(["rewindable", 1, 2])", "invalid length 2, expected 1 element in sequence"},
          {"{kind: rewindable, max_depth: -1}", R"({"kind": "rewindable", "max_depth": -1})",
           "invalid value: integer `-1`, expected usize"},
          {"{kind: rewindable, max_depth: true}", R"({"kind": "rewindable", "max_depth": true})",
           "invalid type: boolean `true`, expected usize"},
          {"{kind: rewindable, depth: 1}", R"({"kind": "rewindable", "depth": 1})",
           "unknown field `depth`, expected `max_depth`"},
          {"none", R"("none")", R"(invalid type: string "none", expected internally tagged enum SpeculationSafety)"},
          {"{kind: undo}", R"({"kind": "undo"})",
           "kind: unknown variant `undo`, expected one of `none`, `clonable`, `rewindable`"},
          {"{max_depth: 1}", R"({"max_depth": 1})", "missing field `kind`"},
      },
      kEveryForm);
  expect_reader_cases<Tagged<S>>(
      {
          {"{kind: rewindable, 0: 3}", "", "ok", S(ss::Rewindable{3})},
          {"{kind: rewindable, 1: 3}", "", "invalid value: integer `1`, expected field index 0 <= i < 1"},
          {"{kind: rewindable, max_depth: ~}", "", "invalid type: unit value, expected usize"},
      },
      kYaml);
  EXPECT_EQ(speculation_safety_kind_name(ss::None{}), "none");
  EXPECT_EQ(speculation_safety_kind_name(ss::Clonable{}), "clonable");
  EXPECT_EQ(speculation_safety_kind_name(ss::Rewindable{2}), "rewindable");
}

}  // namespace
}  // namespace talvo::metadata::testing
