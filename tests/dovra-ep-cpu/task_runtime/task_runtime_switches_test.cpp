// Tuning switches: the reading rules, every switch's grammar and default, the
// once-per-process cells, and the processor capability cells.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dovra-ep-cpu/task_runtime/cpu_capabilities.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"
#include "fake_cpu_machine.hpp"

namespace dovra::ep_cpu::task_runtime {
namespace {

using Raw = std::optional<std::string_view>;
constexpr Raw kUnset = std::nullopt;

TEST(SwitchText, TrimsUnicodeWhiteSpace) {
  struct Row {
    std::string_view text;
    std::string_view expected;
  };
  const Row rows[] = {
      {" \t\n\v\f\r250\r\n", "250"},
      {"\u0085\u00a0\u1680x y\u2000\u200a\u2028\u2029\u202f\u205f\u3000", "x y"},
      {"\u200b1", "\u200b1"},  // zero-width space is not white space
      {"   ", ""},
      {"\u00e9 ", "\u00e9"},
  };
  for (const Row& row : rows) EXPECT_EQ(trim_switch_text(row.text), row.expected) << row.text;
}

// On/off switches: off only for a trimmed "0" or "off" in any letter case.
TEST(SwitchText, OnOffValues) {
  EXPECT_TRUE(switch_text_on(std::nullopt));
  for (const char* off : {"0", " 0\t", "off", "OFF", "oFf", "\u00a0off\u3000"})
    EXPECT_FALSE(switch_text_on(std::string(off))) << off;
  for (const char* on : {"", "1", "on", "false", "00", "o ff"})
    EXPECT_TRUE(switch_text_on(std::string(on))) << on;
}

TEST(SwitchText, UnsignedDecimalGrammar) {
  struct Row {
    std::string_view text;
    std::optional<uint64_t> expected;
  };
  const Row rows[] = {
      {"0", 0},   {"+42", 42}, {"007", 7},   {"18446744073709551615", UINT64_MAX},
      {"", {}},   {"+", {}},   {"-", {}},    {"-1", {}},
      {"1 2", {}}, {" 1", {}}, {"4x", {}},   {"0x10", {}},
      {"1e3", {}}, {"++1", {}}, {"18446744073709551616", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_decimal_u64(row.text), row.expected) << row.text;
  EXPECT_EQ(parse_decimal_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal_u32("4294967296"), std::nullopt);
}

TEST(SwitchText, NonUtf8ValuesCountAsUnset) {
  const char* name = "DOVRA_TEST_SWITCH_TEXT";
  ::unsetenv(name);
  EXPECT_EQ(read_switch_text(name), std::nullopt);
  ::setenv(name, " on ", 1);
  EXPECT_EQ(read_switch_text(name), " on ");
  ::setenv(name, "o\xffn", 1);
  EXPECT_EQ(read_switch_text(name), std::nullopt);
  ::unsetenv(name);
}

TEST(TuningSwitches, NumericSwitches) {
  struct Row {
    const TuningSwitch<uint64_t>* sw;
    Raw raw;
    uint64_t expected;
  };
  const Row rows[] = {
      {&kHostCopyParallelMinBytes, kUnset, 4194304},
      {&kHostCopyParallelMinBytes, "+1048576", 1048576},
      {&kHostCopyParallelMinBytes, "0", 0},
      {&kHostCopyParallelMinBytes, "4MiB", 4194304},
      {&kCpuBlockQuantCacheBytes, kUnset, 268435456},
      {&kCpuBlockQuantCacheBytes, " 0 ", 0},
      {&kCpuBlockQuantCacheBytes, "-5", 268435456},
      {&kCpu8BitActQgroup, "8", 16},
      {&kCpu8BitActQgroup, "16", 16},
      {&kCpu8BitActQgroup, "33", 48},
      {&kCpu8BitActQgroup, "64", 64},
      {&kCpu8BitActQgroup, "abc", 32},
      {&kCpu8BitActQgroup, kUnset, 32},
      {&kCpu8BitActQgroup, "18446744073709551615", 32},  // no multiple of 16 above it
      {&kCpuQgemmFusedRows, "0", 4},
      {&kCpuQgemmFusedRows, "12", 12},
      {&kCpuQgemmFusedRows, "r", 8},
      {&kCpuQgemmFusedRows, "", 8},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.sw->parse(row.raw), row.expected) << row.sw->name << "=" << row.raw.value_or("<unset>");
}

TEST(TuningSwitches, OptionalNumericSwitches) {
  struct Row {
    const TuningSwitch<std::optional<uint64_t>>* sw;
    Raw raw;
    std::optional<uint64_t> expected;
  };
  const Row rows[] = {
      // The task-pool count alone is not trimmed.
      {&kCpuTaskThreads, "+4", 4},
      {&kCpuTaskThreads, " 4", {}},
      {&kCpuTaskThreads, "4 ", {}},
      {&kCpuTaskThreads, "0", {}},
      {&kCpuTaskThreads, "-3", {}},
      {&kCpuTaskThreads, "4x", {}},
      {&kCpuTaskThreads, "", {}},
      {&kCpuTaskThreads, "100000", 100000},
      {&kCpuDecodeStealTilesPerWorker, " 6 ", 6},
      {&kCpuDecodeStealTilesPerWorker, "0", {}},
      {&kCpuDecodeStealTilesPerWorker, kUnset, {}},
      {&kGqaGroupFusedMinKvBytes, "0", 0},
      {&kGqaGroupFusedMinKvBytes, "1k", {}},
      {&kGqaGroupFusedMinKvBytes, kUnset, {}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.sw->parse(row.raw), row.expected) << row.sw->name << "=" << row.raw.value_or("<unset>");
}

TEST(TuningSwitches, DecodeWaitSwitches) {
  using std::chrono::microseconds;
  EXPECT_EQ(kCpuDecodeBlocktime.parse(" 250 "), microseconds(250));
  EXPECT_EQ(kCpuDecodeBlocktime.parse("250us"), microseconds(500));
  EXPECT_EQ(kCpuDecodeBlocktime.parse("-1"), microseconds(500));
  EXPECT_EQ(kCpuDecodeBlocktime.parse(""), microseconds(500));
  EXPECT_EQ(kCpuDecodeBlocktime.parse(kUnset), microseconds(500));
  EXPECT_EQ(kCpuDecodeBlocktime.parse("0"), microseconds(0));

  EXPECT_EQ(kCpuDecodeDispatcherYields.parse("4294967296"), 128u);
  EXPECT_EQ(kCpuDecodeDispatcherYields.parse("4294967295"), 4294967295u);
  EXPECT_EQ(kCpuDecodeDispatcherYields.parse("\t7\n"), 7u);
  EXPECT_EQ(kCpuDecodeDispatcherYields.parse(kUnset), 128u);
}

TEST(TuningSwitches, WordAndPresenceSwitches) {
  struct Row {
    const TuningSwitch<bool>* sw;
    Raw raw;
    bool expected;
  };
  const Row rows[] = {
      {&kCpuDecodeDispatcherPin, " ON ", true},
      {&kCpuDecodeDispatcherPin, "Yes", true},
      {&kCpuDecodeDispatcherPin, "1", true},
      {&kCpuDecodeDispatcherPin, "TRUE", true},
      {&kCpuDecodeDispatcherPin, "", false},
      {&kCpuDecodeDispatcherPin, "2", false},
      {&kCpuDecodeDispatcherPin, kUnset, false},
      {&kCpu8BitAct, kUnset, true},
      {&kCpu8BitAct, "FP32", false},
      {&kCpu8BitAct, " off", false},
      {&kCpu8BitAct, "f32", false},
      {&kCpu8BitAct, "", true},
      {&kCpu8BitAct, "no", true},
      {&kCpuInt4SimdAllowed, "1", false},
      {&kCpuInt4SimdAllowed, "true", false},
      {&kCpuInt4SimdAllowed, "no", false},
      {&kCpuInt4SimdAllowed, "0", true},
      {&kCpuInt4SimdAllowed, " ", true},
      {&kCpuInt4SimdAllowed, kUnset, true},
      {&kProfileMm, "0", false},
      {&kProfileMm, "", false},
      {&kProfileMm, "false", true},
      {&kProfileMm, kUnset, false},
      {&kCpuMmHalfGemv, "OfF", false},
      {&kCpuMmHalfGemv, "0", false},
      {&kCpuMmHalfGemv, "false", true},
      {&kCpuMmHalfGemv, "", true},
      {&kCpuMmHalfGebp, " off ", false},
      {&kCpuMmHalfGebp, kUnset, true},
      {&kAttentionSplit, "False", false},
      {&kAttentionSplit, "no", true},
      {&kAttentionSplit, "", true},
      {&kGqaGroupFused, "On", true},
      {&kGqaGroupFused, "yes", false},
      {&kGqaGroupFused, "", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.sw->parse(row.raw), row.expected) << row.sw->name << "=" << row.raw.value_or("<unset>");
}

TEST(TuningSwitches, CellsKeepTheirFirstReading) {
  ::setenv(kCpuQgemmFusedRows.name, "12", 1);
  uint64_t first = cpu_qgemm_fused_rows();
  ::setenv(kCpuQgemmFusedRows.name, "3", 1);
  EXPECT_EQ(cpu_qgemm_fused_rows(), first);
  ::unsetenv(kCpuQgemmFusedRows.name);
}

TEST(CpuCapabilities, LevelsFromFeatures) {
  support::CpuFeatures none;
  support::CpuFeatures avx2 = none;
  avx2.avx2 = true;
  support::CpuFeatures avx_vnni = avx2;
  avx_vnni.avx_vnni = true;
  support::CpuFeatures avx512_vnni = avx2;
  avx512_vnni.avx512f = avx512_vnni.avx512bw = avx512_vnni.avx512vl = avx512_vnni.avx512vnni = true;
  support::CpuFeatures both = avx512_vnni;
  both.avx_vnni = true;
  support::CpuFeatures vnni_without_vl = avx512_vnni;
  vnni_without_vl.avx512vl = false;
  struct Row {
    const char* name;
    const support::CpuFeatures* features;
    uint32_t level;
    uint32_t tiers;
  };
  const Row rows[] = {
      {"none", &none, 0, 1},
      {"avx2", &avx2, 1, 3},
      {"avx-vnni", &avx_vnni, 2, 7},
      {"avx512-vnni", &avx512_vnni, 3, 11},
      {"both vnni", &both, 3, 15},
      {"avx512-vnni without vl", &vnni_without_vl, 1, 3},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(dot_product_level(*row.features), row.level) << row.name;
    EXPECT_EQ(isa_tier_bits(*row.features), row.tiers) << row.name;
  }
}

TEST(CpuCapabilities, LargestCacheFromSizeFiles) {
  testing::FakeCpuMachine m;
  const std::string dir = "sys/devices/system/cpu/cpu0/cache/";
  m.file(dir + "index0/size", "32K\n").file(dir + "index1/size", "1280K\n");
  m.file(dir + "index2/size", "30720K\n").file(dir + "index3/size", "40KB\n");
  m.file(dir + "index4/size", "99999999999999999G\n").dir(dir + "index5");
  m.file(dir + "uevent", "");
  EXPECT_EQ(read_largest_cpu_cache(m.root() / dir), 31457280u);

  m.file(dir + "index6/size", " 1g ");
  EXPECT_EQ(read_largest_cpu_cache(m.root() / dir), uint64_t{1} << 30);
  m.file(dir + "index7/size", "2147483648");
  EXPECT_EQ(read_largest_cpu_cache(m.root() / dir), uint64_t{2147483648});

  testing::FakeCpuMachine empty;
  empty.dir(dir + "index0");
  EXPECT_EQ(read_largest_cpu_cache(empty.root() / dir), std::nullopt);
  EXPECT_EQ(read_largest_cpu_cache(empty.root() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace dovra::ep_cpu::task_runtime
