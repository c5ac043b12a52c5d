#include "dovra-support/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace dovra::support {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct FloatCase {
  double v;
  const char* display;
  const char* debug;
};

TEST(TextForms, DoubleDisplayAndDebug) {
  const FloatCase cases[] = {
      {1.0, "1", "1.0"},
      {16.0, "16", "16.0"},
      {0.5, "0.5", "0.5"},
      {-3.25, "-3.25", "-3.25"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {1e20, "100000000000000000000", "1e20"},
      {1e23, "100000000000000000000000", "1e23"},
      {1e-7, "0.0000001", "1e-7"},
      {1e-5, "0.00001", "1e-5"},
      {-2.5e-7, "-0.00000025", "-2.5e-7"},
      {0.0001, "0.0001", "0.0001"},          // the lower edge stays fixed
      {0.00012, "0.00012", "0.00012"},
      {1.5e16, "15000000000000000", "1.5e16"},
      {1e16, "10000000000000000", "1e16"},   // the upper edge switches
      {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
      {123456.789, "123456.789", "123456.789"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {5e-324, nullptr, "5e-324"},
      {1.7976931348623157e308, nullptr, "1.7976931348623157e308"},
      {kNaN, "NaN", "NaN"},
      {-kNaN, "NaN", "NaN"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.debug);
    if (c.display) {
      EXPECT_EQ(display_f64(c.v), c.display);
    }
    EXPECT_EQ(debug_f64(c.v), c.debug);
  }
}

TEST(TextForms, TinyAndHugeDoublesDisplayWithoutExponent) {
  std::string tiny = display_f64(5e-324);
  EXPECT_EQ(tiny.substr(0, 2), "0.");
  EXPECT_EQ(tiny.size(), 2 + 323 + 1u);
  EXPECT_EQ(tiny.back(), '5');
  std::string huge = display_f64(1.7976931348623157e308);
  EXPECT_EQ(huge.size(), 309u);
  EXPECT_EQ(huge.substr(0, 17), "17976931348623157");
  EXPECT_EQ(huge.find_first_not_of('0', 17), std::string::npos);
}

// A 32-bit float is shortened as a 32-bit float, not as the double it widens to.
TEST(TextForms, FloatShortensAtItsOwnWidth) {
  struct Case { float v; const char* display; const char* debug; };
  const Case cases[] = {
      {0.1f, "0.1", "0.1"},
      {1.0f, "1", "1.0"},
      {1e20f, "100000000000000000000", "1e20"},
      {3e38f, "300000000000000000000000000000000000000", "3e38"},
      {123456789.0f, "123456790", "123456790.0"},
      {1.5e16f, "15000000000000000", "1.5e16"},
      {1e16f, "10000000000000000", "1e16"},
      {1e-7f, "0.0000001", "1e-7"},
      {0.0001f, "0.0001", "0.0001"},
      {1e-45f, "0.000000000000000000000000000000000000000000001", "1e-45"},
      {-0.0f, "-0", "-0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN", "NaN"},
      {-std::numeric_limits<float>::infinity(), "-inf", "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(display_f32(c.v), c.display);
    EXPECT_EQ(debug_f32(c.v), c.debug);
  }
  EXPECT_EQ(display_f64(0.1f), "0.10000000149011612");
}

TEST(TextForms, DebugStrEscapes) {
  struct Case { std::string in; const char* out; };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"it's", R"("it's")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},                      // a C1 control, as UTF-8
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_str(c.in), c.out) << c.out;
}

// Bytes that are not UTF-8 show as themselves; they must never pass for a
// character (an overlong C0 80 is not NUL).
TEST(TextForms, DebugStrShowsMalformedUtf8AsBytes) {
  struct Case { std::string in; const char* out; };
  const Case cases[] = {
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc3(", R"("\xc3(")"},                        // bad continuation byte
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF itself is kept
  };
  for (const Case& c : cases) EXPECT_EQ(debug_str(c.in), c.out) << c.out;
}

TEST(TextForms, CompositeDebugForms) {
  EXPECT_EQ(debug_string(std::optional<int>(3)), "Some(3)");
  EXPECT_EQ(debug_string(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_string(std::optional<std::string>("x")), "Some(\"x\")");
  EXPECT_EQ(debug_string(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_string(std::vector<double>{1, 0.5, 1e20}), "[1.0, 0.5, 1e20]");
  EXPECT_EQ(debug_string(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(debug_string(std::map<std::string, uint64_t>{{"", 13}, {"com.x", 1}}), R"({"": 13, "com.x": 1})");
  EXPECT_EQ(debug_string(std::set<int>{2, 1}), "{1, 2}");
  EXPECT_EQ(debug_string(std::pair<int, bool>{4, true}), "(4, true)");
  EXPECT_EQ(debug_string(false), "false");
  EXPECT_EQ(debug_string(std::monostate{}), "()");
  EXPECT_EQ(debug_string(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(debug_string(int8_t{-3}), "-3");
  EXPECT_EQ(debug_string(uint8_t{200}), "200");
  EXPECT_EQ(display_list(std::vector<uint64_t>{2, 3}), "[2, 3]");
  EXPECT_EQ(display_list(std::vector<uint64_t>{}), "[]");
}

TEST(TextForms, RecordAndTupleBuilders) {
  std::string out;
  DebugStruct(out, "InvalidOpsetImport").field("domain", std::string("x")).field("version", 0).finish();
  EXPECT_EQ(out, R"(InvalidOpsetImport { domain: "x", version: 0 })");
  out.clear();
  DebugStruct(out, "Empty").finish();
  EXPECT_EQ(out, "Empty");
  out.clear();
  DebugTuple(out, "NodeId").field(7).finish();
  EXPECT_EQ(out, "NodeId(7)");
  out.clear();
  DebugTuple(out, "Pair").field(1.0f).field(std::optional<int>()).finish();
  EXPECT_EQ(out, "Pair(1.0, None)");
  out.clear();
  DebugTuple(out, "CycleDetected").finish();
  EXPECT_EQ(out, "CycleDetected");
}

}  // namespace
}  // namespace dovra::support
