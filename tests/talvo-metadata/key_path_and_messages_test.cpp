// Key paths, their rendering in front of a message, and the message texts.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "talvo-metadata/key_path.hpp"
#include "talvo-metadata/messages.hpp"
#include "talvo-metadata/read_error.hpp"

namespace talvo::metadata {
namespace {

using Seg = KeyPathSegment;

Seg key(std::string k) { return {Seg::Kind::Key, 0, std::move(k)}; }
Seg index(uint64_t i) { return {Seg::Kind::Index, i, {}}; }
Seg opaque() { return {Seg::Kind::Opaque, 0, {}}; }
Seg variant(std::string v) { return {Seg::Kind::Variant, 0, std::move(v)}; }

TEST(KeyPath, TextForm) {
  EXPECT_EQ(key_path_text({}), ".");
  EXPECT_EQ(key_path_text({key("model"), key("attention"), index(2), key("name")}), "model.attention[2].name");
  EXPECT_EQ(key_path_text({index(1), key("name")}), "[1].name");
  EXPECT_EQ(key_path_text({key("model"), opaque()}), "model.?");
  EXPECT_EQ(key_path_text({key("mutation"), variant("exclusive")}), "mutation.exclusive");
  EXPECT_EQ(key_path_text({index(0), index(3)}), "[0][3]");
}

TEST(KeyPath, OnlyOpaquePathsAreNotShown) {
  EXPECT_TRUE(is_only_opaque({}));
  EXPECT_TRUE(is_only_opaque({opaque(), opaque()}));
  EXPECT_FALSE(is_only_opaque({opaque(), key("a")}));
  const json::JsonError cause{"expected `,` or `}`", 1, 9};
  EXPECT_EQ((TrackedReadError{{opaque()}, cause}).display(), "expected `,` or `}` at line 1 column 9");
  EXPECT_EQ((TrackedReadError{{}, cause}).display(), "expected `,` or `}` at line 1 column 9");
  EXPECT_EQ((TrackedReadError{{key("model"), opaque()}, cause}).display(),
            "model.?: expected `,` or `}` at line 1 column 9");
}

// The first (innermost) record stands; outer tracking points change nothing.
TEST(KeyPath, TrackerKeepsTheInnermostPlace) {
  ErrorPathTracker tracker;
  const ReadScope root = ReadScope::root();
  const ReadScope model = root.entry("model");
  const ReadScope present = model.present();
  const ReadScope steps = present.entry("steps");
  const ReadScope third = steps.element(2);
  const ReadScope name = third.entry("name");
  tracker.record(name);
  tracker.record(third);
  tracker.record(model);
  tracker.record(root);
  EXPECT_EQ(key_path_text(tracker.take_path()), "model.steps[2].name");
  ErrorPathTracker at_root;
  at_root.record(root.wrapper());
  EXPECT_TRUE(at_root.holds_path());
  EXPECT_EQ(key_path_text(at_root.take_path()), ".");
}

TEST(Messages, ExpectedNameLists) {
  auto names = [](std::initializer_list<std::string_view> list) {
    return expected_names(list, [](std::string_view n) { return n; });
  };
  EXPECT_EQ(names({"lru"}), "`lru`");
  EXPECT_EQ(names({"raw", "wav"}), "`raw` or `wav`");
  EXPECT_EQ(names({"workflow", "runtime", "external"}), "one of `workflow`, `runtime`, `external`");
  EXPECT_EQ(unknown_field("x", ""), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_variant("x", ""), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_field("foo", "`a` or `b`"), "unknown field `foo`, expected `a` or `b`");
}

TEST(Messages, FoundIntegers) {
  EXPECT_EQ(FoundInteger::from_i64(-3).describe(), "integer `-3`");
  EXPECT_EQ(FoundInteger::from_u64(UINT64_MAX).describe(), "integer `18446744073709551615`");
  const FoundInteger wide{false, static_cast<unsigned __int128>(UINT64_MAX) + 1, true};
  EXPECT_EQ(wide.describe(), "integer `18446744073709551616` as u128");
  EXPECT_FALSE(wide.in_range(kU64));
  EXPECT_EQ(*FoundInteger::from_i64(INT32_MIN).in_range(kI32), INT32_MIN);
  EXPECT_FALSE(FoundInteger::from_i64(-1).in_range(kUsize));
  EXPECT_FALSE(FoundInteger::from_u64(65536).in_range(kU16));
}

// f64 to f32 rounds to nearest; beyond the largest f32 after rounding lies
// infinity, never undefined behaviour.
TEST(Messages, NarrowingToF32) {
  EXPECT_EQ(narrow_to_f32(0.1), 0.1f);
  EXPECT_EQ(narrow_to_f32(3.4028235e38), FLT_MAX);
  EXPECT_EQ(narrow_to_f32(3.4028235677973366e38), INFINITY);  // the halfway point rounds to even: up
  EXPECT_EQ(narrow_to_f32(-1e300), -INFINITY);
  EXPECT_EQ(narrow_to_f32(1e-50), 0.0f);
  EXPECT_TRUE(std::signbit(narrow_to_f32(-1e-50)));
  EXPECT_TRUE(std::isnan(narrow_to_f32(NAN)));
  EXPECT_EQ(FoundNumber({true, FoundInteger::from_u64(16777217), 0}).to_f32(), 16777216.0f);
  const unsigned __int128 u128_max = ~static_cast<unsigned __int128>(0);
  EXPECT_EQ((FoundInteger{false, u128_max, true}).to_f32(), INFINITY);
  EXPECT_EQ((FoundInteger{true, u128_max >> 1, true}).to_f32(), -0x1p127f);
}

TEST(YamlErrors, DisplayForms) {
  YamlError syntax;
  syntax.kind = YamlError::Kind::Syntax;
  syntax.message = "did not find expected key";
  syntax.mark = YamlMark{20, 2, 1};
  syntax.context = "while parsing a block mapping";
  syntax.context_mark = YamlMark{0, 0, 0};
  EXPECT_EQ(syntax.display(), "did not find expected key at line 3 column 2, while parsing a block mapping");
  syntax.context_mark = YamlMark{20, 2, 1};
  EXPECT_EQ(syntax.display(), "did not find expected key at line 3 column 2, while parsing a block mapping");
  syntax.context_mark = YamlMark{5, 0, 5};
  EXPECT_EQ(syntax.display(),
            "did not find expected key at line 3 column 2, while parsing a block mapping at line 1 column 6");
  YamlError decoding;
  decoding.kind = YamlError::Kind::Syntax;
  decoding.message = "invalid leading UTF-8 octet";
  decoding.mark = YamlMark{};
  decoding.problem_offset = 7;
  EXPECT_EQ(decoding.display(), "invalid leading UTF-8 octet at position 7");

  YamlError placed = YamlError::message_error("missing field `type`");
  EXPECT_EQ(placed.display(), "missing field `type`");
  placed.mark = YamlMark{0, 0, 0};
  placed.path = ".";
  EXPECT_EQ(placed.display(), "missing field `type`");
  placed.mark = YamlMark{30, 3, 4};
  placed.path = "model.attention";
  EXPECT_EQ(placed.display(), "model.attention: missing field `type` at line 4 column 5");
  EXPECT_EQ(YamlError::of_kind(YamlError::Kind::RecursionLimitExceeded, YamlMark{9, 0, 9}).display(),
            "recursion limit exceeded at line 1 column 10");
  EXPECT_EQ(YamlError::of_kind(YamlError::Kind::RepetitionLimitExceeded).display(), "repetition limit exceeded");
}

}  // namespace
}  // namespace talvo::metadata
