#include <gtest/gtest.h>

#include "dovra-memory-governor/host_budget.hpp"
#include "fake_machine.hpp"

namespace dovra::memory {
namespace {

using testing::FakeMachine;
using testing::kGiB;

constexpr const char* kUnified = "0::/user.slice/app.scope\n";

TEST(HostBudget, ParseByteCount) {
  struct Row {
    const char* text;
    std::optional<uint64_t> value;
  };
  const Row rows[] = {
      {"1024", 1024},
      {"  1024 \n", 1024},
      {"+7", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"12k", std::nullopt},
      {"1 2", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(parse_byte_count(r.text), r.value) << '"' << r.text << '"';
}

TEST(HostBudget, OverrideWinsWhenItParses) {
  FakeMachine m;
  m.file("sys/fs/cgroup/memory.max", std::to_string(8 * kGiB));
  EXPECT_EQ(host_alloc_cache_budget_from(" 1024 ", m.root()), 1024u);
  EXPECT_EQ(host_alloc_cache_budget_from("0", m.root()), 0u);  // turns the cache off
  // Text that does not parse falls through to the machine.
  for (const char* bad : {"abc", "-1", "", "+"})
    EXPECT_EQ(host_alloc_cache_budget_from(bad, m.root()), kGiB) << bad;
  EXPECT_EQ(host_alloc_cache_budget_from(std::nullopt, m.root()), kGiB);
}

TEST(HostBudget, EighthOfTheCgroupLimitCappedAtTwoGiB) {
  struct Row {
    uint64_t limit, budget;
  };
  for (Row r : {Row{8 * kGiB, kGiB}, Row{32 * kGiB, 2 * kGiB}, Row{1000, 125}}) {
    FakeMachine m;
    m.file("proc/self/cgroup", kUnified)
        .file("sys/fs/cgroup/user.slice/app.scope/memory.max", std::to_string(r.limit));
    EXPECT_EQ(host_alloc_cache_budget_from(std::nullopt, m.root()), r.budget) << r.limit;
  }
}

TEST(HostBudget, SmallestLimitAlongTheGroupPath) {
  FakeMachine m;
  m.file("proc/self/cgroup", "0::/parent/child\n")
      .file("sys/fs/cgroup/parent/memory.max", std::to_string(4 * kGiB))
      .file("sys/fs/cgroup/parent/child/memory.max", std::to_string(2 * kGiB));
  EXPECT_EQ(cgroup_memory_limit(m.root()), 2 * kGiB);
  // The order along the path does not matter, only the minimum.
  FakeMachine n;
  n.file("proc/self/cgroup", "0::/parent/child\n")
      .file("sys/fs/cgroup/parent/memory.max", std::to_string(kGiB))
      .file("sys/fs/cgroup/parent/child/memory.max", std::to_string(3 * kGiB));
  EXPECT_EQ(cgroup_memory_limit(n.root()), kGiB);
}

TEST(HostBudget, VersionOneMemoryControllerAndBothFiles) {
  FakeMachine m;
  m.file("proc/self/cgroup", "12:cpu,cpuacct:/x\r\n4:blkio,memory:/docker/abc\r\nbroken line\n")
      .file("sys/fs/cgroup/cpu,cpuacct/x/memory.limit_in_bytes", "100")  // not a memory line
      .file("sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", std::to_string(6 * kGiB))
      .file("sys/fs/cgroup/memory/docker/abc/memory.max", std::to_string(5 * kGiB));
  EXPECT_EQ(cgroup_memory_limit(m.root()), 5 * kGiB);
}

TEST(HostBudget, RootDirectoriesCountEvenWithoutAGroupTable) {
  FakeMachine m;
  m.file("sys/fs/cgroup/memory/memory.limit_in_bytes", std::to_string(3 * kGiB));
  EXPECT_EQ(cgroup_memory_limit(m.root()), 3 * kGiB);
}

TEST(HostBudget, ImplausibleLimitsCountAsNone) {
  const char* values[] = {"max", "0", "1125899906842624" /* 2^50 */, "9223372036854771712",
                          "lots", ""};
  for (const char* v : values) {
    FakeMachine m;
    m.file("proc/self/cgroup", kUnified).file("sys/fs/cgroup/memory.max", v);
    EXPECT_EQ(cgroup_memory_limit(m.root()), std::nullopt) << v;
  }
  FakeMachine edge;
  edge.file("sys/fs/cgroup/memory.max", "1125899906842623\n");  // 2^50 − 1 still counts
  EXPECT_EQ(cgroup_memory_limit(edge.root()), 1125899906842623u);
}

TEST(HostBudget, NoLimitAnywhereGivesTwoGiB) {
  FakeMachine m;
  m.file("proc/self/cgroup", kUnified)
      .file("sys/fs/cgroup/memory.max", "max\n")
      .file("sys/fs/cgroup/user.slice/memory.max", "max\n");
  EXPECT_EQ(host_alloc_cache_budget_from(std::nullopt, m.root()), 2 * kGiB);
  FakeMachine empty;
  EXPECT_EQ(host_alloc_cache_budget_from(std::nullopt, empty.root()), 2 * kGiB);
}

TEST(HostBudget, MeminfoWhenNoCgroupLimit) {
  struct Row {
    const char* meminfo;
    std::optional<uint64_t> bytes;
  };
  const Row rows[] = {
      {"MemTotal:       16000000 kB\nMemFree: 1 kB\nMemAvailable:    8000000 kB\n",
       uint64_t{8000000} << 10},
      {"MemTotal:       4096 kB\n", uint64_t{4096} << 10},
      // An unparsable MemAvailable falls back to MemTotal.
      {"MemAvailable: lots kB\nMemTotal: 2048 kB\n", uint64_t{2048} << 10},
      // Only the first MemAvailable line counts.
      {"MemAvailable: x kB\nMemAvailable: 5 kB\nMemTotal: 7 kB\n", uint64_t{7} << 10},
      {"MemAvailable: 18014398509481984 kB\n", std::numeric_limits<uint64_t>::max()},
      {"Buffers: 1 kB\n", std::nullopt},
  };
  for (const Row& r : rows) {
    FakeMachine m;
    m.file("proc/meminfo", r.meminfo);
    EXPECT_EQ(meminfo_memory_bytes(m.root()), r.bytes) << r.meminfo;
  }
  FakeMachine m;
  m.file("proc/meminfo", "MemAvailable: 8388608 kB\n");  // 8 GiB
  EXPECT_EQ(host_alloc_cache_budget_from(std::nullopt, m.root()), kGiB);
}

TEST(HostBudget, CgroupLimitTakesPrecedenceOverMeminfo) {
  FakeMachine m;
  m.file("sys/fs/cgroup/memory.max", std::to_string(kGiB))
      .file("proc/meminfo", "MemAvailable: 1073741824 kB\n");
  EXPECT_EQ(host_alloc_cache_budget_from(std::nullopt, m.root()), kGiB / 8);
}

}  // namespace
}  // namespace dovra::memory
