// Tensor contracts: shapes through Representation, batch layouts, padding,
// every form including buffered content inside a tagged value, and the
// equality with its dtype aliases.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "talvo-metadata/tensor_contract.hpp"

namespace talvo::metadata::testing {
namespace {

using C = TensorContract;
using D = TensorDimension;
namespace bl = batch_layout;

// Values in memory fill an absent layout with `shared`; text leaves it unset.
C shared_when_absent(C c) {
  if (!c.batch_layout) c.batch_layout = bl::Shared{};
  return c;
}

void expect_contract_cases(const std::vector<RecordCase<C>>& cases, unsigned forms) {
  expect_record_cases<C, shared_when_absent>(cases, forms);
}

C contract(std::string dtype, std::vector<D> shape) { return C{.dtype = std::move(dtype), .shape = std::move(shape)}; }

const std::string kMismatch = "data did not match any variant of untagged enum Representation";

TEST(TensorContract, Shapes) {
  expect_contract_cases(
      {
          {"{dtype: float32, shape: []}", R"({"dtype": "float32", "shape": []})", "ok", contract("float32", {})},
          {"{dtype: fp16, shape: [1, batch, Any, any, ANY, '3', 0]}",
           R"({"dtype": "fp16", "shape": [1, "batch", "Any", "any", "ANY", "3", 0]})", "ok",
           contract("fp16", {D::fixed(1), D::symbol("batch"), D::any(), D::symbol("any"), D::symbol("ANY"),
                             D::symbol("3"), D::fixed(0)})},
          {"{dtype: i64, shape: [9223372036854775807]}", R"({"dtype": "i64", "shape": [9223372036854775807]})", "ok",
           contract("i64", {D::fixed(INT64_MAX)})},
          {"{dtype: f, shape: [-1]}", R"({"dtype": "f", "shape": [-1]})",
           "shape[0]: tensor dimensions must be non-negative"},
          {"{dtype: f, shape: [2, '']}", R"({"dtype": "f", "shape": [2, ""]})",
           "shape[1]: tensor symbols must not be empty"},
          {"{dtype: f, shape: [3.0]}", R"({"dtype": "f", "shape": [3.0]})", "shape[0]: " + kMismatch},
          {"{dtype: f, shape: [1.5]}", R"({"dtype": "f", "shape": [1.5]})", "shape[0]: " + kMismatch},
          {"{dtype: f, shape: [true]}", R"({"dtype": "f", "shape": [true]})", "shape[0]: " + kMismatch},
          {"{dtype: f, shape: [~]}", R"({"dtype": "f", "shape": [null]})", "shape[0]: " + kMismatch},
          {"{dtype: f, shape: [[1]]}", R"({"dtype": "f", "shape": [[1]]})", "shape[0]: " + kMismatch},
          {"{dtype: f, shape: [{a: 1}]}", R"({"dtype": "f", "shape": [{"a": 1}]})", "shape[0]: " + kMismatch},
          {"{dtype: f, shape: [9223372036854775808]}", R"({"dtype": "f", "shape": [9223372036854775808]})",
           "shape[0]: " + kMismatch},
          {"{dtype: f, shape: [18446744073709551615]}", R"({"dtype": "f", "shape": [18446744073709551615]})",
           "shape[0]: " + kMismatch},
          {"{dtype: f, shape: batch}", R"({"dtype": "f", "shape": "batch"})",
           R"(shape: invalid type: string "batch", expected a sequence)"},
      },
      kEveryForm);
}

TEST(TensorContract, KeysAndDefaults) {
  const std::string keys = "expected one of `dtype`, `shape`, `optional`, `batch_layout`, `padding`";
  expect_contract_cases(
      {
          {"{}", "{}", "missing field `dtype`"},
          {"{shape: []}", R"({"shape": []})", "missing field `dtype`"},
          {"{dtype: f}", R"({"dtype": "f"})", "missing field `shape`"},
          {"{Dtype: f, shape: []}", R"({"Dtype": "f", "shape": []})", "Dtype: unknown field `Dtype`, " + keys},
          {"{dtype: f, shape: [], layout: x}", R"({"dtype": "f", "shape": [], "layout": "x"})",
           "layout: unknown field `layout`, " + keys},
          {"{dtype: '', shape: [], optional: true}", R"({"dtype": "", "shape": [], "optional": true})", "ok",
           C{.dtype = "", .optional = true}},
          {"{dtype: f, shape: [], padding: []}", R"({"dtype": "f", "shape": [], "padding": []})", "ok",
           contract("f", {})},
          {"", R"({"dtype": "f", "shape": [], "optional": null})", "optional: invalid type: null, expected a boolean"},
          {"", R"({"dtype": "f", "shape": [], "optional": "true"})",
           R"(optional: invalid type: string "true", expected a boolean)"},
          {"", R"({"dtype": "f", "shape": [], "padding": null})", "padding: invalid type: null, expected a sequence"},
          {"", R"({"dtype": 16, "shape": []})", "dtype: invalid type: integer `16`, expected a string"},
          {"float32", R"("float32")", R"(invalid type: string "float32", expected struct TensorContract)"},
          // Array forms: JSON and values only.
          {"", R"(["float32", [1, 2]])", "ok", contract("float32", {D::fixed(1), D::fixed(2)})},
          {"", R"(["float32"])", "invalid length 1, expected struct TensorContract with 5 elements"},
          {"", "[]", "invalid length 0, expected struct TensorContract with 5 elements"},
          {"", R"(["f", [], true, ["request_aligned", 0], [["s", "v"]]])", "ok",
           C{.dtype = "f", .optional = true, .batch_layout = bl::RequestAligned{0},
             .padding = {PaddedDimension{"s", "v"}}}},
          {"[float32, [1]]", "", "invalid type: sequence, expected struct TensorContract"},
      },
      kEveryForm);
  // YAML takes any scalar as a dtype's text, and an empty list entry as an
  // empty mapping.
  auto c = load_yaml_text<Record<C>>("{dtype: 16, shape: []}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dtype, "16");
  EXPECT_EQ(text_outcome(load_yaml_text<List<Record<C>>>("-\n")), "[0]: missing field `dtype`");
  // Past the fifth element: the text reader wants the bracket, a JsonValue
  // and buffered content count the elements.
  const char* six = R"(["f", [], false, ["shared"], [], 1])";
  EXPECT_EQ(text_outcome(load_json_text<Record<C>>(six)), "trailing characters");
  EXPECT_EQ(value_outcome(load_json_value<Record<C>>(*json::parse_json(six))),
            "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(value_outcome(load_content<Record<C>>(content_from_json(*json::parse_json(six)))),
            "invalid length 6, expected 5 elements in sequence");
}

// Text leaves an absent layout unset and takes null as absent; values in
// memory hold `shared` and refuse null.
TEST(TensorContract, BatchLayoutByForm) {
  for (auto r : {load_yaml_text<Record<C>>("{dtype: f, shape: []}"),
                 load_yaml_text<Record<C>>("{dtype: f, shape: [], batch_layout: ~}"),
                 load_json_text<Record<C>>(R"({"dtype": "f", "shape": []})"),
                 load_json_text<Record<C>>(R"({"dtype": "f", "shape": [], "batch_layout": null})"),
                 load_json_text<Record<C>>(R"(["f", [], false])"),
                 load_json_text<Record<C>>(R"(["f", [], false, null])")}) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->batch_layout, std::nullopt);
  }
  for (const char* json : {R"({"dtype": "f", "shape": []})", R"(["f", [], false])"}) {
    auto v = load_json_value<Record<C>>(*json::parse_json(json));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->batch_layout, BatchLayout(bl::Shared{}));
    auto b = load_content<Record<C>>(content_from_json(*json::parse_json(json)));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->batch_layout, BatchLayout(bl::Shared{}));
  }
  const std::string refused = "invalid type: null, expected internally tagged enum BatchLayout";
  for (const char* json : {R"({"dtype": "f", "shape": [], "batch_layout": null})", R"(["f", [], false, null])"}) {
    EXPECT_EQ(value_outcome(load_json_value<Record<C>>(*json::parse_json(json))), refused);
    EXPECT_EQ(value_outcome(load_content<Record<C>>(content_from_json(*json::parse_json(json)))), refused);
  }
}

TEST(TensorContract, LayoutsAndPadding) {
  const auto with_layout = [](BatchLayout l) { return C{.dtype = "f", .batch_layout = std::move(l)}; };
  const std::string levels_yaml = "[{offsets: o0, owner: w0}, {offsets: o1, owner: w1, extent: produced}]";
  const std::string levels_json =
      R"([{"offsets": "o0", "owner": "w0"}, {"offsets": "o1", "owner": "w1", "extent": "produced"}])";
  const std::vector<OwnershipLevel> levels{{"o0", "w0", std::nullopt}, {"o1", "w1", OwnershipExtent::Produced}};
  expect_contract_cases(
      {
          {"{dtype: f, shape: [], batch_layout: {kind: request_aligned, axis: 0}}",
           R"({"dtype": "f", "shape": [], "batch_layout": {"kind": "request_aligned", "axis": 0}})", "ok",
           with_layout(bl::RequestAligned{0})},
          {"{dtype: f, shape: [], batch_layout: [request_expanded, 1, 4]}",
           R"({"dtype": "f", "shape": [], "batch_layout": ["request_expanded", 1, 4]})", "ok",
           with_layout(bl::RequestExpanded{1, 4})},
          // A unit variant ignores the other keys of its mapping.
          {"{dtype: f, shape: [], batch_layout: {axis: 3, kind: shared}}",
           R"({"dtype": "f", "shape": [], "batch_layout": {"axis": 3, "kind": "shared"}})", "ok",
           with_layout(bl::Shared{})},
          {"{dtype: f, shape: [], batch_layout: [runtime_sequence_state]}",
           R"({"dtype": "f", "shape": [], "batch_layout": ["runtime_sequence_state"]})", "ok",
           with_layout(bl::RuntimeSequenceState{})},
          {"{dtype: f, shape: [], batch_layout: {kind: token_packed, axis: 0, levels: " + levels_yaml + "}}",
           R"({"dtype": "f", "shape": [], "batch_layout": {"kind": "token_packed", "axis": 0, "levels": )" +
               levels_json + "}}",
           "ok", with_layout(bl::TokenPacked{0, levels})},
          {"{dtype: f, shape: [], batch_layout: [shared, 1]}",
           R"({"dtype": "f", "shape": [], "batch_layout": ["shared", 1]})",
           "batch_layout: invalid length 1, expected 0 elements in sequence"},
          {"{dtype: f, shape: [], batch_layout: {kind: request_expanded}}",
           R"({"dtype": "f", "shape": [], "batch_layout": {"kind": "request_expanded"}})",
           "batch_layout: missing field `axis`"},
          {"{dtype: f, shape: [], batch_layout: {kind: request_aligned, axis: 0, factor: 2}}",
           R"({"dtype": "f", "shape": [], "batch_layout": {"kind": "request_aligned", "axis": 0, "factor": 2}})",
           "batch_layout: unknown field `factor`, expected `axis`"},
          {"{dtype: f, shape: [], batch_layout: shared}", R"({"dtype": "f", "shape": [], "batch_layout": "shared"})",
           R"(batch_layout: invalid type: string "shared", expected internally tagged enum BatchLayout)"},
          {"{dtype: f, shape: [], batch_layout: {kind: packed}}",
           R"({"dtype": "f", "shape": [], "batch_layout": {"kind": "packed"}})",
           "batch_layout.kind: unknown variant `packed`, expected one of `shared`, `request_aligned`, "
           "`request_expanded`, `token_packed`, `runtime_sequence_state`"},
          {"{dtype: f, shape: [], padding: [{dimension: seq, valid_lengths: lengths}]}",
           R"({"dtype": "f", "shape": [], "padding": [{"dimension": "seq", "valid_lengths": "lengths"}]})", "ok",
           C{.dtype = "f", .padding = {PaddedDimension{"seq", "lengths"}}}},
          {"", R"({"dtype": "f", "shape": [], "padding": [["seq", "lengths"]]})", "ok",
           C{.dtype = "f", .padding = {PaddedDimension{"seq", "lengths"}}}},
          {"{dtype: f, shape: [], padding: [{dimension: seq}]}",
           R"({"dtype": "f", "shape": [], "padding": [{"dimension": "seq"}]})",
           "padding[0]: missing field `valid_lengths`"},
          {"{dtype: f, shape: [], padding: [{}]}", R"({"dtype": "f", "shape": [], "padding": [{}]})",
           "padding[0]: missing field `dimension`"},
          {"", R"({"dtype": "f", "shape": [], "padding": [["seq"]]})",
           "padding[0]: invalid length 1, expected struct PaddedDimension with 2 elements"},
          {"{dtype: f, shape: [], padding: [[seq, lengths]]}", "",
           "padding[0]: invalid type: sequence, expected struct PaddedDimension"},
          {"{dtype: f, shape: [], padding: [{dimension: s, valid_lengths: [l]}]}",
           R"({"dtype": "f", "shape": [], "padding": [{"dimension": "s", "valid_lengths": ["l"]}]})",
           "padding[0].valid_lengths: invalid type: sequence, expected a string"},
          {"{dtype: f, shape: [], padding: [{dimension: s, valid_lengths: l, axis: 0}]}",
           R"({"dtype": "f", "shape": [], "padding": [{"dimension": "s", "valid_lengths": "l", "axis": 0}]})",
           "padding[0].axis: unknown field `axis`, expected `dimension` or `valid_lengths`"},
      },
      kEveryForm);
  EXPECT_EQ(text_outcome(load_yaml_text<Record<C>>("dtype: f\nshape: []\npadding:\n")), "ok");
}

// ---- inside a tagged value: buffered from YAML ----------------------------------

struct Iteration {
  TensorContract contract;
  friend bool operator==(const Iteration&, const Iteration&) = default;
};
inline constexpr FieldSpec kIterationFields[] = {
    field<&Iteration::contract>("contract", Record<TensorContract>{}, Nulls::Refused, Absent::Required,
                                Absent::Required),
};
inline constexpr RecordSchema kIterationSchema{"struct variant Step::Iteration", kIterationFields,
                                               UnknownKeyPolicy::Reject};
const RecordSchema& record_schema(const Iteration*) { return kIterationSchema; }
using Step = std::variant<Iteration>;
inline constexpr std::string_view kStepTags[] = {"iteration"};
inline constexpr TaggedVariant kStepVariants[] = {struct_variant<Step, 0>("Iteration")};
inline constexpr TaggedEnumSchema kStepSchema = tagged_enum<Step>("Step", "internally tagged enum Step", kStepTags,
                                                                  kStepVariants);
const TaggedEnumSchema& tagged_schema(const Step*) { return kStepSchema; }

// Scalars keep the kind they were buffered with: a plain 2 is no string.
TEST(TensorContract, BufferedFromYaml) {
  const auto read = [](std::string_view contract) {
    return text_outcome(load_yaml_text<Tagged<Step>>("{kind: iteration, contract: " + std::string(contract) + "}"));
  };
  const auto contract_of = [](std::string_view contract) {
    auto r = load_yaml_text<Tagged<Step>>("{kind: iteration, contract: " + std::string(contract) + "}");
    EXPECT_TRUE(r) << r.error().display();
    return r ? std::get<Iteration>(*r).contract : C{};
  };
  EXPECT_EQ(contract_of("{dtype: f, shape: [3, '3', Any]}"),
            (C{.dtype = "f", .shape = {D::fixed(3), D::symbol("3"), D::any()}, .batch_layout = bl::Shared{}}));
  EXPECT_EQ(contract_of("{0: f, 1: [], 4: [[s, l]]}"),
            (C{.dtype = "f", .batch_layout = bl::Shared{}, .padding = {PaddedDimension{"s", "l"}}}));
  EXPECT_EQ(contract_of("[f, [], true]"), (C{.dtype = "f", .optional = true, .batch_layout = bl::Shared{}}));
  EXPECT_EQ(contract_of("{dtype: f, shape: [], batch_layout: {kind: request_expanded, 1: 4, 0: 0}}"),
            (C{.dtype = "f", .batch_layout = bl::RequestExpanded{0, 4}}));
  EXPECT_EQ(read("{dtype: 2, shape: []}"), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(read("{dtype: f, shape: [], optional: 1}"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read("{dtype: f, shape: [], batch_layout: ~}"),
            "invalid type: unit value, expected internally tagged enum BatchLayout");
  EXPECT_EQ(read("{dtype: f, shape: [], padding: }"), "invalid type: unit value, expected a sequence");
  EXPECT_EQ(read("{dtype: f, shape: [], 5: x}"), "invalid value: integer `5`, expected field index 0 <= i < 5");
  EXPECT_EQ(read("{dtype: f, shape: [], true: x}"), "invalid type: boolean `true`, expected field identifier");
  EXPECT_EQ(read("{dtype: f, shape: [], padding: [[s, l, x]]}"), "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(read("{dtype: f, shape: [], padding: [{0: s, 2: l}]}"),
            "invalid value: integer `2`, expected field index 0 <= i < 2");
  EXPECT_EQ(read("[f, [], false, [shared], [], x]"), "invalid length 6, expected 5 elements in sequence");
  EXPECT_EQ(read("~"), "invalid type: unit value, expected struct TensorContract");
  EXPECT_EQ(read("{dtype: f, shape: [-1]}"), "tensor dimensions must be non-negative");
}

// Ownership levels come only from buffers: their extent takes the one-entry
// map form, by name or position, with a null or empty-map value.
TEST(TensorContract, OwnershipLevelExtents) {
  const auto level = [](std::string_view extent) {
    return "{dtype: f, shape: [], batch_layout: {kind: token_packed, axis: 0, levels: [{offsets: o, owner: w, "
           "extent: " +
           std::string(extent) + "}]}}";
  };
  const auto extent_of = [&](std::string_view extent) -> std::optional<OwnershipExtent> {
    auto r = load_yaml_text<Record<C>>(level(extent));
    EXPECT_TRUE(r) << extent << ": " << r.error().display();
    if (!r) return std::nullopt;
    return std::get<bl::TokenPacked>(*r->batch_layout).levels.at(0).extent;
  };
  EXPECT_EQ(extent_of("produced"), OwnershipExtent::Produced);
  EXPECT_EQ(extent_of("{produced: ~}"), OwnershipExtent::Produced);
  EXPECT_EQ(extent_of("{1: {}}"), OwnershipExtent::Produced);
  EXPECT_EQ(extent_of("~"), std::nullopt);
  const auto failure = [&](std::string_view extent) { return text_outcome(load_yaml_text<Record<C>>(level(extent))); };
  EXPECT_EQ(failure("1"), "batch_layout: invalid type: integer `1`, expected string or map");
  EXPECT_EQ(failure("{}"), "batch_layout: invalid value: map, expected map with a single key");
  EXPECT_EQ(failure("{preserved: 3}"), "batch_layout: invalid type: integer `3`, expected unit");
  EXPECT_EQ(failure("kept"), "batch_layout: unknown variant `kept`, expected `preserved` or `produced`");
  EXPECT_EQ(failure("{2: ~}"), "batch_layout: invalid value: integer `2`, expected variant index 0 <= i < 2");
}

// ---- equality -----------------------------------------------------------------------

TEST(TensorContract, Equality) {
  const C base = contract("float16", {D::symbol("batch"), D::fixed(4)});
  const auto changed = [&](auto edit) {
    C c = base;
    edit(c);
    return c;
  };
  const std::vector<OwnershipLevel> levels{{"o0", "w0", std::nullopt}, {"o1", "w1", std::nullopt}};
  const std::vector<OwnershipLevel> swapped{levels[1], levels[0]};
  struct Row {
    C a, b;
    bool equal;
    const char* why;
  };
  const Row rows[] = {
      {contract("bf16", {}), contract("bfloat16", {}), true, "bf16 is bfloat16"},
      {contract("bf16", {}), contract("bf16", {}), true, "an alias equals itself"},
      {contract("fp16", {}), contract("float16", {}), true, "fp16 is float16"},
      {contract("float32", {}), contract("fp32", {}), true, "fp32 is float32, either side"},
      {contract("bfloat16", {}), contract("float16", {}), false, "different types"},
      {contract("fp32", {}), contract("fp16", {}), false, "different aliases"},
      {contract("FP16", {}), contract("float16", {}), false, "aliases are case-sensitive"},
      {contract("fp16x", {}), contract("float16x", {}), false, "whole texts only"},
      {contract("f", {D::symbol("a")}), contract("f", {D::symbol("a"), D::symbol("b")}), false, "ranks differ"},
      {contract("f", {D::symbol("a"), D::symbol("b")}), contract("f", {D::symbol("x"), D::symbol("y")}), true,
       "symbols match any symbol"},
      {contract("f", {D::fixed(4)}), contract("f", {D::symbol("n")}), true, "a symbol matches a size"},
      {contract("f", {D::any()}), contract("f", {D::fixed(8)}), true, "Any matches a size"},
      {contract("f", {D::fixed(4)}), contract("f", {D::fixed(8)}), false, "sizes differ"},
      {base, changed([](C& c) { c.optional = true; }), true, "optional takes no part"},
      {base, changed([](C& c) { c.batch_layout = bl::Shared{}; }), true, "absent layout is shared"},
      {changed([](C& c) { c.batch_layout = bl::Shared{}; }), base, true, "shared is an absent layout"},
      {base, changed([](C& c) { c.batch_layout = bl::RuntimeSequenceState{}; }), false, "absent is not runtime state"},
      {base, changed([](C& c) { c.batch_layout = bl::RequestAligned{0}; }), false, "absent is not aligned"},
      {changed([](C& c) { c.batch_layout = bl::RequestAligned{0}; }),
       changed([](C& c) { c.batch_layout = bl::RequestAligned{1}; }), false, "aligned on other axes"},
      {changed([](C& c) { c.batch_layout = bl::RequestExpanded{0, 2}; }),
       changed([](C& c) { c.batch_layout = bl::RequestExpanded{0, 4}; }), false, "factors differ"},
      {changed([&](C& c) { c.batch_layout = bl::TokenPacked{0, levels}; }),
       changed([&](C& c) { c.batch_layout = bl::TokenPacked{0, levels}; }), true, "same levels"},
      {changed([&](C& c) { c.batch_layout = bl::TokenPacked{0, levels}; }),
       changed([&](C& c) { c.batch_layout = bl::TokenPacked{0, swapped}; }), false, "levels in another order"},
      {changed([](C& c) { c.padding = {{"a", "la"}, {"b", "lb"}}; }),
       changed([](C& c) { c.padding = {{"a", "la"}, {"b", "lb"}}; }), true, "same padding"},
      {changed([](C& c) { c.padding = {{"a", "la"}, {"b", "lb"}}; }),
       changed([](C& c) { c.padding = {{"b", "lb"}, {"a", "la"}}; }), false, "padding in another order"},
      {base, changed([](C& c) { c.padding = {{"a", "la"}}; }), false, "padding against none"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(tensor_contract_eq(r.a, r.b), r.equal) << r.why;
    EXPECT_EQ(tensor_contract_eq(r.b, r.a), r.equal) << r.why << " (swapped)";
  }
  // A contract read from text equals the same contract read from a value.
  const char* json = R"({"dtype": "fp16", "shape": ["batch", 4]})";
  auto text = load_json_text<Record<C>>(json);
  auto value = load_json_value<Record<C>>(*json::parse_json(json));
  ASSERT_TRUE(text && value);
  EXPECT_NE(*text, *value);
  EXPECT_TRUE(tensor_contract_eq(*text, *value));
  EXPECT_TRUE(ownership_levels_eq(levels, levels));
  EXPECT_FALSE(ownership_levels_eq(levels, swapped));
  EXPECT_FALSE(ownership_levels_eq(levels, {levels[0], {"o1", "w1", OwnershipExtent::Preserved}}));
  EXPECT_FALSE(padded_dimensions_eq({{"a", "b"}}, {}));
}

}  // namespace
}  // namespace talvo::metadata::testing
