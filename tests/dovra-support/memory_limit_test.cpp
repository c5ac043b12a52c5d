// The platform's memory limits as the process reads them.
#include "dovra-support/memory_limit.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

namespace dovra::support {
namespace {

namespace fs = std::filesystem;

class MeminfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("dovra-meminfo-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "proc");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& text) { std::ofstream(root_ / "proc" / "meminfo") << text; }
  fs::path root_;
};

TEST_F(MeminfoTest, ReadsAFieldInBytes) {
  write("MemTotal:       16384 kB\nMemAvailable:    2048 kB\n");
  EXPECT_EQ(meminfo_field_bytes(root_, "MemTotal:"), 16384u * 1024);
  EXPECT_EQ(meminfo_field_bytes(root_, "MemAvailable:"), 2048u * 1024);
  EXPECT_EQ(meminfo_field_bytes(root_, "SwapTotal:"), std::nullopt);
  write("MemTotal: 18014398509481984 kB\n");  // 2^54 KiB does not fit in bytes
  EXPECT_EQ(meminfo_field_bytes(root_, "MemTotal:"), std::numeric_limits<uint64_t>::max());
  write("MemTotal: lots\n");
  EXPECT_EQ(meminfo_field_bytes(root_, "MemTotal:"), std::nullopt);
}

TEST(ProcessMemoryLimit, IsNeverAboveTheMachineOrTheResourceLimits) {
  std::optional<uint64_t> machine = meminfo_field_bytes("/", "MemTotal:");
  std::optional<uint64_t> limit = process_memory_limit();
  ASSERT_TRUE(limit.has_value());
  if (machine) EXPECT_LE(*limit, *machine);
  // A lowered data limit becomes the limit; the child keeps it from this
  // process.
  const uint64_t lowered = *limit / 2;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit data {};
    ::getrlimit(RLIMIT_DATA, &data);
    data.rlim_cur = lowered;
    bool ok = ::setrlimit(RLIMIT_DATA, &data) == 0 && process_memory_limit() == lowered;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace dovra::support
