#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "dovra-support/panic.hpp"
#include "talvo-json/json_value.hpp"
#include "talvo-json/writer.hpp"

namespace talvo::json {
namespace {

TEST(JsonNumber, KeepsTheFormItWasMadeIn) {
  EXPECT_EQ(JsonNumber::from_i64(5).kind(), JsonNumber::Kind::Unsigned);
  EXPECT_EQ(JsonNumber::from_i64(0).kind(), JsonNumber::Kind::Unsigned);
  EXPECT_EQ(JsonNumber::from_i64(-1).kind(), JsonNumber::Kind::Signed);
  EXPECT_EQ(JsonNumber::from_f64(3.0).kind(), JsonNumber::Kind::Float);
  // An integral float is not the integer.
  EXPECT_FALSE(JsonValue(3.0) == JsonValue(3));
  EXPECT_TRUE(JsonValue(int64_t{7}) == JsonValue(uint64_t{7}));
  EXPECT_EQ(JsonNumber::from_u64(UINT64_MAX).to_f64(), 18446744073709551616.0);
}

TEST(JsonObject, KeepsFirstInsertionOrderAndReplacesInPlace) {
  for (size_t n : {3, 8, 9, 1000}) {  // linear search and hashed index
    JsonObject o;
    for (size_t i = 0; i < n; ++i) EXPECT_TRUE(o.insert_or_assign("k" + std::to_string(n - i), JsonValue(uint64_t{i})));
    EXPECT_FALSE(o.insert_or_assign("k1", JsonValue("last")));
    ASSERT_EQ(o.size(), n);
    EXPECT_EQ(o[0].key, "k" + std::to_string(n));
    EXPECT_EQ(o[n - 1].key, "k1");
    EXPECT_EQ(o[n - 1].value.as_string(), "last");
    for (size_t i = 0; i + 1 < n; ++i) {
      const JsonValue* v = o.find("k" + std::to_string(n - i));
      ASSERT_NE(v, nullptr) << n << " " << i;
      EXPECT_EQ(v->as_number().u64(), i);
    }
    EXPECT_EQ(o.find("k0"), nullptr);
    EXPECT_EQ(o.find(""), nullptr);
  }
}

TEST(JsonObject, EmptyKeyAndKeysDifferingOnlyInCaseAreDistinct) {
  JsonObject o;
  o.insert_or_assign("", JsonValue(1));
  o.insert_or_assign("Key", JsonValue(2));
  o.insert_or_assign("key", JsonValue(3));
  EXPECT_EQ(o.size(), 3u);
  EXPECT_EQ(o.find("")->as_number().u64(), 1u);
  EXPECT_EQ(o.find("key")->as_number().u64(), 3u);
}

TEST(JsonObject, TakeMembersHandsThemOverInOrder) {
  JsonObject o;
  for (int i = 0; i < 20; ++i) o.insert_or_assign("m" + std::to_string(i), JsonValue(i));
  std::vector<JsonMember> members = o.take_members();
  ASSERT_EQ(members.size(), 20u);
  EXPECT_EQ(members[19].key, "m19");
  EXPECT_TRUE(o.empty());
  EXPECT_EQ(o.find("m3"), nullptr);
  o.insert_or_assign("m3", JsonValue(true));
  EXPECT_TRUE(o.find("m3")->as_bool());
}

TEST(JsonValue, ObjectsCompareByKeyWhateverTheirOrder) {
  JsonObject a, b;
  a.insert_or_assign("x", JsonValue(1));
  a.insert_or_assign("y", JsonValue(JsonArray{JsonValue("s"), JsonValue()}));
  b.insert_or_assign("y", JsonValue(JsonArray{JsonValue("s"), JsonValue()}));
  b.insert_or_assign("x", JsonValue(1));
  EXPECT_TRUE(JsonValue(a) == JsonValue(b));
  b.insert_or_assign("x", JsonValue(2));
  EXPECT_FALSE(JsonValue(a) == JsonValue(b));
}

// A tree far deeper than any call stack could recurse through is built,
// copied, compared, written and destroyed.
TEST(JsonValue, DeepTreesNeedNoRecursion) {
  constexpr size_t kDepth = 300000;
  JsonValue root;
  for (size_t i = 0; i < kDepth; ++i) {
    if (i % 2 == 0) {
      JsonArray pair;  // not a braced list: that would copy the tree each time
      pair.push_back(std::move(root));
      pair.push_back(JsonValue(uint64_t{i}));
      root = JsonValue(std::move(pair));
    } else {
      JsonObject o;
      o.insert_or_assign("next", std::move(root));
      root = JsonValue(std::move(o));
    }
  }
  JsonValue copy = root;
  EXPECT_TRUE(copy == root);
  std::string text = write_json(copy);
  EXPECT_EQ(text.substr(0, 10), "{\"next\":[{");
  EXPECT_EQ(std::count(text.begin(), text.end(), '['), static_cast<long>(kDepth / 2));
  EXPECT_NE(text.find("[null,0]"), std::string::npos);
  JsonValue moved = std::move(copy);
  copy = JsonValue(1);
  EXPECT_TRUE(moved == root);
}

TEST(JsonValue, CopyIsIndependent) {
  JsonObject o;
  o.insert_or_assign("list", JsonValue(JsonArray{JsonValue(1), JsonValue("two")}));
  JsonValue a(std::move(o));
  JsonValue b = a;
  b.as_object().find("list")->as_array().push_back(JsonValue(3.5));
  EXPECT_EQ(a.as_object().find("list")->as_array().size(), 2u);
  EXPECT_EQ(b.as_object().find("list")->as_array().size(), 3u);
}

TEST(JsonValue, AskingForAnotherKindIsAnInternalFault) {
  JsonValue v("text");
  EXPECT_THROW((void)v.as_array(), dovra::support::InternalFault);
  EXPECT_THROW((void)v.as_number(), dovra::support::InternalFault);
}

}  // namespace
}  // namespace talvo::json
