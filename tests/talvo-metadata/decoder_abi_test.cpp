// The decoder interface: its 19 keys (unknown ones refused), null as absent,
// the skipping companion records and the presence check; the KV-cache
// layout's two untagged forms with the stride descriptor's axis lists; and
// the two forms of a vision size.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "talvo-metadata/decoder_abi.hpp"
#include "talvo-metadata/vision_size.hpp"

namespace talvo::metadata::testing {
namespace {

template <class F>
DecoderAbi abi_with(F edit) {
  DecoderAbi a;
  edit(a);
  return a;
}
DecoderAbi with_layout(KvCacheLayout l) {
  return abi_with([&](DecoderAbi& a) { a.kv_layout = std::move(l); });
}
KvCacheLayout stride(KvAxisStrides s, uint64_t offset = 0, std::optional<uint64_t> slots = std::nullopt) {
  return {KvStrideDescriptor{std::move(s), offset, slots}};
}

const std::string kAbiKeys =
    "expected one of `sequence_source`, `kv_ownership`, `kv_layout`, `token_input`, `inputs_embeds_input`, "
    "`attention_mask_input`, `position_ids_input`, `logits_output`, `hidden_output`, `kv_inputs`, `kv_outputs`, "
    "`aliasing`, `encoder_hidden_states_input`, `audio_features_input`, `cross_kv_inputs`, `cross_kv_outputs`, "
    "`state_pairs`, `optional_inputs`, `static_cache`";
const std::string kNoLayout = "kv_layout: data did not match any variant of untagged enum KvCacheLayout";

TEST(DecoderAbi, KeysAndCompanions) {
  using D = TensorDimension;
  expect_record_cases<DecoderAbi>(
      {
          {"{}", "{}", "ok", DecoderAbi{}},
          {"{token_input: ~, aliasing: ~, kv_inputs: ~}", R"({"token_input": null, "aliasing": null, "kv_inputs": null})",
           "ok", DecoderAbi{}},
          {"{token_input: input_ids, logits_output: logits, kv_inputs: [a, b], kv_outputs: [c], aliasing: permitted, "
           "sequence_source: token_ids, kv_ownership: shared}",
           R"({"token_input": "input_ids", "logits_output": "logits", "kv_inputs": ["a", "b"], "kv_outputs": ["c"],)"
           R"( "aliasing": "permitted", "sequence_source": "token_ids", "kv_ownership": "shared"})",
           "ok", abi_with([](DecoderAbi& a) {
             a.token_input = "input_ids";
             a.logits_output = "logits";
             a.kv_inputs = std::vector<std::string>{"a", "b"};
             a.kv_outputs = std::vector<std::string>{"c"};
             a.aliasing = StateAliasing::Permitted;
             a.sequence_source = SequenceInputKind::TokenIds;
             a.kv_ownership = KvOwnership::Shared;
           })},
          {"{model: x}", R"({"model": "x"})", "model: unknown field `model`, " + kAbiKeys},
          {"{state_pairs: [{input: s_in, output: s_out, init: zeros, note: 1}, {input: a, output: b, update: ~}]}",
           R"({"state_pairs": [{"input": "s_in", "output": "s_out", "init": "zeros", "note": 1},)"
           R"( {"input": "a", "output": "b", "update": null}]})",
           "ok", abi_with([](DecoderAbi& a) {
             a.state_pairs = std::vector<LoopStatePair>{{"s_in", "s_out", "zeros", std::nullopt}, {"a", "b", {}, {}}};
           })},
          {"{state_pairs: [{input: a}]}", R"({"state_pairs": [{"input": "a"}]})",
           "state_pairs[0]: missing field `output`"},
          {"{optional_inputs: {b: {presence: has_b, absent: {kind: zeros, shape: [1, Any, n]}}, a: {presence: has_a, "
           "absent: {kind: zeros, shape: []}, extra: 1}}}",
           R"({"optional_inputs": {"b": {"presence": "has_b", "absent": {"kind": "zeros", "shape": [1, "Any", "n"]}},)"
           R"( "a": {"presence": "has_a", "absent": {"kind": "zeros", "shape": []}, "extra": 1}}})",
           "ok", abi_with([](DecoderAbi& a) {
             a.optional_inputs = {{"a", {"has_a", {AbsentInputKind::Zeros, {}}}},
                                  {"b", {"has_b", {AbsentInputKind::Zeros, {D::fixed(1), D::any(), D::symbol("n")}}}}};
           })},
          // The presence check runs when the key is read, before a missing `absent`.
          {"{optional_inputs: {a: {presence: ''}}}", R"({"optional_inputs": {"a": {"presence": ""}}})",
           "optional_inputs.a.presence: presence keys must not be empty"},
          {"{optional_inputs: {a: {presence: p}}}", R"({"optional_inputs": {"a": {"presence": "p"}}})",
           "optional_inputs.a: missing field `absent`"},
          {"{optional_inputs: {a: {presence: p, absent: {kind: ones, shape: []}}}}",
           R"({"optional_inputs": {"a": {"presence": "p", "absent": {"kind": "ones", "shape": []}}}})",
           "optional_inputs.a.absent.kind: unknown variant `ones`, expected `zeros`"},
          {"{static_cache: {write_indices_input: w, kv_sequence_length_input: l, key_cache_inputs: [k], "
           "value_cache_inputs: [v], key_cache_outputs: [ko], value_cache_outputs: [vo], more: 1}}",
           R"({"static_cache": {"write_indices_input": "w", "kv_sequence_length_input": "l", "key_cache_inputs": ["k"],)"
           R"( "value_cache_inputs": ["v"], "key_cache_outputs": ["ko"], "value_cache_outputs": ["vo"], "more": 1}})",
           "ok", abi_with([](DecoderAbi& a) { a.static_cache = StaticCacheIoSpec{"w", "l", {"k"}, {"v"}, {"ko"}, {"vo"}}; })},
          {"{static_cache: {write_indices_input: w}}", R"({"static_cache": {"write_indices_input": "w"}})",
           "static_cache: missing field `kv_sequence_length_input`"},
      },
      kTextAndValue);
  expect_record_cases<DecoderAbi>({{"{token_input: ~, token_input: a}", R"({"token_input": null, "token_input": "a"})",
                                    "duplicate field `token_input`"}},
                                  kText);
  expect_record_cases<DecoderAbi>(
      {
          {"", "[]", "ok", DecoderAbi{}},
          {"", R"(["inputs_embeds", null, "seq_major_bsnh"])", "ok", abi_with([](DecoderAbi& a) {
             a.sequence_source = SequenceInputKind::InputsEmbeds;
             a.kv_layout = KvCacheLayout{KvNamedLayout::SeqMajorBsnh};
           })},
          {"", R"({"optional_inputs": null})", "optional_inputs: invalid type: null, expected a map"},
          {"", R"({"state_pairs": [["a"]]})", "state_pairs[0]: invalid length 1, expected struct LoopStatePair with 4 elements"},
          {"", R"({"optional_inputs": {"a": ["", ["zeros", []]]}})",
           "optional_inputs.a[0]: presence keys must not be empty"},
      },
      kJson | kJsonValue);
}

TEST(DecoderAbi, KvCacheLayoutForms) {
  using Dim = KvStrideDim;
  expect_record_cases<DecoderAbi>(
      {
          {"{kv_layout: seq_major_bsnh}", R"({"kv_layout": "seq_major_bsnh"})", "ok",
           with_layout({KvNamedLayout::SeqMajorBsnh})},
          {"{kv_layout: {head_major_bnsh: ~}}", R"({"kv_layout": {"head_major_bnsh": null}})", "ok",
           with_layout({KvNamedLayout::HeadMajorBnsh})},
          {"{kv_layout: HEAD_MAJOR_BNSH}", R"({"kv_layout": "HEAD_MAJOR_BNSH"})", kNoLayout},
          {"{kv_layout: {head_major_bnsh: 1}}", R"({"kv_layout": {"head_major_bnsh": 1}})", kNoLayout},
          {"{kv_layout: 0}", R"({"kv_layout": 0})", kNoLayout},
          {"{kv_layout: {}}", R"({"kv_layout": {}})", kNoLayout},
          {"{kv_layout: {strides: {}}}", R"({"kv_layout": {"strides": {}}})", "ok", with_layout(stride({}))},
          {"{kv_layout: {strides: {head: [seq_capacity, head_dim, head_dim], skew: 1}, reservation_offset_elements: "
           "18446744073709551615, reservation_seq_slots: ~, note: x}}",
           R"({"kv_layout": {"strides": {"head": ["seq_capacity", "head_dim", "head_dim"], "skew": 1},)"
           R"( "reservation_offset_elements": 18446744073709551615, "reservation_seq_slots": null, "note": "x"}})",
           "ok", with_layout(stride({.head = {Dim::SeqCapacity, Dim::HeadDim, Dim::HeadDim}}, UINT64_MAX))},
          {"{kv_layout: {strides: {seq: [{kv_heads: ~}]}, reservation_seq_slots: 8}}",
           R"({"kv_layout": {"strides": {"seq": [{"kv_heads": null}]}, "reservation_seq_slots": 8}})", "ok",
           with_layout(stride({.seq = {Dim::KvHeads}}, 0, 8))},
          {"{kv_layout: {strides: {batch: [kv_head]}}}", R"({"kv_layout": {"strides": {"batch": ["kv_head"]}}})",
           kNoLayout},
          {"{kv_layout: {strides: {}, reservation_offset_elements: -1}}",
           R"({"kv_layout": {"strides": {}, "reservation_offset_elements": -1}})", kNoLayout},
          {"{kv_layout: {strides: {}, reservation_offset_elements: 1.5}}",
           R"({"kv_layout": {"strides": {}, "reservation_offset_elements": 1.5}})", kNoLayout},
          {"{kv_layout: {strides: {}, reservation_offset_elements: ~}}",
           R"({"kv_layout": {"strides": {}, "reservation_offset_elements": null}})", kNoLayout},
          {"{kv_layout: {strides: {batch: ~}}}", R"({"kv_layout": {"strides": {"batch": null}}})", kNoLayout},
          {"{kv_layout: [{head: [seq_capacity, head_dim]}]}", R"({"kv_layout": [{"head": ["seq_capacity", "head_dim"]}]})",
           "ok", with_layout(stride({.head = {Dim::SeqCapacity, Dim::HeadDim}}))},
          {"{kv_layout: [{}, 0, ~]}", R"({"kv_layout": [{}, 0, null]})", "ok", with_layout(stride({}))},
          {"{kv_layout: [{}, 0, ~, 1]}", R"({"kv_layout": [{}, 0, null, 1]})", kNoLayout},
          {"{kv_layout: []}", R"({"kv_layout": []})", kNoLayout},
          {"{kv_layout: {strides: [[kv_heads], [], [seq_capacity]]}}",
           R"({"kv_layout": {"strides": [["kv_heads"], [], ["seq_capacity"]]}})", "ok",
           with_layout(stride({.batch = {Dim::KvHeads}, .seq = {Dim::SeqCapacity}}))},
      },
      kTextAndValue);
}

TEST(DecoderAbi, LayoutsAndSizesWriteBack) {
  for (const KvCacheLayout& l : {KvCacheLayout{KvNamedLayout::SeqMajorBsnh},
                                 stride({.batch = {KvStrideDim::KvHeads}, .head_dim = {KvStrideDim::HeadDim}}, 3, 9)}) {
    auto w = Untagged<KvCacheLayout>::write(l);
    ASSERT_TRUE(w);
    auto back = load_json_value<Untagged<KvCacheLayout>>(*w);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, l);
  }
  for (const VisionSizeSpec& v : {VisionSizeSpec{uint32_t{336}}, VisionSizeSpec{VisionDimensions{640, 480}}}) {
    auto w = Untagged<VisionSizeSpec>::write(v);
    ASSERT_TRUE(w);
    auto back = load_json_value<Untagged<VisionSizeSpec>>(*w);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, v);
  }
}

TEST(VisionSize, EdgeOrDimensions) {
  const std::string kNoSize = "data did not match any variant of untagged enum VisionSizeSpec";
  expect_reader_cases<Untagged<VisionSizeSpec>>(
      {
          {"336", "336", "ok", VisionSizeSpec{uint32_t{336}}},
          {"4294967295", "4294967295", "ok", VisionSizeSpec{uint32_t{4294967295u}}},
          {"4294967296", "4294967296", kNoSize},
          {"{width: 640, height: 480, depth: 3}", R"({"width": 640, "height": 480, "depth": 3})", "ok",
           VisionSizeSpec{VisionDimensions{640, 480}}},
          {"{width: 640}", R"({"width": 640})", kNoSize},
          {"{width: 640, height: -1}", R"({"width": 640, "height": -1})", kNoSize},
          {"[640, 480]", "[640, 480]", kNoSize},
          {"'336'", R"("336")", kNoSize},
      },
      kEveryForm);
  expect_reader_cases<Untagged<VisionSizeSpec>>(
      {
          {"{0: 640, 1: 480, 7: 1}", "", "ok", VisionSizeSpec{VisionDimensions{640, 480}}},
          {"{width: 1, width: 2, height: 3}", "", kNoSize},
          {"{true: 1, width: 1, height: 2}", "", kNoSize},
      },
      kYaml);
}

}  // namespace
}  // namespace talvo::metadata::testing
